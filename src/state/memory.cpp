/*
 * Holds the recent turns of each conversation in memory, seeded from the stored history when a
 * number is first looked up and cut to the newest maxContextTurns. sesiChatMutex guards the map
 * and each session's Mu guards its fields; where both are needed the map lock is taken first, and
 * reversing that could deadlock. Sessions are shared pointers, so a task can go on using one after
 * it has left the map. Appending an exchange changes memory only; storing the messages is up to
 * the caller.
 */
#include "state/memory.hpp"

#include <algorithm>

namespace velmora {

namespace {

// Drops turns from the front, so the oldest go first: two turns over the window lose the first
// two.
void trimToWindow(std::vector<TurnChat>& turns) {
  if (turns.size() > static_cast<size_t>(maxContextTurns))
    turns.erase(turns.begin(), turns.end() - maxContextTurns);
}

}  // namespace

SesiChatStore::SesiChatStore(CrmRepository& crm, const Clock& clock, Logger& log, Duration sesiChatExpiry)
    : crm_(crm), clock_(clock), log_(log), sesiChatExpiry_(sesiChatExpiry) {}

Result<std::vector<TurnChat>> SesiChatStore::loadRiwayatChatDariDB(const std::string& nomorWA) {
  return crm_.loadChatHistory(nomorWA, maxContextTurns);
}

SesiChatLookup SesiChatStore::getOrCreate(const std::string& nomorWA) {
  SesiChatLookup out;
  {
    // Exclusive for the whole lookup-or-seed: no other sender can look up or create a session
    // while the history query runs, so a number is never seeded twice.
    WriterMutexLock lock(sesiChatMutex);
    auto it = sesiChatMap.find(nomorWA);
    if (it != sesiChatMap.end()) {
      out.sesi = it->second;
    } else {
      auto sesi = std::make_shared<SesiChat>();
      auto seeded = loadRiwayatChatDariDB(nomorWA);
      {
        // Nobody else sees the new session yet; the lock is for the analysis and costs nothing.
        MutexLock sesiLock(sesi->Mu);
        // A failed load still leaves an empty session in the map, and later lookups find it
        // without trying the database again until it is removed.
        if (!seeded) {
          log_.line("[WARN] Gagal load riwayat dari DB untuk {}: {}", nomorWA, seeded.error().message);
        } else {
          sesi->Riwayat = std::move(*seeded);
          trimToWindow(sesi->Riwayat);
        }
        sesi->LastActivity = clock_.now();
        out.seededTurns = static_cast<int>(sesi->Riwayat.size());
      }
      out.created = true;
      sesiChatMap.emplace(nomorWA, sesi);
      out.sesi = std::move(sesi);
      if (out.seededTurns > 0) log_.line("[MEMORY] Loaded {} pesan dari DB untuk {}", out.seededTurns, nomorWA);
    }
  }

  // From here on found and new sessions are treated alike. The map lock is already released, so
  // waiting for a busy session does not hold up other senders.
  MutexLock sesiLock(out.sesi->Mu);
  const TimePoint now = clock_.now();
  out.sesi->LastActivity = now;
  // A pause ends lazily, at the first lookup after its expiry. The old PauseMessage stays in the
  // session but is only handed out while paused.
  if (out.sesi->IsPaused && now > out.sesi->PauseExpiry) {
    out.sesi->IsPaused = false;
    log_.line("[INFO] Bot resume otomatis (durasi jeda berakhir) untuk {}", nomorWA);
  }
  out.paused = out.sesi->IsPaused;
  if (out.paused) out.pauseMessage = out.sesi->PauseMessage;
  return out;
}

void SesiChatStore::unpauseAtGuestRequest(SesiChat& sesi, std::string_view keyword, const std::string& nomorWA) {
  {
    MutexLock lock(sesi.Mu);
    sesi.IsPaused = false;
    sesi.PauseExpiry = TimePoint{};
    sesi.PauseMessage.clear();
  }
  log_.line("[INFO] Bot di-unpause atas permintaan tamu via keyword '{}' (nomor: {})", keyword, nomorWA);
}

void SesiChatStore::appendExchange(SesiChat& sesi, const std::string& userText, const std::string& modelText,
                                   bool touchActivity) {
  appendExchange(sesi, std::span<const std::string>(&userText, 1), modelText, touchActivity);
}

void SesiChatStore::appendExchange(SesiChat& sesi, std::span<const std::string> userTexts,
                                   const std::string& modelText, bool touchActivity) {
  MutexLock lock(sesi.Mu);
  // The whole exchange goes in under one lock, so a snapshot cannot catch a question without its
  // answer. Trimming once at the end lets the list exceed the window only while the lock is held.
  for (const std::string& text : userTexts) sesi.Riwayat.push_back(TurnChat{kRoleUser, text});
  sesi.Riwayat.push_back(TurnChat{kRoleModel, modelText});
  trimToWindow(sesi.Riwayat);
  if (touchActivity) sesi.LastActivity = clock_.now();
}

void SesiChatStore::replaceWithExchange(SesiChat& sesi, const std::string& userText, const std::string& modelText) {
  MutexLock lock(sesi.Mu);
  sesi.Riwayat = {TurnChat{kRoleUser, userText}, TurnChat{kRoleModel, modelText}};
}

bool SesiChatStore::pause(const std::string& nomorWA, int64_t minutes, const std::string& message) {
  WriterMutexLock lock(sesiChatMutex);
  auto it = sesiChatMap.find(nomorWA);
  // Only a session in memory can be paused; false tells the caller that nothing was recorded.
  if (it == sesiChatMap.end()) return false;
  SesiChat& sesi = *it->second;
  MutexLock sesiLock(sesi.Mu);
  sesi.IsPaused = true;
  // A panel value of centuries would overflow the nanosecond time point; a century is forever here.
  constexpr int64_t kMaxMinutes = int64_t{100} * 365 * 24 * 60;
  // The limit works out at 52,560,000 minutes. A negative value puts the expiry in the past, so
  // the next getOrCreate lifts the pause straight away.
  sesi.PauseExpiry = clock_.now() + std::chrono::minutes(std::clamp(minutes, -kMaxMinutes, kMaxMinutes));
  sesi.PauseMessage = message;
  return true;
}

bool SesiChatStore::touch(const std::string& nomorWA) {
  std::shared_ptr<SesiChat> sesi;
  {
    // Shared access is enough because the map itself does not change; the write to LastActivity is
    // covered by the session's own lock.
    ReaderMutexLock lock(sesiChatMutex);
    auto it = sesiChatMap.find(nomorWA);
    if (it == sesiChatMap.end()) return false;
    sesi = it->second;
  }
  MutexLock sesiLock(sesi->Mu);
  sesi->LastActivity = clock_.now();
  return true;
}

// Only the map's reference goes. A task still holding the session writes to a detached copy, while
// the next getOrCreate seeds a new one from the database.
bool SesiChatStore::remove(const std::string& nomorWA) {
  WriterMutexLock lock(sesiChatMutex);
  return sesiChatMap.erase(nomorWA) > 0;
}

std::optional<std::vector<TurnChat>> SesiChatStore::snapshot(const std::string& nomorWA) const {
  ReaderMutexLock lock(sesiChatMutex);
  auto it = sesiChatMap.find(nomorWA);
  if (it == sesiChatMap.end()) return std::nullopt;
  return snapshot(*it->second);
}

std::vector<TurnChat> SesiChatStore::snapshot(const SesiChat& sesi) {
  MutexLock lock(sesi.Mu);
  return sesi.Riwayat;
}

SesiChatStats SesiChatStore::stats() const {
  SesiChatStats out;
  out.expiry = sesiChatExpiry_;
  ReaderMutexLock lock(sesiChatMutex);
  for (const auto& [nomor, sesi] : sesiChatMap) {
    MutexLock sesiLock(sesi->Mu);
    ++out.sessions;
    out.totalTurns += static_cast<int>(sesi->Riwayat.size());
    if (!out.oldestActivity || sesi->LastActivity < *out.oldestActivity) out.oldestActivity = sesi->LastActivity;
    if (!out.newestActivity || sesi->LastActivity > *out.newestActivity) out.newestActivity = sesi->LastActivity;
  }
  return out;
}

int SesiChatStore::cleanupSesiChatMembers() {
  int removed = 0;
  {
    WriterMutexLock lock(sesiChatMutex);
    const TimePoint now = clock_.now();
    for (auto it = sesiChatMap.begin(); it != sesiChatMap.end();) {
      bool keep;
      {
        MutexLock sesiLock(it->second->Mu);
        // An empty session goes whatever its age; one with turns stays up to and including the
        // expiry.
        keep = !it->second->Riwayat.empty() && now - it->second->LastActivity <= sesiChatExpiry_;
      }
      if (keep) {
        ++it;
      } else {
        // erase returns the next element; advancing the erased iterator would be undefined.
        it = sesiChatMap.erase(it);
        ++removed;
      }
    }
  }
  if (removed > 0) log_.line("[CLEANUP] {} sesi chat dihapus (idle/kosong).", removed);
  return removed;
}

}  // namespace velmora
