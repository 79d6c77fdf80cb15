#include "whatsapp/bridge_key_store.hpp"

#include <sqlite3.h>

#include <filesystem>

#include <fmt/format.h>

namespace velmora::wa {

namespace {

constexpr const char* kSchema[] = {
    "PRAGMA foreign_keys = ON",
    "PRAGMA busy_timeout = 5000",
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
};

std::string errorText(sqlite3* db) { return db ? sqlite3_errmsg(db) : "sql: database is closed"; }

// Finalizes a statement on every way out.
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

}  // namespace

Result<std::unique_ptr<BridgeKeyStore>> BridgeKeyStore::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = fmt::format("unable to open database file {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return fail(msg);
  }
  std::unique_ptr<BridgeKeyStore> store(new BridgeKeyStore(db));
  sqlite3_busy_timeout(db, 5000);
  {
    std::lock_guard lock(store->mu_);
    for (const char* sql : kSchema) {
      if (Status s = store->execLocked(sql); !s) return wrap("gagal menyiapkan tabel kunci WhatsApp: ", s.error());
    }
  }
  // The file holds the device's private keys: readable by its owner only.
  std::error_code ec;
  if (path != ":memory:" && !path.empty())
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
  return store;
}

BridgeKeyStore::~BridgeKeyStore() { (void)close(); }

Status BridgeKeyStore::execLocked(const char* sql) {
  if (!db_) return fail("sql: database is closed");
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : errorText(db_);
    sqlite3_free(err);
    return fail(msg);
  }
  return ok();
}

Result<std::optional<std::string>> BridgeKeyStore::loadCreds() {
  std::lock_guard lock(mu_);
  if (!db_) return fail("sql: database is closed");
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT creds FROM wa_bridge_creds WHERE id = 1", -1, &st.s, nullptr) != SQLITE_OK)
    return fail(errorText(db_));
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) return std::optional<std::string>(columnText(st.s, 0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return fail(errorText(db_));
}

Status BridgeKeyStore::saveCreds(const std::string& creds) {
  std::lock_guard lock(mu_);
  if (!db_) return fail("sql: database is closed");
  Stmt st;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO wa_bridge_creds (id, creds, updated_at) VALUES (1, ?, strftime('%s','now')) "
                         "ON CONFLICT(id) DO UPDATE SET creds = excluded.creds, updated_at = excluded.updated_at",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return fail(errorText(db_));
  bindText(st.s, 1, creds);
  if (sqlite3_step(st.s) != SQLITE_DONE) return fail(errorText(db_));
  return ok();
}

Result<std::map<std::string, std::string>> BridgeKeyStore::getKeys(const std::string& type,
                                                                  const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  if (!db_) return fail("sql: database is closed");
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT value FROM wa_bridge_keys WHERE type = ? AND key_id = ?", -1, &st.s, nullptr) !=
      SQLITE_OK)
    return fail(errorText(db_));
  std::map<std::string, std::string> out;
  for (const auto& id : ids) {
    sqlite3_reset(st.s);
    sqlite3_clear_bindings(st.s);
    bindText(st.s, 1, type);
    bindText(st.s, 2, id);
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) {
      out[id] = columnText(st.s, 0);
    } else if (rc != SQLITE_DONE) {
      return fail(errorText(db_));
    }
  }
  return out;
}

Status BridgeKeyStore::setKeys(const std::vector<KeyWrite>& writes) {
  std::lock_guard lock(mu_);
  if (!db_) return fail("sql: database is closed");
  if (Status s = execLocked("BEGIN IMMEDIATE"); !s) return s;
  auto rollback = [&](std::string msg) -> Status {
    (void)execLocked("ROLLBACK");
    return fail(std::move(msg));
  };
  Stmt upsert, remove;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO wa_bridge_keys (type, key_id, value) VALUES (?, ?, ?) "
                         "ON CONFLICT(type, key_id) DO UPDATE SET value = excluded.value",
                         -1, &upsert.s, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM wa_bridge_keys WHERE type = ? AND key_id = ?", -1, &remove.s, nullptr) !=
          SQLITE_OK)
    return rollback(errorText(db_));
  for (const auto& w : writes) {
    sqlite3_stmt* s = w.Value ? upsert.s : remove.s;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    bindText(s, 1, w.Type);
    bindText(s, 2, w.ID);
    if (w.Value) bindText(s, 3, *w.Value);
    if (sqlite3_step(s) != SQLITE_DONE) return rollback(errorText(db_));
  }
  if (Status s = execLocked("COMMIT"); !s) return rollback(s.error().message);
  return ok();
}

Status BridgeKeyStore::clear() {
  std::lock_guard lock(mu_);
  if (!db_) return fail("sql: database is closed");
  if (Status s = execLocked("BEGIN IMMEDIATE"); !s) return s;
  for (const char* sql : {"DELETE FROM wa_bridge_creds", "DELETE FROM wa_bridge_keys"}) {
    if (Status s = execLocked(sql); !s) {
      (void)execLocked("ROLLBACK");
      return s;
    }
  }
  if (Status s = execLocked("COMMIT"); !s) {
    (void)execLocked("ROLLBACK");
    return s;
  }
  return ok();
}

Status BridgeKeyStore::close() {
  std::lock_guard lock(mu_);
  if (!db_) return ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
  db_ = nullptr;
  return ok();
}

}  // namespace velmora::wa
