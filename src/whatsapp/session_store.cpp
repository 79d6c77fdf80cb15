#include "whatsapp/session_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmora::wa {

namespace {

constexpr const char* kDeviceTable =
    "CREATE TABLE IF NOT EXISTS velmora_device ("
    " jid TEXT PRIMARY KEY,"
    " push_name TEXT NOT NULL DEFAULT '',"
    " linked_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))"
    ")";

std::string sqliteError(sqlite3* db) { return db ? sqlite3_errmsg(db) : "sql: database is closed"; }

}  // namespace

Result<std::unique_ptr<SessionStore>> SessionStore::open(const std::string& path) {
  // Two processes on one login would both answer every guest and fight over the keys the
  // library rotates in this file: the first one takes an exclusive lock on it for as long as it
  // has the store open, and another one is refused at once. (SQLite's own locks are POSIX record
  // locks, which are independent of this one.)
  const int lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return fail(fmt::format("unable to open database file {}: {}", path, std::strerror(errno)));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lockFd);
    if (err == EWOULDBLOCK)
      return fail(fmt::format("{} sedang dipakai proses lain; satu file sesi hanya untuk satu proses", path));
    return fail(fmt::format("unable to lock database file {}: {}", path, std::strerror(err)));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = fmt::format("unable to open database file {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    ::close(lockFd);
    return fail(msg);
  }
  std::unique_ptr<SessionStore> store(new SessionStore(db, lockFd));
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : {"PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000", kDeviceTable}) {
    if (Status s = store->execSQL(sql); !s) {
      (void)store->close();
      return wrap("gagal menyiapkan session store: ", s.error());
    }
  }
  return store;
}

SessionStore::~SessionStore() { (void)close(); }

Status SessionStore::execSQL(const std::string& sql) {
  MutexLock lock(mu_);
  if (!db_) return fail("sql: database is closed");
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqliteError(db_);
    sqlite3_free(err);
    return fail(msg);
  }
  return ok();
}

Result<Device> SessionStore::getFirstDevice() {
  MutexLock lock(mu_);
  if (!db_) return fail("sql: database is closed");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT jid, push_name FROM velmora_device ORDER BY linked_at, jid LIMIT 1", -1, &stmt,
                         nullptr) != SQLITE_OK)
    return fail(sqliteError(db_));
  Device device;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const auto* jidText = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    auto jid = parseJID(jidText ? jidText : "");
    if (!jid) {
      sqlite3_finalize(stmt);
      return wrap("device tersimpan rusak: ", jid.error());
    }
    device.ID = *jid;
    device.PushName = name ? name : "";
  } else if (rc != SQLITE_DONE) {
    std::string msg = sqliteError(db_);
    sqlite3_finalize(stmt);
    return fail(msg);
  }
  sqlite3_finalize(stmt);
  return device;
}

Status SessionStore::saveDevice(const Device& device) {
  if (!device.ID) return fail("device tanpa identitas tidak dapat disimpan");
  MutexLock lock(mu_);
  if (!db_) return fail("sql: database is closed");
  if (sqlite3_exec(db_, "DELETE FROM velmora_device", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqliteError(db_));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT INTO velmora_device (jid, push_name) VALUES (?, ?)", -1, &stmt, nullptr) != SQLITE_OK)
    return fail(sqliteError(db_));
  std::string jid = device.ID->toString();
  sqlite3_bind_text(stmt, 1, jid.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, device.PushName.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return fail(sqliteError(db_));
  return ok();
}

Status SessionStore::deleteDevice() { return execSQL("DELETE FROM velmora_device"); }

Status SessionStore::close() {
  MutexLock lock(mu_);
  if (!db_) return ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
  db_ = nullptr;
  if (lockFd_ >= 0) ::close(lockFd_);  // another process may open the file from here on
  lockFd_ = -1;
  return ok();
}

bool SessionStore::isClosed() const {
  MutexLock lock(mu_);
  return db_ == nullptr;
}

}  // namespace velmora::wa
