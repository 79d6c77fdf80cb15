/*
 * Runs SQL on a bounded pool of MySQL connections and hands results back as text rows, plus
 * separate sessions outside the pool. The query and exec calls go through run(), which borrows a
 * connection from acquire(), prepares or reuses a statement, binds, executes, copies the rows out
 * and gives the connection back through release(). One mutex guards the idle list and the
 * counters, and whenever it is free the open count equals connections in use plus idle ones.
 * Connecting and closing happen outside that mutex because they wait on the network. A connection
 * taken from acquire() must go back through release() exactly once, on error paths too, or its
 * slot is lost to the pool.
 */
#include "core/database.hpp"
#include "core/mysql_bind.hpp"

#include <mysql.h>
#include <errmsg.h>

#include <poll.h>

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

namespace velmora {

namespace {

// Per connection, not per pool: each connection keeps its own prepared handles, so the server may
// hold up to this number times the open connections.
constexpr size_t kMaxCachedStatements = 256;
constexpr const char* kClosedText = "sql: database is closed";

// A lost connection: the statement may be retried on a fresh one only when nothing ran yet.
bool isConnectionError(unsigned err) {
  // Out-of-sync counts as lost too: the handle's protocol state no longer matches the next
  // command, so the connection is discarded instead of going back to the idle list.
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR ||
         err == CR_CONN_HOST_ERROR || err == CR_SERVER_LOST_EXTENDED || err == CR_COMMANDS_OUT_OF_SYNC;
}

// Polls with a zero time-out, so it returns at once. Any non-zero result counts as closed,
// including a poll error (-1): the cost of a wrong guess is one reconnect.
bool closedByServer(MYSQL* mysql) {
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(mysql));
  if (p.fd < 0) return true;
  p.events = POLLIN;
  return ::poll(&p, 1, 0) != 0;
}

std::string mysqlErrorText(unsigned err, const char* sqlstate, const char* msg) {
  // Error 1062 with state 23000 becomes "Error 1062 (23000): ...", while a client error such as
  // 2006 yields the bare message.
  if (err >= 1000 && err < 2000)  // server errors carry their SQL state
    return fmt::format("Error {} ({}): {}", err, sqlstate ? sqlstate : "HY000", msg ? msg : "");
  return msg ? msg : fmt::format("mysql client error {}", err);
}

bool isTemporal(enum_field_types t) {
  return t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_DATE ||
         t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME2 || t == MYSQL_TYPE_TIMESTAMP2;
}

// "2025-01-31 10:00:00[.ffffff]" or "2025-01-31" -> "2025-01-31T10:00:00[.ffffff]Z".
// The zero date reads as the zero time, 0001-01-01T00:00:00Z.
std::string temporalToRFC3339(const std::string& text) {
  if (text.size() < 10) return text;
  if (text.rfind("0000-00-00", 0) == 0) return "0001-01-01T00:00:00Z";
  std::string date = text.substr(0, 10);
  // Needs 19 characters for a full "date hh:mm:ss"; a plain date has 10 and gets midnight.
  std::string time = text.size() >= 19 ? text.substr(11, 8) : "00:00:00";
  std::string frac;
  // Trailing zeros go, and a fraction of zeros vanishes with its dot: ".120000" ends as ".12",
  // ".000000" as nothing.
  if (text.size() > 20 && text[19] == '.') {
    frac = text.substr(20);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) frac = "." + frac;
  }
  return date + "T" + time + frac + "Z";
}

}  // namespace

// Owns one server connection and the statements prepared on it. Statement handles belong to their
// connection, so they are cached here and never shared between connections.
struct Database::Conn {
  MYSQL* mysql = nullptr;
  // Compared with maxLifetime both when the connection is borrowed and when it is returned.
  std::chrono::steady_clock::time_point created;
  // Keyed by the exact SQL text: a different space or an inlined literal makes a separate entry.
  std::unordered_map<std::string, MYSQL_STMT*> statements;

  ~Conn() {
    // Statements go first, since closing one still uses the connection that mysql_close() frees.
    for (auto& [sql, stmt] : statements) mysql_stmt_close(stmt);
    if (mysql) mysql_close(mysql);
  }
};

// What one run() yields: rows for a statement with a result set, exec for one without; the other
// member keeps its default.
struct Database::Outcome {
  std::vector<Row> rows;
  ExecResult exec;
};

int64_t Row::integer(size_t i, int64_t fallback) const {
  const auto& v = values_.at(i);
  if (!v || v->empty()) return fallback;
  int64_t out = 0;
  const char* b = v->data();
  const char* e = b + v->size();
  auto [p, ec] = std::from_chars(b, e, out);
  // Also taken when the number does not fit in 64 bits, so an overflow reads as the fallback.
  if (ec != std::errc()) return fallback;
  // "12.50" stops at the dot and gives 12; "12abc" stops at a letter and gives the fallback.
  if (p != e && *p == '.') return out;  // DECIMAL read as integer: drop the fraction
  return p == e ? out : fallback;
}

double Row::number(size_t i, double fallback) const {
  const auto& v = values_.at(i);
  if (!v || v->empty()) return fallback;
  try {
    size_t used = 0;
    double d = std::stod(*v, &used);
    // std::stod accepts a numeric prefix, so the consumed length is checked: "3.5kg" uses 3 of 5
    // characters and gives the fallback. Text with no number, or one out of range, throws and ends
    // in the catch.
    return used == v->size() ? d : fallback;
  } catch (...) {
    return fallback;
  }
}

size_t Row::index(std::string_view column) const {
  for (size_t i = 0; i < columns_->size(); ++i)
    if ((*columns_)[i] == column) return i;
  throw std::out_of_range("no column " + std::string(column));
}

Database::Database(DbOptions options) : options_(std::move(options)) {}

Database::~Database() { (void)close(); }

Result<std::unique_ptr<Database>> Database::open(const DbOptions& options) {
  static std::once_flag libraryInit;
  // Library initialisation is not thread-safe, so it is done once here before a pool makes its
  // first connection.
  std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
  unsigned port = 0;
  auto [p, ec] = std::from_chars(options.port.data(), options.port.data() + options.port.size(), port);
  // The whole text must be a number up to 65535: an empty port, "33o6" and "70000" are all refused
  // before any connection is tried.
  if (ec != std::errc() || p != options.port.data() + options.port.size() || port > 65535)
    return fail("gagal buka koneksi MySQL: invalid port " + options.port);
  std::unique_ptr<Database> db(new Database(options));
  // The pool connects lazily, so this ping is what makes the first connection and reports a wrong
  // host or password at start-up. On failure db is destroyed, which closes the pool.
  if (auto pinged = db->ping(); !pinged) return wrap("gagal ping MySQL: ", pinged.error());
  return db;
}

namespace {

// A new connection with the pool's settings: time-outs, utf8mb4, TCP, no silent reconnect (a
// reconnect would lose prepared statements and session state unnoticed).
Result<MYSQL*> connectWith(const DbOptions& options) {
  MYSQL* mysql = mysql_init(nullptr);
  if (!mysql) return fail("mysql_init: out of memory");
  unsigned connectTimeout = static_cast<unsigned>(options.connectTimeout.count());
  unsigned rwTimeout = static_cast<unsigned>(options.readWriteTimeout.count());
  // Options take effect only if set before mysql_real_connect().
  mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &rwTimeout);
  mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &rwTimeout);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  my_bool noReconnect = 0;
  mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &noReconnect);
  // Without this the client library may use a Unix socket for the host "localhost" and ignore the
  // port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned port = static_cast<unsigned>(std::stoul(options.port));
  if (!mysql_real_connect(mysql, options.host.c_str(), options.user.c_str(), options.password.c_str(),
                          options.database.c_str(), port, nullptr, 0)) {
    // The error is copied out before mysql_close() frees the handle that holds it. The handle
    // needs closing even though the connect failed.
    unsigned err = mysql_errno(mysql);
    std::string text = mysqlErrorText(err, mysql_sqlstate(mysql), mysql_error(mysql));
    mysql_close(mysql);
    return fail(text, static_cast<int>(err));
  }
  return mysql;
}

}  // namespace

// Reads only the constant options_, so acquire() can call it without the pool lock. It leaves the
// counters alone; the caller has already reserved the slot.
Result<std::unique_ptr<Database::Conn>> Database::connect() {
  auto mysql = connectWith(options_);
  if (!mysql) return tl::unexpected(mysql.error());
  auto conn = std::make_unique<Conn>();
  conn->mysql = *mysql;
  conn->created = std::chrono::steady_clock::now();
  return conn;
}

// Blocks with no time limit while maxOpen connections are in use. Each pass starts again from
// closed_, because the lock is given up while closing a stale connection or waiting.
Result<std::unique_ptr<Database::Conn>> Database::acquire() {
  MutexLock lock(mu_);
  while (true) {
    if (closed_) return fail(kClosedText);
    if (!idle_.empty()) {
      // Takes the most recently returned connection, as release() also works at the back of the
      // list.
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      // An idle connection has nothing to read: a readable socket means the server closed it
      // (a restart, its idle time-out). Such a connection is dropped here, before a statement
      // already prepared on it would fail after its execution started, where it cannot be retried.
      if (std::chrono::steady_clock::now() - conn->created > options_.maxLifetime || closedByServer(conn->mysql)) {
        // The slot is given up while still locked, so another thread may use it during the close;
        // this thread then competes again from the top.
        --open_;
        lock.unlock();
        conn.reset();  // closing talks to the server: never under the pool lock
        lock.lock();
        continue;
      }
      ++inUse_;
      return conn;
    }
    if (open_ < options_.maxOpen) {
      // Reserved before unlocking, so parallel callers cannot pass the limit: at 49 of 50, the
      // first caller raises the count to 50 and the second waits.
      ++open_;
      ++inUse_;
      lock.unlock();
      auto conn = connect();
      if (!conn) {
        // A failed connect returns its slot and wakes one waiter, which would otherwise sleep on
        // although a slot is free.
        lock.lock();
        --open_;
        --inUse_;
        available_.notifyOne();
      }
      return conn;
    }
    available_.wait(mu_);
  }
}

// Takes back a connection from acquire(); `broken` means it must not be reused. With maxIdle 10, a
// connection returned while ten are idle is closed.
void Database::release(std::unique_ptr<Conn> conn, bool broken) {
  MutexLock lock(mu_);
  --inUse_;
  const bool expired = std::chrono::steady_clock::now() - conn->created > options_.maxLifetime;
  if (broken || closed_ || expired || static_cast<int>(idle_.size()) >= options_.maxIdle) {
    // Counters are settled and a waiter woken before the unlock, so the slot is usable while the
    // old connection is still closing.
    --open_;
    available_.notifyOne();
    lock.unlock();
    conn.reset();
    return;
  }
  idle_.push_back(std::move(conn));
  available_.notifyOne();
}

void Database::setStatementObserver(StatementObserver observer) {
  MutexLock lock(mu_);
  // Held through a shared pointer so that a run() already calling the old observer keeps it alive.
  // The old function may therefore still be running after this returns.
  observer_ = observer ? std::make_shared<const StatementObserver>(std::move(observer)) : nullptr;
  observed_.store(observer_ != nullptr, std::memory_order_release);
}

Result<Database::Outcome> Database::run(std::string_view sqlView, const SqlParams& params) {
  const std::string sql(sqlView);
  // The atomic flag spares each statement the lock when no observer is set.
  if (observed_.load(std::memory_order_acquire)) {
    std::shared_ptr<const StatementObserver> observer;
    {
      MutexLock lock(mu_);
      // Copied under the lock and called outside it, so a slow observer does not hold up the pool.
      // It runs before the retry loop, so a retried statement is seen once.
      observer = observer_;
    }
    if (observer) (*observer)(sqlView, params);
  }
  // A connection that went away while idle fails at prepare, before anything ran: that case
  // is retried once on a fresh connection. Failures after execution started are returned.
  for (int attempt = 0;; ++attempt) {
    auto acquired = acquire();
    if (!acquired) return tl::unexpected(acquired.error());
    std::unique_ptr<Conn> conn = std::move(*acquired);
    MYSQL* my = conn->mysql;

    MYSQL_STMT* stmt = nullptr;
    if (auto it = conn->statements.find(sql); it != conn->statements.end()) {
      stmt = it->second;
    } else {
      stmt = mysql_stmt_init(my);
      if (!stmt) {
        release(std::move(conn), true);
        return fail("mysql_stmt_init: out of memory");
      }
      if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
        unsigned err = mysql_stmt_errno(stmt);
        std::string text = mysqlErrorText(err, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
        mysql_stmt_close(stmt);
        bool lost = isConnectionError(err);
        // A plain SQL error, such as a syntax error, leaves the connection usable, so it returns
        // to the pool.
        release(std::move(conn), lost);
        if (lost && attempt == 0) continue;
        return fail(text, static_cast<int>(err));
      }
      // A full cache is emptied whole. The new statement is added only afterwards, so it is not
      // closed with the rest.
      if (conn->statements.size() >= kMaxCachedStatements) {
        for (auto& [s, st] : conn->statements) mysql_stmt_close(st);
        conn->statements.clear();
      }
      conn->statements.emplace(sql, stmt);
    }

    // Ends a failed attempt: reads the error before reset or close can clear it, then returns the
    // connection. It moves conn away, so callers must return straight after it.
    auto stmtFailure = [&](MYSQL_STMT* st) {
      unsigned err = mysql_stmt_errno(st);
      std::string text = mysqlErrorText(err, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
      bool lost = isConnectionError(err);
      if (!lost) mysql_stmt_reset(st);
      // The entry leaves the cache before its handle is closed, or the connection's destructor
      // would close it a second time.
      if (lost) conn->statements.erase(sql), mysql_stmt_close(st);
      release(std::move(conn), lost);
      return fail(text, static_cast<int>(err));
    };

    const unsigned long expected = mysql_stmt_param_count(stmt);
    // Two placeholders with one value give "sql: expected 2 arguments, got 1". Nothing has
    // executed, so both connection and statement stay reusable.
    if (expected != params.size()) {
      release(std::move(conn), false);
      return fail(fmt::format("sql: expected {} arguments, got {}", expected, params.size()));
    }

    // Must stay in scope past the execute: the client library reads parameter buffers then, not at
    // binding.
    BoundParams bound(params);
    if (!bound.bindTo(stmt)) return stmtFailure(stmt);
    if (mysql_stmt_execute(stmt) != 0) return stmtFailure(stmt);

    Outcome out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    // No metadata means the statement produces no result set, as with INSERT or UPDATE.
    if (meta == nullptr) {
      out.exec.affectedRows = mysql_stmt_affected_rows(stmt);
      out.exec.lastInsertId = mysql_stmt_insert_id(stmt);
      release(std::move(conn), false);
      return out;
    }

    // Must be set before the result is stored, as the library works out max_length while storing;
    // the buffers below are sized from it.
    my_bool updateMax = 1;
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
    if (mysql_stmt_store_result(stmt) != 0) {
      mysql_free_result(meta);
      return stmtFailure(stmt);
    }
    const unsigned ncols = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    auto columns = std::make_shared<std::vector<std::string>>();
    std::vector<bool> temporal(ncols);
    for (unsigned c = 0; c < ncols; ++c) {
      columns->emplace_back(fields[c].name, fields[c].name_length);
      temporal[c] = isTemporal(fields[c].type);
    }

    std::vector<MYSQL_BIND> rb(ncols);
    if (!rb.empty()) std::memset(rb.data(), 0, rb.size() * sizeof(MYSQL_BIND));
    std::vector<std::vector<char>> buffers(ncols);
    std::vector<unsigned long> rlen(ncols);
    std::vector<my_bool> rnull(ncols), rerr(ncols);
    for (unsigned c = 0; c < ncols; ++c) {
      // max_length of binary temporal columns is the wire size, not the text size: keep room.
      size_t cap = std::max<size_t>(fields[c].max_length, 64) + 1;
      // A longest value of 10 bytes gets 65 bytes of room, one of 500 gets 501.
      buffers[c].resize(cap);
      // Asking for strings makes the library convert each type to text, which is the form Row
      // keeps.
      rb[c].buffer_type = MYSQL_TYPE_STRING;
      rb[c].buffer = buffers[c].data();
      rb[c].buffer_length = cap;
      rb[c].length = &rlen[c];
      rb[c].is_null = &rnull[c];
      rb[c].error = &rerr[c];
    }
    if (ncols > 0 && mysql_stmt_bind_result(stmt, rb.data()) != 0) {
      mysql_free_result(meta);
      mysql_stmt_free_result(stmt);
      return stmtFailure(stmt);
    }
    bool fetchFailed = false;
    while (true) {
      int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      // A truncation code is neither 1 nor MYSQL_NO_DATA, so it falls through to the length check
      // for each column.
      if (rc == 1) {
        fetchFailed = true;
        break;
      }
      std::vector<std::optional<std::string>> values(ncols);
      for (unsigned c = 0; c < ncols; ++c) {
        // Leaves the optional empty, so NULL stays distinct from an empty string.
        if (rnull[c]) continue;
        if (rlen[c] > rb[c].buffer_length) {  // truncated: fetch the column again in full
          std::vector<char> big(rlen[c] + 1);
          MYSQL_BIND one;
          std::memset(&one, 0, sizeof one);
          unsigned long len = 0;
          one.buffer_type = MYSQL_TYPE_STRING;
          one.buffer = big.data();
          one.buffer_length = big.size();
          one.length = &len;
          mysql_stmt_fetch_column(stmt, &one, c, 0);
          values[c] = std::string(big.data(), std::min<unsigned long>(len, big.size()));
        } else {
          values[c] = std::string(buffers[c].data(), rlen[c]);
        }
        if (temporal[c]) values[c] = temporalToRFC3339(*values[c]);
      }
      // Rows of one result share a single list of column names.
      out.rows.emplace_back(columns, std::move(values));
    }
    mysql_free_result(meta);
    if (fetchFailed) {
      mysql_stmt_free_result(stmt);
      return stmtFailure(stmt);
    }
    mysql_stmt_free_result(stmt);
    // Statements that return several result sets (none of ours) would leave the connection busy.
    while (mysql_stmt_next_result(stmt) == 0) mysql_stmt_free_result(stmt);
    release(std::move(conn), false);
    return out;
  }
}

Result<std::vector<Row>> Database::query(std::string_view sql, const SqlParams& params) {
  auto out = run(sql, params);
  if (!out) return tl::unexpected(out.error());
  return std::move(out->rows);
}

Result<std::optional<Row>> Database::queryOne(std::string_view sql, const SqlParams& params) {
  auto rows = query(sql, params);
  if (!rows) return tl::unexpected(rows.error());
  // By now run() has fetched the whole result, so a LIMIT in the SQL is what keeps a large one
  // from being read in full.
  if (rows->empty()) return std::optional<Row>{};
  return std::optional<Row>{std::move(rows->front())};
}

Result<int64_t> Database::queryInt(std::string_view sql, const SqlParams& params) {
  auto row = queryOne(sql, params);
  if (!row) return tl::unexpected(row.error());
  if (!*row || (*row)->size() == 0) return int64_t{0};
  return (*row)->integer(0, 0);
}

Result<ExecResult> Database::exec(std::string_view sql, const SqlParams& params) {
  auto out = run(sql, params);
  if (!out) return tl::unexpected(out.error());
  return out->exec;
}

// Checks one pooled connection, opening one if none is idle, and drops it if the ping fails.
Status Database::ping() {
  auto acquired = acquire();
  if (!acquired) return tl::unexpected(acquired.error());
  std::unique_ptr<Conn> conn = std::move(*acquired);
  if (mysql_ping(conn->mysql) != 0) {
    unsigned err = mysql_errno(conn->mysql);
    std::string text = mysqlErrorText(err, mysql_sqlstate(conn->mysql), mysql_error(conn->mysql));
    release(std::move(conn), true);
    return fail(text, static_cast<int>(err));
  }
  release(std::move(conn), false);
  return ok();
}

Status Database::close() {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    MutexLock lock(mu_);
    if (closed_) return ok();
    closed_ = true;
    // Only idle connections are subtracted here; those in use are subtracted by release(), which
    // sees closed_ and closes them.
    open_ -= static_cast<int>(idle_.size());
    toClose.swap(idle_);
    // Wakes all waiters, since each must see closed_ and fail instead of waiting for a slot.
    available_.notifyAll();
  }
  toClose.clear();  // connections in use are closed when their users hand them back
  return ok();
}

bool Database::isClosed() const {
  MutexLock lock(mu_);
  return closed_;
}

const DbOptions& Database::options() const { return options_; }

Result<std::unique_ptr<DbSession>> Database::openSession(const DbOptions& options) {
  auto mysql = connectWith(options);
  if (!mysql) return tl::unexpected(mysql.error());
  return std::unique_ptr<DbSession>(new DbSession(*mysql));
}

DbSession::~DbSession() {
  if (mysql_) mysql_close(mysql_);
}

Result<std::optional<int64_t>> DbSession::queryInt(const std::string& sql) {
  if (!mysql_) return fail(kClosedText);
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    unsigned err = mysql_errno(mysql_);
    return fail(mysqlErrorText(err, mysql_sqlstate(mysql_), mysql_error(mysql_)), static_cast<int>(err));
  }
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (!res) {
    unsigned err = mysql_errno(mysql_);
    // No result and no error: the statement ran but was of a kind without rows.
    if (err == 0) return fail("statement returned no rows");
    return fail(mysqlErrorText(err, mysql_sqlstate(mysql_), mysql_error(mysql_)), static_cast<int>(err));
  }
  std::optional<int64_t> value;
  if (MYSQL_ROW row = mysql_fetch_row(res); row && mysql_num_fields(res) > 0 && row[0]) {
    int64_t v = 0;
    const char* text = row[0];
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), v);
    if (ec == std::errc()) value = v;
  }
  mysql_free_result(res);
  return value;
}

Result<std::string> DbSession::quote(std::string_view text) {
  if (!mysql_) return fail(kClosedText);
  // Worst case: each byte needs an escape, plus a terminating zero, so 4 bytes of text reserve 9.
  // The result is then cut to the length written.
  std::string out(text.size() * 2 + 1, '\0');
  const unsigned long n = mysql_real_escape_string(mysql_, out.data(), text.data(), text.size());
  out.resize(n);
  return "'" + out + "'";
}

DbStats Database::stats() const {
  MutexLock lock(mu_);
  return DbStats{open_, inUse_, static_cast<int>(idle_.size())};
}

}  // namespace velmora
