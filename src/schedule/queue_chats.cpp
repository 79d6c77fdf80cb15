/*
 * Keeps one row per guest number in a SQLite table, with the latest chat address and when it was
 * written. A write replaces the guest's row and then deletes expired ones; a read looks up by
 * number. Both hold the mutex around the single connection, which the store's destructor closes.
 */
#include "schedule/queue_chats.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/sqlite_file.hpp"

namespace velmora {

namespace {

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS offline_queue_chats ("
    " nomor_wa TEXT PRIMARY KEY,"
    " chat TEXT NOT NULL,"
    " updated_ms INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS offline_queue_chats_updated ON offline_queue_chats (updated_ms)",
};

}  // namespace

Result<std::unique_ptr<QueueChatStore>> QueueChatStore::open(const std::string& path, const Clock& clock) {
  auto db = sqlite::openPrivate(path, kSchema);
  if (!db) return wrap(fmt::format("gagal membuka chat antrian offline {}: ", path), db.error());
  // The constructor is private, so std::make_unique cannot be used here.
  return std::unique_ptr<QueueChatStore>(new QueueChatStore(*db, clock));
}

QueueChatStore::~QueueChatStore() {
  MutexLock lock(mu_);
  sqlite3_close(db_);
}

Status QueueChatStore::remember(const std::string& nomorWA, const std::string& chat) {
  const TimePoint now = clock_.now();
  MutexLock lock(mu_);
  sqlite::Statement put(db_,
                        "INSERT INTO offline_queue_chats (nomor_wa, chat, updated_ms) VALUES (?, ?, ?) "
                        "ON CONFLICT (nomor_wa) DO UPDATE SET chat = excluded.chat, updated_ms = excluded.updated_ms");
  if (Status s = put.text(1, nomorWA).text(2, chat).time(3, now).done(); !s) return s;
  sqlite::Statement prune(db_, "DELETE FROM offline_queue_chats WHERE updated_ms < ?");
  // An error from this step is returned even though the new chat has already been written.
  return prune.time(1, now - kSimpanChatAntrian).done();
}

Result<std::optional<std::string>> QueueChatStore::chatFor(const std::string& nomorWA) {
  MutexLock lock(mu_);
  sqlite::Statement get(db_, "SELECT chat FROM offline_queue_chats WHERE nomor_wa = ?");
  get.text(1, nomorWA);
  if (get.step()) return std::optional<std::string>(get.columnText(0));
  // A false step() means either no row or a failure, and the status tells them apart.
  if (Status s = get.status(); !s) return tl::unexpected(s.error());
  return std::optional<std::string>();
}

}  // namespace velmora
