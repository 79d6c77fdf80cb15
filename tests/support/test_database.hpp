// The MariaDB harness for tests: every test suite gets a fresh database on the private server
// started by scripts/test.sh (port in VELMORA_TEST_DB_PORT), created from db/panel_schema.sql.
// Without that variable the database tests are skipped, unless VELMORA_REQUIRE_DB=1 (set by
// scripts/test.sh and CI), which turns the skip into a failure.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/database.hpp"

namespace velmora::testing {

class TestDatabase {
 public:
  // Creates (or re-creates) database `name` with the panel schema. Null when no server is
  // configured; `why` then says so.
  static std::unique_ptr<TestDatabase> create(const std::string& name, std::string* why = nullptr);
  ~TestDatabase();

  const DbOptions& options() const { return options_; }
  Database& db() { return *db_; }
  // Runs SQL text with several statements (fixtures). Fails the test on error.
  void execScript(const std::string& sql);
  // Empties every table (between tests of one suite).
  void truncateAll();

 private:
  DbOptions options_;
  std::unique_ptr<Database> db_;
};

// Path of a file under the source tree (db/panel_schema.sql and the like).
std::string sourcePath(const std::string& relative);

// Use in SetUp / SetUpTestSuite: skips (or fails under VELMORA_REQUIRE_DB=1) without a server.
#define VELMORA_REQUIRE_TEST_DB(holder, name)                                   \
  do {                                                                          \
    std::string why_;                                                           \
    holder = ::velmora::testing::TestDatabase::create(name, &why_);             \
    if (!holder) {                                                              \
      if (::velmora::testing::dbRequired()) FAIL() << why_;                     \
      GTEST_SKIP() << why_;                                                     \
    }                                                                           \
  } while (0)

bool dbRequired();

// A guest's chat history rows as (role, message), oldest first; empty when the query fails.
std::vector<std::pair<std::string, std::string>> guestHistory(Database& db, const std::string& nomor);

}  // namespace velmora::testing
