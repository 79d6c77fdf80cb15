/*
 * Opens SQLite connections on owner-only files and wraps prepared statements. openPrivate creates
 * the file, connects, sets the busy time-out and journal mode, then runs the schema through exec
 * and closes the connection if a schema statement fails. A Statement keeps its first prepare or
 * step failure in rc_; from then on step() returns false without calling SQLite, so a caller can
 * loop first and ask status() afterwards.
 */
#include "core/sqlite_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

namespace velmora::sqlite {

namespace {

bool isFile(const std::string& path) { return !path.empty() && path != ":memory:"; }

void restrictToOwner(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string p = path + suffix;
    if (std::filesystem::exists(p, ec))
      std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace, ec);
  }
}

}  // namespace

Status exec(sqlite3* db, const char* sql) {
  if (!db) return fail("sql: database is closed");
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return ok();
  // Copied before sqlite3_free releases the buffer it comes from.
  std::string msg = err ? err : sqlite3_errmsg(db);
  sqlite3_free(err);
  return fail(msg);
}

Result<sqlite3*> openPrivate(const std::string& path, std::span<const char* const> schema) {
  if (isFile(path)) {
    // The mode 0600 applies only when this call creates the file; an existing file is narrowed by
    // restrictToOwner at the end. A failure is not reported here, since sqlite3_open_v2 makes its
    // own attempt next.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails, so the message is read from it first
    // and the handle is then closed.
    std::string msg = fmt::format("unable to open database file {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return fail(msg);
  }
  sqlite3_busy_timeout(db, 5000);
  // WAL lets the file's other users read while one writes. The switch needs the file to itself
  // for a moment; when another connection holds it, the file's current mode serves as well.
  (void)exec(db, "PRAGMA journal_mode = WAL");
  for (const char* sql : schema) {
    if (Status s = exec(db, sql); !s) {
      sqlite3_close(db);
      return tl::unexpected(s.error());
    }
  }
  if (isFile(path)) restrictToOwner(path);
  return db;
}

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
  // A null connection leaves s_ null and records SQLITE_MISUSE, which keeps step() from running
  // and lets status() report a closed database.
  rc_ = db ? sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) : SQLITE_MISUSE;
}

Statement::~Statement() { sqlite3_finalize(s_); }

Statement& Statement::text(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may go away before the step.
  sqlite3_bind_text(s_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::integer(int index, int64_t value) {
  sqlite3_bind_int64(s_, index, value);
  return *this;
}

Statement& Statement::time(int index, TimePoint value) {
  return integer(index, std::chrono::duration_cast<std::chrono::milliseconds>(value.time_since_epoch()).count());
}

bool Statement::step() {
  if (rc_ != SQLITE_OK) return false;
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  // SQLITE_DONE is the normal end and leaves rc_ alone; other codes stick, and reset() does not
  // clear them.
  if (rc != SQLITE_DONE) rc_ = rc;
  return false;
}

Status Statement::done() {
  while (step()) {
  }
  return status();
}

Status Statement::status() const {
  if (rc_ == SQLITE_OK) return ok();
  if (!db_) return fail("sql: database is closed");
  return fail(sqlite3_errmsg(db_));
}

void Statement::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

std::string Statement::columnText(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // A NULL column becomes an empty string. Taking the length from SQLite keeps text with embedded
  // zero bytes whole.
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
}

int64_t Statement::columnInt(int col) const { return sqlite3_column_int64(s_, col); }

TimePoint Statement::columnTime(int col) const {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(columnInt(col))));
}

}  // namespace velmora::sqlite
