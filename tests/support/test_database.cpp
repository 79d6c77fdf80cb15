/*
 * Gives a test suite a MariaDB database of its own and removes it afterwards. Creation drops and
 * rebuilds the database over a raw client connection, loads the schema the same way, and opens the
 * Database that tests query only once both worked. Fixture scripts and truncation also run on
 * short-lived raw connections, apart from that Database, so session settings made in one script
 * end with it. Destruction closes the Database first and drops the schema last.
 */
#include "test_database.hpp"

#include <mysql.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora::testing {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a multi-statement script on a raw connection (the pool runs one statement at a time).
bool runScript(const DbOptions& o, const std::string& database, const std::string& sql, std::string* err) {
  MYSQL* my = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(my, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(my, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(my, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                          database.empty() ? nullptr : database.c_str(), std::stoul(o.port), nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    *err = mysql_error(my);
    mysql_close(my);
    return false;
  }
  bool good = mysql_real_query(my, sql.data(), sql.size()) == 0;
  // A later statement's error shows up only in mysql_next_result(): 0 means another result
  // follows, -1 means the script is done, above 0 means a statement failed. Each result set is
  // freed unread, since the next one cannot be fetched before that.
  while (good) {
    if (MYSQL_RES* r = mysql_store_result(my)) mysql_free_result(r);
    int next = mysql_next_result(my);
    if (next == -1) break;
    if (next > 0) good = false;
  }
  if (!good) *err = mysql_error(my);
  mysql_close(my);
  return good;
}

}  // namespace

bool dbRequired() {
  const char* v = std::getenv("VELMORA_REQUIRE_DB");
  return v && std::string(v) == "1";
}

std::string sourcePath(const std::string& relative) { return std::string(VELMORA_SOURCE_DIR) + "/" + relative; }

std::unique_ptr<TestDatabase> TestDatabase::create(const std::string& name, std::string* why) {
  const char* port = std::getenv("VELMORA_TEST_DB_PORT");
  if (!port || !*port) {
    if (why) *why = "VELMORA_TEST_DB_PORT not set: run scripts/test.sh (it starts a private MariaDB)";
    return nullptr;
  }
  DbOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.user = "root";
  o.password = "";
  // The process id keeps parallel test processes (ctest -j, two build variants) apart.
  o.database = "t_" + name + "_" + std::to_string(::getpid());
  // MariaDB allows 64 characters in a database name. Cutting from the front keeps the process id:
  // with a 70-character name and id 12345, the 78 characters lose their first 14.
  if (o.database.size() > 64) o.database = o.database.substr(o.database.size() - 64);
  std::string err;
  std::string create = "DROP DATABASE IF EXISTS `" + o.database + "`; CREATE DATABASE `" + o.database +
                       "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;";
  if (!runScript(o, "", create, &err) || !runScript(o, o.database, readFile(sourcePath("db/panel_schema.sql")), &err)) {
    if (why) *why = "cannot prepare test database: " + err;
    return nullptr;
  }
  auto db = Database::open(o);
  if (!db) {
    if (why) *why = "cannot open test database: " + db.error().message;
    return nullptr;
  }
  auto t = std::unique_ptr<TestDatabase>(new TestDatabase());
  t->options_ = o;
  t->db_ = std::move(*db);
  return t;
}

TestDatabase::~TestDatabase() {
  if (db_) (void)db_->close();
  std::string err;
  runScript(options_, "", "DROP DATABASE IF EXISTS `" + options_.database + "`;", &err);
}

void TestDatabase::execScript(const std::string& sql) {
  std::string err;
  // ASSERT_TRUE leaves only this method; the caller runs on unless it checks HasFatalFailure().
  ASSERT_TRUE(runScript(options_, options_.database, sql, &err)) << err;
}

void TestDatabase::truncateAll() {
  auto tables = db_->query("SELECT table_name FROM information_schema.tables WHERE table_schema = ?",
                           {options_.database});
  ASSERT_TRUE(tables.has_value()) << tables.error().message;
  // TRUNCATE is refused on a table that a foreign key refers to. The switch holds for one session,
  // so it must stay in the same script as the TRUNCATEs.
  std::string sql = "SET FOREIGN_KEY_CHECKS=0;";
  for (const auto& row : *tables) sql += "TRUNCATE TABLE `" + row.text(0) + "`;";
  execScript(sql);
}

std::vector<std::pair<std::string, std::string>> guestHistory(Database& db, const std::string& nomor) {
  auto rows = db.query(
      "SELECT h.role, h.message FROM crm_customer_histories h JOIN crm_leads l ON l.id = h.crm_lead_id "
      "WHERE l.phone_number = ? ORDER BY h.id",
      {nomor});
  std::vector<std::pair<std::string, std::string>> out;
  if (rows)
    for (const auto& r : *rows) out.emplace_back(r.text(0), r.text(1));
  return out;
}

}  // namespace velmora::testing
