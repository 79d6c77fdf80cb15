// Conversation ownership: per sender number, who may answer the guest right now -- the bot
// ("BOT"), or the hotel's staff ("HUMAN"; "WAITING_HUMAN" once the guest wrote again and the
// staff response clock runs). Moves conversations between the states on the events the
// message pipeline reports, gives them back to the bot after time-outs, persists staff
// ownership in handover_sessions, and sends the hand-over notice and the closing text.
//
// Thread-safe. ownerMutex (readers-writer) guards the map and every field of every entry:
// shared for reads, exclusive for every change. No database write or WhatsApp send happens
// while it is held (the startup restore fills the map under it, after its query). Lock order:
// ownerMutex, then the session map lock, then a session's lock; nothing here takes ownerMutex
// while holding a session lock. Background releases of a hand-over row are counted in
// Lifecycle::activeWorkers so shutdown waits for them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/ai_config.hpp"
#include "core/clock.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "state/crm_repository.hpp"
#include "state/handover_store.hpp"
#include "state/memory.hpp"

namespace velmora {

inline constexpr const char* kStateBot = "BOT";
inline constexpr const char* kStateHuman = "HUMAN";
inline constexpr const char* kStateWaitingHuman = "WAITING_HUMAN";

// Prefix of the WhatsApp click-to-chat link put before each department number.
inline constexpr const char* kClickToChatPrefix = "https://wa.me/";

// Staff expiry when the panel's timeout_handover is 0 or was never fetched.
inline constexpr Duration kDefaultHandoverTimeout = std::chrono::hours(1);

struct ConversationOwner {
  std::string State = kStateBot;   // "BOT", "HUMAN" or "WAITING_HUMAN"
  TimePoint LastHumanReply{};      // when staff last took or confirmed ownership
  TimePoint LastCustomerMessage{}; // when the guest last wrote while the bot was online
  TimePoint LastTouched{};         // last update lookup or change; expiry is measured from it
  TimePoint WaitingSince{};        // set on HUMAN -> WAITING_HUMAN; never cleared
};

struct OwnershipSettings {
  Duration humanResponseTimeout = std::chrono::minutes(3);     // HUMAN_RESPONSE_TIMEOUT
  Duration ttlOwnerBot = std::chrono::hours(24);               // OWNER_TTL_BOT
  Duration ttlOwnerHuman = std::chrono::hours(8);              // OWNER_TTL_HUMAN (statistics only)
  Duration ttlOwnerWaitingHuman = std::chrono::minutes(30);    // OWNER_TTL_WAITING_HUMAN (statistics only)
};

// The two outside routines a change of owner needs, wired by main.
struct OwnershipMessaging {
  // Sends a text to a chat address (the reply sender; its failures are logged by it).
  std::function<void(const std::string& chatJID, const std::string& text)> sendReplyJID;
  // A department's phone number from the panel's hotel identity ("reservasi", "sales", "fo",
  // "resto"); empty text when absent.
  std::function<std::string(const std::string& key)> getContact;
};

// Entries per state, for the statistics and the startup count.
struct OwnerCounts {
  int bot = 0;
  int human = 0;
  int waitingHuman = 0;
  int total() const { return bot + human + waitingHuman; }
};

class OwnershipTable {
 public:
  // aiConfig: the published panel configuration; its Whatsapp.TimeoutHandover (seconds) is read
  // afresh at every sweep.
  OwnershipTable(const Clock& clock, Logger& log, Lifecycle& lifecycle, HandoverStore& handover,
                 SesiChatStore& sessions, CrmRepository& crm, const AiConfigStore& aiConfig,
                 OwnershipSettings settings, OwnershipMessaging messaging);

  // The entry's state, or "BOT" when there is none. Creates and changes nothing.
  std::string getOwnerState(const std::string& nomorWA) const;

  // A guest message while the bot is online. True when the bot may answer it. HUMAN becomes
  // WAITING_HUMAN (silent); WAITING_HUMAN stays silent until humanResponseTimeout has passed
  // since the first unanswered message, then returns to BOT (the bot answers this message and
  // the hand-over row is released on a counted background task).
  bool handleCustomerTurn(const std::string& nomorWA);

  // Staff wrote in the guest's chat from the hotel's account: HUMAN in memory only (no table
  // write); touches the guest's chat session when there is one.
  void handleGuestServiceMessage(const std::string& nomorWA);

  // The AI answer flow asked for staff: HUMAN, persisted; then the hand-over notice with the
  // department contacts is sent to chatJID and recorded in the history as "model".
  void aktifkanHandoverOwner(const std::string& nomorWA, const std::string& chatJID);

  // "!handover" or a complaint: HUMAN, persisted; sends nothing.
  void forceOwnerHuman(const std::string& nomorWA);

  // "!selesai": BOT; then, in order, the row is released, the chat session forgotten, the
  // stored history deleted and the closing text sent to chatJID. Each failure is logged and the
  // next step still runs.
  void forceOwnerBot(const std::string& nomorWA, const std::string& chatJID);

  // The guest asked for the menu: an existing HUMAN or WAITING_HUMAN entry returns to BOT and
  // its row is released on a counted background task. An absent entry stays absent, a BOT
  // entry unchanged. teksNormal is the normalised message text for the log line. Returns
  // whether the conversation changed owner.
  bool kembalikanKeBotViaMenu(const std::string& nomorWA, const std::string& teksNormal);

  // The expiry sweep: HUMAN and WAITING_HUMAN entries idle longer than timeout_handover (1 hour
  // when 0 or unset) return to BOT and their rows are released after the lock; BOT entries idle
  // longer than ttlOwnerBot are removed.
  void applyConversationOwnerTTL();

  // Startup restore: every number with an active row becomes a fresh HUMAN entry (replacing
  // any entry it had). Returns the query's error; the map is then unchanged.
  Status loadHandoverDariDB();

  // Counting under the shared lock.
  OwnerCounts countByState() const;
  int countHumanOwners() const { return countByState().human; }

  // A copy of the entry, for the statistics and tests; none when absent.
  std::optional<ConversationOwner> findOwner(const std::string& nomorWA) const;

  const OwnershipSettings& settings() const { return settings_; }

 private:
  // Caller holds ownerMutex exclusively. The existing or a new BOT entry; LastTouched := now.
  ConversationOwner& getOrCreateOwnerLocked(const std::string& nomorWA, TimePoint now) REQUIRES(ownerMutex);
  // Releases the number's hand-over row on a task counted in activeWorkers.
  void resetHandoverInBackground(const std::string& nomorWA);
  std::string handoverNotice() const;

  const Clock& clock_;
  Logger& log_;
  Lifecycle& lifecycle_;
  HandoverStore& handover_;
  SesiChatStore& sessions_;
  CrmRepository& crm_;
  const AiConfigStore& aiConfig_;
  const OwnershipSettings settings_;
  const OwnershipMessaging messaging_;

  mutable SharedMutex ownerMutex;
  // Every field of every entry is guarded too.
  std::unordered_map<std::string, ConversationOwner> conversationOwners GUARDED_BY(ownerMutex);
};

}  // namespace velmora
