#include "pipeline/webhook_outbox.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

namespace velmora {

namespace {

constexpr const char* kSchema[] = {
    // FULL sync makes a stored payment confirmation survive a power cut, not only a crash.
    // Webhooks are rare, so the extra flush per row costs nothing that matters.
    "PRAGMA synchronous = FULL",
    "CREATE TABLE IF NOT EXISTS webhook_outbox ("
    " seq INTEGER PRIMARY KEY,"
    " delivery_id TEXT NOT NULL UNIQUE,"
    " nomor_wa TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " label TEXT NOT NULL DEFAULT '',"
    " target TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    " created_at_ms INTEGER NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " next_attempt_at_ms INTEGER NOT NULL,"
    " last_error TEXT NOT NULL DEFAULT ''"
    ")",
};

std::string errorText(sqlite3* db) { return db ? sqlite3_errmsg(db) : "sql: database is closed"; }

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

void bindText(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

int64_t toMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint fromMillis(int64_t ms) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

bool isFile(const std::string& path) { return !path.empty() && path != ":memory:"; }

// Creates the file readable by its owner only before SQLite opens it, so the journal files
// SQLite makes beside it (which copy the file's mode) never exist with wider rights.
void createPrivately(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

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

Result<std::unique_ptr<WebhookOutbox>> WebhookOutbox::open(const std::string& path) {
  if (isFile(path)) createPrivately(path);
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg =
        fmt::format("unable to open database file {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return fail(msg);
  }
  std::unique_ptr<WebhookOutbox> outbox(new WebhookOutbox(db));
  // Other connections of the process write to the same file; wait for them instead of failing.
  sqlite3_busy_timeout(db, 5000);
  {
    std::lock_guard lock(outbox->mu_);
    // WAL lets the other users of the shared file read while a webhook row is written. The
    // switch needs the file to itself for a moment; when another connection holds it, the
    // outbox works as well in the file's current journal mode.
    (void)outbox->execLocked("PRAGMA journal_mode = WAL");
    for (const char* sql : kSchema) {
      if (Status s = outbox->execLocked(sql); !s) return wrap("gagal menyiapkan tabel webhook_outbox: ", s.error());
    }
  }
  if (isFile(path)) restrictToOwner(path);
  return outbox;
}

WebhookOutbox::~WebhookOutbox() {
  std::lock_guard lock(mu_);
  sqlite3_close(db_);
  db_ = nullptr;
}

Status WebhookOutbox::execLocked(const char* sql) {
  if (!db_) return fail("sql: database is closed");
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : errorText(db_);
    sqlite3_free(err);
    return fail(msg);
  }
  return ok();
}

Result<std::vector<OutboxEntry>> WebhookOutbox::loadPending() {
  std::lock_guard lock(mu_);
  if (!db_) return fail("sql: database is closed");
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "SELECT seq, delivery_id, nomor_wa, kind, label, target, path, body, created_at_ms, attempts,"
                         " next_attempt_at_ms, last_error FROM webhook_outbox ORDER BY seq",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return fail(errorText(db_));
  std::vector<OutboxEntry> out;
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    OutboxEntry e;
    e.seq = sqlite3_column_int64(st.s, 0);
    e.deliveryId = columnText(st.s, 1);
    e.nomorWA = columnText(st.s, 2);
    e.kind = columnText(st.s, 3);
    e.label = columnText(st.s, 4);
    e.target = columnText(st.s, 5);
    e.path = columnText(st.s, 6);
    e.body = columnText(st.s, 7);
    e.createdAt = fromMillis(sqlite3_column_int64(st.s, 8));
    e.attempts = sqlite3_column_int(st.s, 9);
    e.nextAttemptAt = fromMillis(sqlite3_column_int64(st.s, 10));
    e.lastError = columnText(st.s, 11);
    out.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) return fail(errorText(db_));
  return out;
}

Status WebhookOutbox::add(const OutboxEntry& e) {
  std::lock_guard lock(mu_);
  if (!db_) return fail("sql: database is closed");
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO webhook_outbox (seq, delivery_id, nomor_wa, kind, label, target, path, body,"
                         " created_at_ms, attempts, next_attempt_at_ms, last_error)"
                         " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return fail(errorText(db_));
  sqlite3_bind_int64(st.s, 1, e.seq);
  bindText(st.s, 2, e.deliveryId);
  bindText(st.s, 3, e.nomorWA);
  bindText(st.s, 4, e.kind);
  bindText(st.s, 5, e.label);
  bindText(st.s, 6, e.target);
  bindText(st.s, 7, e.path);
  bindText(st.s, 8, e.body);
  sqlite3_bind_int64(st.s, 9, toMillis(e.createdAt));
  sqlite3_bind_int(st.s, 10, e.attempts);
  sqlite3_bind_int64(st.s, 11, toMillis(e.nextAttemptAt));
  bindText(st.s, 12, e.lastError);
  if (sqlite3_step(st.s) != SQLITE_DONE) return fail(errorText(db_));
  return ok();
}

Status WebhookOutbox::recordAttempt(int64_t seq, int attempts, TimePoint nextAttemptAt, const std::string& lastError) {
  std::lock_guard lock(mu_);
  if (!db_) return fail("sql: database is closed");
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "UPDATE webhook_outbox SET attempts = ?, next_attempt_at_ms = ?, last_error = ? WHERE seq = ?",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return fail(errorText(db_));
  sqlite3_bind_int(st.s, 1, attempts);
  sqlite3_bind_int64(st.s, 2, toMillis(nextAttemptAt));
  bindText(st.s, 3, lastError);
  sqlite3_bind_int64(st.s, 4, seq);
  if (sqlite3_step(st.s) != SQLITE_DONE) return fail(errorText(db_));
  return ok();
}

Status WebhookOutbox::remove(int64_t seq) {
  std::lock_guard lock(mu_);
  if (!db_) return fail("sql: database is closed");
  Stmt st;
  if (sqlite3_prepare_v2(db_, "DELETE FROM webhook_outbox WHERE seq = ?", -1, &st.s, nullptr) != SQLITE_OK)
    return fail(errorText(db_));
  sqlite3_bind_int64(st.s, 1, seq);
  if (sqlite3_step(st.s) != SQLITE_DONE) return fail(errorText(db_));
  return ok();
}

}  // namespace velmora
