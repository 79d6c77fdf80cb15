// Chat session memory: per guest, the last few turns of the conversation (the context the AI
// answer flow sends to the model) and the guest's pause state. Sessions are seeded from the
// stored chat history when a guest first writes after a start or after the session was
// dropped, trimmed to maxContextTurns, and removed by the periodic cleanup when idle or empty.
//
// Locking: sesiChatMutex (readers-writer) guards the membership of sesiChatMap; each session's
// own Mu guards its fields. Order: the ownership lock (when held), then sesiChatMutex, then a
// session's Mu. Sessions are shared records: a task may keep using a session that a cleanup
// removed meanwhile; its changes are then lost, which is harmless because the next message
// seeds a new session from the stored history.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "state/crm_repository.hpp"
#include "state/turn_chat.hpp"

namespace velmora {

// Turns kept per session: five guest-bot exchanges.
inline constexpr int maxContextTurns = 10;

struct SesiChat {
  mutable Mutex Mu;
  // Oldest first, at most maxContextTurns after an append.
  std::vector<TurnChat> Riwayat GUARDED_BY(Mu);
  // Last guest or staff activity (drives idle expiry).
  TimePoint LastActivity GUARDED_BY(Mu){};
  bool IsPaused GUARDED_BY(Mu) = false;
  TimePoint PauseExpiry GUARDED_BY(Mu){};  // when the pause ends by itself
  // Empty or blank: the pipeline's default reminder.
  std::string PauseMessage GUARDED_BY(Mu);
};

// What get-or-create hands the message intake: the session and its pause state after the
// pause check (a pause whose expiry has passed is already lifted).
struct SesiChatLookup {
  std::shared_ptr<SesiChat> sesi;
  bool paused = false;        // still paused: send the reminder or resume on request
  std::string pauseMessage;   // the session's reminder when paused
  int seededTurns = 0;        // turns loaded from the stored history when the session was created
  bool created = false;       // the session did not exist before this call
};

// Figures for the monitoring statistics.
struct SesiChatStats {
  int sessions = 0;
  int totalTurns = 0;
  int maxContextTurns = velmora::maxContextTurns;
  Duration expiry{};                   // sesiChatExpiry
  std::optional<TimePoint> oldestActivity;  // none when there are no sessions
  std::optional<TimePoint> newestActivity;
};

// The process-wide session map. Thread-safe; see the locking notes above.
class SesiChatStore {
 public:
  // sesiChatExpiry: idle limit of a session (SESI_CHAT_EXPIRY, 24 hours by default).
  SesiChatStore(CrmRepository& crm, const Clock& clock, Logger& log, Duration sesiChatExpiry);

  // The guest's last maxContextTurns stored messages, oldest first, with their stored roles.
  // Passes the history store's error on unchanged (kErrNoRows for a guest without a row).
  Result<std::vector<TurnChat>> loadRiwayatChatDariDB(const std::string& nomorWA);

  // Operation 1, get or create: a missing session is seeded from the stored history while the
  // map lock is held (a load failure logs a warning and starts with no turns). Then, under the
  // session's lock, LastActivity := now and the pause check runs (an expired pause is lifted
  // with its "[INFO] Bot resume otomatis" line).
  SesiChatLookup getOrCreate(const std::string& nomorWA);

  // Operation 5, second half: the guest asked to resume while paused. Clears the pause, its
  // expiry and reminder, and logs the keyword that did it.
  void unpauseAtGuestRequest(SesiChat& sesi, std::string_view keyword, const std::string& nomorWA);

  // Operation 2: appends ("user", userText) then ("model", modelText) and keeps the last
  // maxContextTurns. touchActivity also sets LastActivity := now in the same critical section
  // (the AI answer flow does).
  void appendExchange(SesiChat& sesi, const std::string& userText, const std::string& modelText,
                      bool touchActivity = false);
  // The same for an answer to several guest texts at once (a burst): one ("user", text) turn
  // for each, in order, then ("model", modelText).
  void appendExchange(SesiChat& sesi, std::span<const std::string> userTexts, const std::string& modelText,
                      bool touchActivity = false);

  // Operation 3: the context becomes exactly ("user", userText), ("model", modelText).
  void replaceWithExchange(SesiChat& sesi, const std::string& userText, const std::string& modelText);

  // Operation 4: pauses the bot for the guest for `minutes` with reminder `message`. A guest
  // without a session is not paused; returns whether a session was paused.
  bool pause(const std::string& nomorWA, int64_t minutes, const std::string& message);

  // Operation 6: LastActivity := now when the guest has a session; returns whether it had one.
  bool touch(const std::string& nomorWA);

  // Operation 7: forgets the guest's session; returns whether there was one.
  bool remove(const std::string& nomorWA);

  // Operation 8: a copy of the turns, readable without locks; none when there is no session.
  std::optional<std::vector<TurnChat>> snapshot(const std::string& nomorWA) const;
  static std::vector<TurnChat> snapshot(const SesiChat& sesi);

  // Operation 9: figures for the statistics (map lock shared, then each session's lock).
  SesiChatStats stats() const;

  // One cleanup pass: drops every session idle for longer than sesiChatExpiry and every
  // session with no turns (paused or not). Returns how many were dropped and logs the count
  // when above 0.
  int cleanupSesiChatMembers();

  Duration sesiChatExpiry() const { return sesiChatExpiry_; }

 private:
  CrmRepository& crm_;
  const Clock& clock_;
  Logger& log_;
  const Duration sesiChatExpiry_;

  mutable SharedMutex sesiChatMutex;  // guards the membership of sesiChatMap, not the sessions
  std::unordered_map<std::string, std::shared_ptr<SesiChat>> sesiChatMap GUARDED_BY(sesiChatMutex);
};

}  // namespace velmora
