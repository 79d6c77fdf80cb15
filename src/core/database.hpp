// The panel database: one process-wide pool of MariaDB/MySQL connections shared by every task.
// Every statement runs as a server-side prepared statement with its values bound, never
// spliced into the SQL text. Values come back as text: DATE/DATETIME/TIMESTAMP columns in
// RFC 3339 UTC form ("2025-01-31T00:00:00Z"), numbers in decimal, NULL as an empty optional.
// Thread-safe: a connection is used by one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/mutex.hpp"
#include "core/result.hpp"

struct st_mysql;  // MYSQL of the client library

namespace velmora {

// One bound value.
struct SqlValue {
  std::variant<std::nullptr_t, int64_t, double, std::string> v;
  SqlValue() : v(nullptr) {}
  SqlValue(std::nullptr_t) : v(nullptr) {}
  SqlValue(int x) : v(static_cast<int64_t>(x)) {}
  SqlValue(long x) : v(static_cast<int64_t>(x)) {}
  SqlValue(long long x) : v(static_cast<int64_t>(x)) {}
  SqlValue(unsigned x) : v(static_cast<int64_t>(x)) {}
  SqlValue(unsigned long x) : v(static_cast<int64_t>(x)) {}
  SqlValue(bool x) : v(static_cast<int64_t>(x ? 1 : 0)) {}
  SqlValue(double x) : v(x) {}
  SqlValue(const char* s) : v(std::string(s)) {}
  SqlValue(std::string s) : v(std::move(s)) {}
  SqlValue(std::string_view s) : v(std::string(s)) {}
  template <typename T>
  SqlValue(const std::optional<T>& o) : SqlValue() {
    if (o) *this = SqlValue(*o);
  }
};
using SqlParams = std::vector<SqlValue>;

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<std::optional<std::string>> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  bool isNull(size_t i) const { return !values_.at(i).has_value(); }
  const std::optional<std::string>& opt(size_t i) const { return values_.at(i); }
  // Text of column i; empty for NULL.
  std::string text(size_t i) const { return values_.at(i).value_or(""); }
  // Integer value of column i; `fallback` for NULL or non-numeric text.
  int64_t integer(size_t i, int64_t fallback = 0) const;
  double number(size_t i, double fallback = 0) const;
  // By column name (or alias); throws std::out_of_range only on a programming error (no such column).
  size_t index(std::string_view column) const;
  std::string text(std::string_view column) const { return text(index(column)); }
  int64_t integer(std::string_view column, int64_t fallback = 0) const { return integer(index(column), fallback); }
  const std::vector<std::string>& columns() const { return *columns_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<std::optional<std::string>> values_;
};

struct ExecResult {
  uint64_t affectedRows = 0;
  uint64_t lastInsertId = 0;
};

struct DbOptions {
  std::string host = "127.0.0.1";
  std::string port = "3306";
  std::string user = "root";
  std::string password;
  std::string database = "hotel_management_panel";
  int maxOpen = 50;
  int maxIdle = 10;
  std::chrono::seconds maxLifetime{300};
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds readWriteTimeout{60};
};

struct DbStats {
  int open = 0;
  int inUse = 0;
  int idle = 0;
};

class DbSession;

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens the pool and pings the server once (initMySQLDatabase). Errors:
  // "gagal buka koneksi MySQL: <cause>" and "gagal ping MySQL: <cause>".
  static Result<std::unique_ptr<Database>> open(const DbOptions& options);

  // A statement that returns rows.
  Result<std::vector<Row>> query(std::string_view sql, const SqlParams& params = {});
  // The first row, or nullopt when there is none.
  Result<std::optional<Row>> queryOne(std::string_view sql, const SqlParams& params = {});
  // A single integer value (COUNT(*) and the like); NULL or no row reads as 0.
  Result<int64_t> queryInt(std::string_view sql, const SqlParams& params = {});
  // A statement without rows (INSERT, UPDATE, DELETE).
  Result<ExecResult> exec(std::string_view sql, const SqlParams& params = {});

  Status ping();
  // Closes every connection; later statements fail with "sql: database is closed". Idempotent.
  Status close();
  bool isClosed() const;
  DbStats stats() const;
  const DbOptions& options() const;

  // A connection of its own, outside any pool (DbSession), to the server `options` name.
  static Result<std::unique_ptr<DbSession>> openSession(const DbOptions& options);

  // Sees every statement with its arguments just before it is sent; for benchmarks and
  // diagnostics (the arguments may hold guests' texts: never log them). An empty function removes it.
  using StatementObserver = std::function<void(std::string_view sql, const SqlParams& params)>;
  void setStatementObserver(StatementObserver observer);

 private:
  struct Conn;
  struct Outcome;
  explicit Database(DbOptions options);

  Result<std::unique_ptr<Conn>> acquire();
  void release(std::unique_ptr<Conn> conn, bool broken);
  Result<std::unique_ptr<Conn>> connect();
  Result<Outcome> run(std::string_view sql, const SqlParams& params);

  const DbOptions options_;
  mutable Mutex mu_;
  CondVar available_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  int inUse_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const StatementObserver> observer_ GUARDED_BY(mu_);
  std::atomic<bool> observed_{false};                  // observer_ is set; read without the lock
};

// One server session of its own, for what the server ties to a session rather than to the
// database (named locks: GET_LOCK): never shared, never reused, never silently reconnected;
// destroying it closes the session, which frees its locks. One thread at a time.
class DbSession {
 public:
  ~DbSession();
  DbSession(const DbSession&) = delete;
  DbSession& operator=(const DbSession&) = delete;

  // The first column of the first row of a statement without parameters, as an integer;
  // nullopt for NULL or no row. Values from outside go in through quote().
  Result<std::optional<int64_t>> queryInt(const std::string& sql);
  // `text` as a quoted SQL string literal, escaped for this connection's character set.
  Result<std::string> quote(std::string_view text);

 private:
  friend class Database;
  explicit DbSession(::st_mysql* mysql) : mysql_(mysql) {}
  ::st_mysql* mysql_;
};

// Company scoping: with a company id above 0 statements carry a company condition and inserts
// set company_id; otherwise they run unscoped.
struct CompanyScope {
  int64_t id = 0;
  bool scoped() const { return id > 0; }
  // The scoped or the unscoped form of a statement.
  std::string_view pick(std::string_view scopedSql, std::string_view unscopedSql) const {
    return scoped() ? scopedSql : unscopedSql;
  }
};

}  // namespace velmora
