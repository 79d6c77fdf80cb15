/*
 * Keeps accepted guest messages in one SQLite table keyed by chat and message id, where an empty
 * done time means the message is still open. accept inserts a row, markDone stamps it, and
 * unfinished rebuilds the events of unstamped rows from their stored JSON. All calls share one
 * connection behind one mutex, and stamped rows stay for a while so that accept can still
 * recognise a repeat.
 */
#include "pipeline/intake_journal.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sqlite_file.hpp"
#include "whatsapp/bridge_protocol.hpp"

namespace velmora {

namespace {

constexpr const char* kSchema[] = {
    // Every commit reaches the disk: an accepted message must survive a power cut.
    "PRAGMA synchronous = FULL",
    "CREATE TABLE IF NOT EXISTS intake_journal ("
    " chat TEXT NOT NULL,"
    " msg_id TEXT NOT NULL,"
    " nomor_wa TEXT NOT NULL,"
    " record TEXT NOT NULL,"
    " accepted_ms INTEGER NOT NULL,"
    " done_ms INTEGER,"
    " replays INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (chat, msg_id))",
    "CREATE INDEX IF NOT EXISTS intake_journal_open ON intake_journal (done_ms, accepted_ms)",
};

// Done entries are trimmed after this many marks, keeping those of the last hour.
constexpr int kTrimEvery = 256;
// The newest done rows must outlive a trim because accept detects repeats by their key: a trim at
// 12:50 removes only rows marked before 11:50.
constexpr auto kKeepDone = std::chrono::hours(1);

}  // namespace

Result<std::unique_ptr<IntakeJournal>> IntakeJournal::open(const std::string& path, const Clock& clock) {
  // The file holds guests' texts: it is private to its owner.
  auto db = sqlite::openPrivate(path, kSchema);
  if (!db) return wrap(fmt::format("gagal membuka jurnal pesan {}: ", path), db.error());
  return std::unique_ptr<IntakeJournal>(new IntakeJournal(*db, clock));
}

IntakeJournal::~IntakeJournal() { sqlite3_close(db_); }

Result<bool> IntakeJournal::accept(const wa::MessageEvent& evt, const std::string& nomorWA) {
  // Invalid UTF-8 in a message is replaced here; the library's default would throw and the message
  // would never reach the table.
  const std::string record = wa::bridge::messageEventToRecord(evt).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  MutexLock lock(mu_);
  sqlite::Statement st(db_,
               "INSERT OR IGNORE INTO intake_journal (chat, msg_id, nomor_wa, record, accepted_ms) VALUES (?, ?, ?, ?, ?)");
  Status s = st.text(1, evt.Info.Chat.toString())
                 .text(2, evt.Info.ID)
                 .text(3, nomorWA)
                 .text(4, record)
                 .time(5, clock_.now())
                 .done();
  if (!s) return tl::unexpected(s.error());
  // An ignored duplicate changes no row, so the count is 0. It belongs to the connection, so it is
  // read while the lock is still held.
  return sqlite3_changes(db_) > 0;
}

Status IntakeJournal::markDone(const std::vector<wa::MessageEvent>& handled) {
  if (handled.empty()) return ok();
  const TimePoint now = clock_.now();
  MutexLock lock(mu_);
  // One transaction marks the whole burst or none of it, and costs one synchronous commit instead
  // of one per message.
  if (Status s = sqlite::exec(db_, "BEGIN"); !s) return s;
  for (const auto& evt : handled) {
    sqlite::Statement st(db_, "UPDATE intake_journal SET done_ms = ? WHERE chat = ? AND msg_id = ? AND done_ms IS NULL");
    if (Status s = st.time(1, now).text(2, evt.Info.Chat.toString()).text(3, evt.Info.ID).done(); !s) {
      (void)sqlite::exec(db_, "ROLLBACK");
      return s;
    }
  }
  if (Status s = sqlite::exec(db_, "COMMIT"); !s) return s;
  doneSinceTrim_ += static_cast<int>(handled.size());
  // The counter adds whole bursts, so it may pass the limit: 255 plus a burst of 3 gives 258,
  // which trims and restarts at 0. A failed trim is ignored because the marks are already
  // committed.
  if (doneSinceTrim_ >= kTrimEvery) {
    doneSinceTrim_ = 0;
    sqlite::Statement st(db_, "DELETE FROM intake_journal WHERE done_ms IS NOT NULL AND done_ms < ?");
    (void)st.time(1, now - kKeepDone).done();
  }
  return ok();
}

Result<std::vector<IntakeJournal::Entry>> IntakeJournal::unfinished() {
  MutexLock lock(mu_);
  sqlite::Statement st(db_,
               "SELECT record, nomor_wa, accepted_ms, replays FROM intake_journal WHERE done_ms IS NULL "
               "ORDER BY accepted_ms, rowid");
  std::vector<Entry> out;
  while (st.step()) {
    auto evt = wa::bridge::parseMessageEvent(nlohmann::json::parse(st.columnText(0), nullptr, false));
    if (!evt) continue;  // unreadable: nothing can be answered from it
    Entry e;
    e.evt = std::move(*evt);
    e.nomorWA = st.columnText(1);
    e.acceptedAt = st.columnTime(2);
    e.replays = static_cast<int>(st.columnInt(3));
    out.push_back(std::move(e));
  }
  // The loop ends on an error as well as on the last row; this check keeps a partial list from
  // passing as complete.
  if (Status s = st.status(); !s) return tl::unexpected(s.error());
  return out;
}

Status IntakeJournal::markReplayed(const Entry& entry) {
  MutexLock lock(mu_);
  sqlite::Statement st(db_, "UPDATE intake_journal SET replays = replays + 1 WHERE chat = ? AND msg_id = ?");
  return st.text(1, entry.evt.Info.Chat.toString()).text(2, entry.evt.Info.ID).done();
}

Result<int64_t> IntakeJournal::trim(TimePoint before) {
  MutexLock lock(mu_);
  sqlite::Statement st(db_, "DELETE FROM intake_journal WHERE done_ms IS NOT NULL AND done_ms < ?");
  if (Status s = st.time(1, before).done(); !s) return tl::unexpected(s.error());
  return static_cast<int64_t>(sqlite3_changes(db_));
}

}  // namespace velmora
