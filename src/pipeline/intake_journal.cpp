#include "pipeline/intake_journal.hpp"

#include <sqlite3.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "whatsapp/bridge_protocol.hpp"

namespace velmora {

namespace {

constexpr const char* kSchema[] = {
    "PRAGMA journal_mode = WAL",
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
constexpr auto kKeepDone = std::chrono::hours(1);

int64_t millis(TimePoint t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// A prepared statement, finalized on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& text(int index, const std::string& value) {
    sqlite3_bind_text(s_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& integer(int index, int64_t value) {
    sqlite3_bind_int64(s_, index, value);
    return *this;
  }
  // One step: true while a row is available; an error ends in `failure`.
  bool step() {
    if (rc_ != SQLITE_OK) return false;
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) rc_ = rc;
    return false;
  }
  Status done() {
    while (step()) {
    }
    return status();
  }
  Status status() const {
    if (rc_ == SQLITE_OK) return ok();
    return fail(fmt::format("intake journal: {}", sqlite3_errmsg(db_)));
  }
  std::string columnText(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  int64_t columnInt(int col) const { return sqlite3_column_int64(s_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

}  // namespace

Result<std::unique_ptr<IntakeJournal>> IntakeJournal::open(const std::string& path, const Clock& clock) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = fmt::format("gagal membuka jurnal pesan {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return fail(msg);
  }
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<IntakeJournal> journal(new IntakeJournal(db, clock));
  {
    std::lock_guard lock(journal->mu_);
    for (const char* sql : kSchema)
      if (Status s = journal->exec(sql); !s) return wrap("gagal menyiapkan jurnal pesan: ", s.error());
  }
  // Guests' texts: readable by the owner only.
  std::error_code ec;
  if (path != ":memory:")
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
  return journal;
}

IntakeJournal::~IntakeJournal() { sqlite3_close(db_); }

Status IntakeJournal::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return ok();
  std::string msg = err ? err : sqlite3_errmsg(db_);
  sqlite3_free(err);
  return fail(msg);
}

Status IntakeJournal::accept(const wa::MessageEvent& evt, const std::string& nomorWA) {
  const std::string record = wa::bridge::messageEventToRecord(evt).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(mu_);
  Statement st(db_,
               "INSERT OR IGNORE INTO intake_journal (chat, msg_id, nomor_wa, record, accepted_ms) VALUES (?, ?, ?, ?, ?)");
  return st.text(1, evt.Info.Chat.toString()).text(2, evt.Info.ID).text(3, nomorWA).text(4, record).integer(5, millis(clock_.now())).done();
}

Status IntakeJournal::markDone(const std::vector<wa::MessageEvent>& handled) {
  if (handled.empty()) return ok();
  const int64_t now = millis(clock_.now());
  std::lock_guard lock(mu_);
  if (Status s = exec("BEGIN"); !s) return s;
  for (const auto& evt : handled) {
    Statement st(db_, "UPDATE intake_journal SET done_ms = ? WHERE chat = ? AND msg_id = ? AND done_ms IS NULL");
    if (Status s = st.integer(1, now).text(2, evt.Info.Chat.toString()).text(3, evt.Info.ID).done(); !s) {
      (void)exec("ROLLBACK");
      return s;
    }
  }
  if (Status s = exec("COMMIT"); !s) return s;
  doneSinceTrim_ += static_cast<int>(handled.size());
  if (doneSinceTrim_ >= kTrimEvery) {
    doneSinceTrim_ = 0;
    Statement st(db_, "DELETE FROM intake_journal WHERE done_ms IS NOT NULL AND done_ms < ?");
    (void)st.integer(1, now - std::chrono::duration_cast<std::chrono::milliseconds>(kKeepDone).count()).done();
  }
  return ok();
}

Result<std::vector<IntakeJournal::Entry>> IntakeJournal::unfinished() {
  std::lock_guard lock(mu_);
  Statement st(db_,
               "SELECT record, nomor_wa, accepted_ms, replays FROM intake_journal WHERE done_ms IS NULL "
               "ORDER BY accepted_ms, rowid");
  std::vector<Entry> out;
  while (st.step()) {
    auto evt = wa::bridge::parseMessageEvent(nlohmann::json::parse(st.columnText(0), nullptr, false));
    if (!evt) continue;  // unreadable: nothing can be answered from it
    Entry e;
    e.evt = std::move(*evt);
    e.nomorWA = st.columnText(1);
    e.acceptedAt = TimePoint(std::chrono::milliseconds(st.columnInt(2)));
    e.replays = static_cast<int>(st.columnInt(3));
    out.push_back(std::move(e));
  }
  if (Status s = st.status(); !s) return tl::unexpected(s.error());
  return out;
}

Status IntakeJournal::markReplayed(const Entry& entry) {
  std::lock_guard lock(mu_);
  Statement st(db_, "UPDATE intake_journal SET replays = replays + 1 WHERE chat = ? AND msg_id = ?");
  return st.text(1, entry.evt.Info.Chat.toString()).text(2, entry.evt.Info.ID).done();
}

Result<int64_t> IntakeJournal::trim(TimePoint before) {
  std::lock_guard lock(mu_);
  Statement st(db_, "DELETE FROM intake_journal WHERE done_ms IS NOT NULL AND done_ms < ?");
  if (Status s = st.integer(1, millis(before)).done(); !s) return tl::unexpected(s.error());
  return static_cast<int64_t>(sqlite3_changes(db_));
}

}  // namespace velmora
