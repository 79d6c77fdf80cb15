/*
 * Keeps webhooks that are not yet settled as rows of one SQLite table, so a restarted process can
 * go on sending them. Opening prepares the table and its columns, loading hands back what an
 * earlier run left, and from then on a row is inserted before its first attempt, updated after a
 * failed one and deleted once settled. The methods share one connection and hold its mutex for the
 * whole statement, so calls from several delivery threads run one after another. SQLite failures
 * go back to the caller as values.
 */
#include "pipeline/webhook_outbox.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "core/sqlite_file.hpp"

namespace velmora {

namespace {

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column added here reaches
// older files only if kAddedColumns lists it too.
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
    " last_error TEXT NOT NULL DEFAULT '',"
    " failing_since_ms INTEGER NOT NULL DEFAULT 0"
    ")",
};

// Columns added after the table's first version, with their definitions. A file written by an
// earlier version gets them on open; the defaults leave its rows meaning what they meant, and
// that version, which names its columns in every statement, can still use the file.
struct AddedColumn {
  const char* name;
  const char* definition;
};
// SQLite adds a NOT NULL column to an existing table only with a non-null default, so each
// definition here needs one.
constexpr AddedColumn kAddedColumns[] = {
    {"failing_since_ms", "INTEGER NOT NULL DEFAULT 0"},
};

Status addMissingColumns(sqlite3* db) {
  std::vector<std::string> present;
  {
    // The block ends this statement's lifetime before ALTER TABLE changes the table it reads.
    sqlite::Statement st(db, "SELECT name FROM pragma_table_info('webhook_outbox')");
    while (st.step()) present.push_back(st.columnText(0));
    // A read cut short would leave the list incomplete, and adding a column that is already there
    // fails.
    if (Status s = st.status(); !s) return s;
  }
  for (const AddedColumn& c : kAddedColumns) {
    if (std::find(present.begin(), present.end(), c.name) != present.end()) continue;
    const std::string sql = std::string("ALTER TABLE webhook_outbox ADD COLUMN ") + c.name + " " + c.definition;
    if (Status s = sqlite::exec(db, sql.c_str()); !s) return s;
  }
  return ok();
}

}  // namespace

Result<std::unique_ptr<WebhookOutbox>> WebhookOutbox::open(const std::string& path) {
  auto db = sqlite::openPrivate(path, kSchema);
  if (!db) return wrap("gagal menyiapkan tabel webhook_outbox: ", db.error());
  if (Status s = addMissingColumns(*db); !s) {
    // No WebhookOutbox owns the connection yet, so it is closed here; after the return below the
    // destructor does it.
    sqlite3_close(*db);
    return wrap("gagal menyiapkan tabel webhook_outbox: ", s.error());
  }
  return std::unique_ptr<WebhookOutbox>(new WebhookOutbox(*db));
}

WebhookOutbox::~WebhookOutbox() {
  MutexLock lock(mu_);
  sqlite3_close(db_);
  db_ = nullptr;
}

Result<std::vector<OutboxEntry>> WebhookOutbox::loadPending() {
  MutexLock lock(mu_);
  sqlite::Statement st(db_,
                       "SELECT seq, delivery_id, nomor_wa, kind, label, target, path, body, created_at_ms, attempts,"
                       " next_attempt_at_ms, last_error, failing_since_ms FROM webhook_outbox ORDER BY seq");
  std::vector<OutboxEntry> out;
  while (st.step()) {
    OutboxEntry e;
    e.seq = st.columnInt(0);
    e.deliveryId = st.columnText(1);
    e.nomorWA = st.columnText(2);
    e.kind = st.columnText(3);
    e.label = st.columnText(4);
    e.target = st.columnText(5);
    e.path = st.columnText(6);
    e.body = st.columnText(7);
    e.createdAt = st.columnTime(8);
    e.attempts = static_cast<int>(st.columnInt(9));
    e.nextAttemptAt = st.columnTime(10);
    e.lastError = st.columnText(11);
    e.failingSince = st.columnTime(12);
    // Left at the epoch, the row would seem to have been failing for decades, and later notices of
    // its guest and kind would pass it at once. The value is set in memory only; the next
    // recordAttempt writes it to the file.
    if (e.attempts > 0 && e.failingSince == TimePoint{}) e.failingSince = e.createdAt;
    out.push_back(std::move(e));
  }
  if (Status s = st.status(); !s) return tl::unexpected(s.error());
  return out;
}

// The caller chooses seq. A seq or delivery id already in the table breaks a uniqueness
// constraint, so the insert fails and the old row stays.
Status WebhookOutbox::add(const OutboxEntry& e) {
  MutexLock lock(mu_);
  sqlite::Statement st(db_,
                       "INSERT INTO webhook_outbox (seq, delivery_id, nomor_wa, kind, label, target, path, body,"
                       " created_at_ms, attempts, next_attempt_at_ms, last_error, failing_since_ms)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  return st.integer(1, e.seq)
      .text(2, e.deliveryId)
      .text(3, e.nomorWA)
      .text(4, e.kind)
      .text(5, e.label)
      .text(6, e.target)
      .text(7, e.path)
      .text(8, e.body)
      .time(9, e.createdAt)
      .integer(10, e.attempts)
      .time(11, e.nextAttemptAt)
      .text(12, e.lastError)
      .time(13, e.failingSince)
      .done();
}

// Writes the values as given: the caller has already raised attempts and worked out the next time.
// A seq with no row changes nothing.
Status WebhookOutbox::recordAttempt(const OutboxEntry& e) {
  MutexLock lock(mu_);
  sqlite::Statement st(db_,
                       "UPDATE webhook_outbox SET attempts = ?, next_attempt_at_ms = ?, failing_since_ms = ?,"
                       " last_error = ? WHERE seq = ?");
  return st.integer(1, e.attempts)
      .time(2, e.nextAttemptAt)
      .time(3, e.failingSince)
      .text(4, e.lastError)
      .integer(5, e.seq)
      .done();
}

// After a restart numbering resumes above the highest seq still stored, so a removed number can be
// used again.
Status WebhookOutbox::remove(int64_t seq) {
  MutexLock lock(mu_);
  sqlite::Statement st(db_, "DELETE FROM webhook_outbox WHERE seq = ?");
  return st.integer(1, seq).done();
}

}  // namespace velmora
