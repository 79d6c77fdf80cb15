/*
 * Stores the sidecar's login data in three SQLite tables: one credentials row, signal keys by type
 * and id, and sent messages. Reads and writes hold the one mutex for their whole run, so work from
 * different threads does not mix on the shared connection. Changes to several rows share one
 * shape: begin, stop at the first error, then commit or roll back. Sent messages are pruned when a
 * new one is kept, and their age is checked again on reading.
 */
#include "whatsapp/bridge_key_store.hpp"

#include <sqlite3.h>

#include "core/sqlite_file.hpp"

namespace velmora::wa {

namespace {

// The CHECK on id allows at most one credentials row. IF NOT EXISTS lets the same list run on a
// file that already has the tables.
constexpr const char* kSchema[] = {
    "PRAGMA foreign_keys = ON",
    "CREATE TABLE IF NOT EXISTS wa_bridge_creds ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " creds TEXT NOT NULL,"
    " updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))"
    ")",
    "CREATE TABLE IF NOT EXISTS wa_bridge_keys ("
    " type TEXT NOT NULL,"
    " key_id TEXT NOT NULL,"
    " value TEXT NOT NULL,"
    " PRIMARY KEY (type, key_id)"
    ")",
    "CREATE TABLE IF NOT EXISTS wa_bridge_sent ("
    " msg_id TEXT PRIMARY KEY,"
    " chat TEXT NOT NULL,"
    " content TEXT NOT NULL,"
    " sent_at INTEGER NOT NULL"
    ")",
    "CREATE INDEX IF NOT EXISTS wa_bridge_sent_at ON wa_bridge_sent (sent_at)",
};

// Drops fractions of a second, so messages sent within one second get equal times and need a
// second sort key.
int64_t epochSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<std::unique_ptr<BridgeKeyStore>> BridgeKeyStore::open(const std::string& path, SentLimits limits) {
  // The file holds the device's private keys: readable by its owner only.
  auto db = sqlite::openPrivate(path, kSchema);
  if (!db) return wrap("gagal menyiapkan tabel kunci WhatsApp: ", db.error());
  return std::unique_ptr<BridgeKeyStore>(new BridgeKeyStore(*db, limits));
}

BridgeKeyStore::~BridgeKeyStore() { (void)close(); }

Result<std::optional<std::string>> BridgeKeyStore::loadCreds() {
  MutexLock lock(mu_);
  sqlite::Statement st(db_, "SELECT creds FROM wa_bridge_creds WHERE id = 1");
  // A false step means either no row or an error; the status check below tells them apart.
  if (st.step()) return std::optional<std::string>(st.columnText(0));
  if (Status s = st.status(); !s) return tl::unexpected(s.error());
  return std::optional<std::string>();
}

Status BridgeKeyStore::saveCreds(const std::string& creds) {
  MutexLock lock(mu_);
  sqlite::Statement st(db_,
                       "INSERT INTO wa_bridge_creds (id, creds, updated_at) VALUES (1, ?, strftime('%s','now')) "
                       "ON CONFLICT(id) DO UPDATE SET creds = excluded.creds, updated_at = excluded.updated_at");
  return st.text(1, creds).done();
}

Result<std::map<std::string, std::string>> BridgeKeyStore::getKeys(const std::string& type,
                                                                  const std::vector<std::string>& ids) {
  MutexLock lock(mu_);
  sqlite::Statement st(db_, "SELECT value FROM wa_bridge_keys WHERE type = ? AND key_id = ?");
  std::map<std::string, std::string> out;
  for (const auto& id : ids) {
    // The statement is prepared once and reused; SQLite refuses new bindings until it is reset.
    st.reset();
    if (st.text(1, type).text(2, id).step()) out[id] = st.columnText(0);
    if (Status s = st.status(); !s) return tl::unexpected(s.error());
  }
  return out;
}

Status BridgeKeyStore::setKeys(const std::vector<KeyWrite>& writes) {
  MutexLock lock(mu_);
  // IMMEDIATE takes the write lock now, so a competing writer shows up here, before anything needs
  // rolling back.
  if (Status s = sqlite::exec(db_, "BEGIN IMMEDIATE"); !s) return s;
  sqlite::Statement upsert(db_,
                           "INSERT INTO wa_bridge_keys (type, key_id, value) VALUES (?, ?, ?) "
                           "ON CONFLICT(type, key_id) DO UPDATE SET value = excluded.value");
  sqlite::Statement remove(db_, "DELETE FROM wa_bridge_keys WHERE type = ? AND key_id = ?");
  Status result = ok();
  // Writes run in list order, so the last one wins when a key appears twice.
  for (const auto& w : writes) {
    sqlite::Statement& st = w.Value ? upsert : remove;
    st.reset();
    st.text(1, w.Type).text(2, w.ID);
    if (w.Value) st.text(3, *w.Value);
    if (result = st.done(); !result) break;
  }
  if (result) result = sqlite::exec(db_, "COMMIT");
  // Also reached when COMMIT itself failed, which can leave the transaction open. The rollback's
  // own result is ignored so that the caller gets the first error.
  if (!result) (void)sqlite::exec(db_, "ROLLBACK");
  return result;
}

Status BridgeKeyStore::keepSent(const SentMessage& sent, TimePoint now) {
  MutexLock lock(mu_);
  if (Status s = sqlite::exec(db_, "BEGIN IMMEDIATE"); !s) return s;
  sqlite::Statement put(db_,
                        "INSERT INTO wa_bridge_sent (msg_id, chat, content, sent_at) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT(msg_id) DO UPDATE SET chat = excluded.chat, content = excluded.content, "
                        "sent_at = excluded.sent_at");
  Status result = put.text(1, sent.ID).text(2, sent.Chat).text(3, sent.Content).integer(4, epochSeconds(sent.SentAt)).done();
  if (result) {
    sqlite::Statement old(db_, "DELETE FROM wa_bridge_sent WHERE sent_at < ?");
    // With the default 7 days (604800 s), a `now` of 1700000000 deletes rows sent before
    // 1699395200. A row exactly at the cutoff stays, matching the >= in sentMessage.
    result = old.integer(1, epochSeconds(now - limits_.MaxAge)).done();
  }
  if (result) {
    // LIMIT -1 means no limit; SQLite needs it to allow OFFSET. With MaxCount 5000 and 5002 rows,
    // the newest 5000 are skipped and the other two deleted. The rowid decides between rows of the
    // same second.
    sqlite::Statement beyond(db_,
                             "DELETE FROM wa_bridge_sent WHERE msg_id IN (SELECT msg_id FROM wa_bridge_sent "
                             "ORDER BY sent_at DESC, rowid DESC LIMIT -1 OFFSET ?)");
    result = beyond.integer(1, static_cast<int64_t>(limits_.MaxCount)).done();
  }
  if (result) result = sqlite::exec(db_, "COMMIT");
  if (!result) (void)sqlite::exec(db_, "ROLLBACK");
  return result;
}

Result<std::optional<SentMessage>> BridgeKeyStore::sentMessage(const std::string& id, TimePoint now) {
  MutexLock lock(mu_);
  sqlite::Statement st(db_, "SELECT chat, content, sent_at FROM wa_bridge_sent WHERE msg_id = ? AND sent_at >= ?");
  // The age is tested here too, because an expired row stays in the table until the next keepSent.
  if (st.text(1, id).integer(2, epochSeconds(now - limits_.MaxAge)).step())
    return std::optional<SentMessage>(
        SentMessage{id, st.columnText(0), st.columnText(1), TimePoint(std::chrono::seconds(st.columnInt(2)))});
  if (Status s = st.status(); !s) return tl::unexpected(s.error());
  return std::optional<SentMessage>();
}

Status BridgeKeyStore::clear() {
  MutexLock lock(mu_);
  if (Status s = sqlite::exec(db_, "BEGIN IMMEDIATE"); !s) return s;
  Status result =
      sqlite::exec(db_, "DELETE FROM wa_bridge_creds; DELETE FROM wa_bridge_keys; DELETE FROM wa_bridge_sent;");
  if (result) result = sqlite::exec(db_, "COMMIT");
  if (!result) (void)sqlite::exec(db_, "ROLLBACK");
  return result;
}

Status BridgeKeyStore::close() {
  MutexLock lock(mu_);
  if (!db_) return ok();
  int rc = sqlite3_close(db_);
  // SQLite refuses to close while a statement is unfinished. The handle is then kept, so close()
  // can be called again.
  if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
  db_ = nullptr;
  return ok();
}

}  // namespace velmora::wa
