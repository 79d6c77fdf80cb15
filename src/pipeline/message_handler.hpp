// The message pipeline's entry: everything that happens to one inbound WhatsApp message.
// Staff messages typed on the hotel's own account act on ownership (commands, macros, staff
// replies); guest messages pass the filters, the per-sender in-flight slot, the working-hours
// gate, text and media extraction, the menu words, the ownership gate, session, pause and
// profile handling; then the answer cascade (form confirmation, intent rules, handoff rules,
// welcome menu, bot triggers, greeting templates) and, when none answered, the model; finally
// complaint escalation or delivery with the profile updates.
//
// Thread-safe: handleMessage runs on one task per message; processingMutex (held only for the
// look-up and update of processingMap) keeps one message per sender in flight. A guest message
// that arrives while an earlier one of the same sender is in flight is not dropped: it waits in
// the sender's queue and the task in flight handles it next, in arrival order.
#pragma once

#include <functional>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ai/ai.hpp"
#include "ai/retry.hpp"
#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "pipeline/intake_journal.hpp"
#include "pipeline/intent_rules.hpp"
#include "pipeline/pipeline_metrics.hpp"
#include "pipeline/response_text.hpp"
#include "pipeline/room_types.hpp"
#include "pipeline/templates.hpp"
#include "pipeline/webhooks.hpp"
#include "schedule/offline_gate.hpp"
#include "state/crm_repository.hpp"
#include "state/memory.hpp"
#include "state/ownership.hpp"
#include "whatsapp/client.hpp"
#include "whatsapp/message.hpp"
#include "whatsapp/reply.hpp"

namespace velmora {

// Fixed texts of the pipeline the guest or staff see.
inline constexpr const char* kFormatSelesai = "[BOT] Format: !selesai <nomor_wa> — contoh: !selesai 6281234567890";
inline constexpr const char* kFormatHandover =
    "[BOT] Format: !handover <nomor_wa> — contoh: !handover 6281234567890";
inline constexpr const char* kDefaultPauseReminder =
    "Pesan Anda telah kami teruskan ke staf kami. Mohon ditunggu ya kak, staf kami akan segera menghubungi "
    "Anda.\n\nKetik *0* jika ingin kembali ke menu utama bot.";
inline constexpr const char* kDefaultIntentPauseMessage =
    "Pesan Anda telah kami teruskan ke staf kami. Mohon ditunggu ya kak, staf kami akan segera menghubungi Anda.";
inline constexpr const char* kDefaultHandoffPauseMessage =
    "Mohon ditunggu ya kak, Admin/CS kami akan segera merespon pesan Anda.";
extern const char* const kTeksKonfirmasiReservasi;
extern const char* const kTeksTerimaKasihPembayaran;
extern const char* const kInstruksiKomplain;

// Everything the pipeline works with; all references outlive the pipeline.
struct MessagePipelineDeps {
  Logger& log;
  Clock& clock;
  Lifecycle& lifecycle;
  Database* db;                 // settings reads (complaint pause); null: defaults
  wa::Client& client;           // typing indicators, direct sends, media downloads
  wa::ReplySender& replies;     // replies with media markers
  OwnershipTable& ownership;
  SesiChatStore& sessions;
  CrmRepository& crm;
  OfflineGate* offlineGate;     // working hours; null: always online
  PanelRules& rules;
  BotTriggerLookup& botTriggers;
  GreetingTemplates& templates;
  PanelWebhooks& webhooks;
  AiAnswerer& ai;
  IntakeJournal* journal = nullptr;  // accepted guest messages kept across a crash; null: none
};

struct MessagePipelineOptions {
  int64_t companyId = 0;                 // COMPANY_ID
  GatewaySettings models;                // the three model names (tier choice)
  std::string incomingMediaDir;          // where guests' images and documents are written
  std::vector<RoomType> roomTypes = defaultRoomTypes();
  ReplyPlaceholders placeholders;        // booking link and contacts for rule texts
  // Texts that arrive while the same guest's message is handled are answered together, once.
  bool mergeBursts = true;
  // Unanswered journal entries younger than this are answered again at start; older ones go to
  // the offline queue (hotel closed) or are logged for staff (hotel open).
  Duration journalReplayMaxAge = std::chrono::minutes(10);
  // Runs the learning step of "!selesai" for a guest number and returns when it is done.
  std::function<void(const std::string& nomorWA)> prosesPembelajaranCS;
};

// The outcome of the answer cascade, handed to the model dispatch and delivery.
struct CascadeResult {
  std::string reply;
  AnswerStep step = AnswerStep::Intent;  // the source of reply, when there is one
  std::string hint;
  bool complaint = false;
};

class MessagePipeline {
 public:
  MessagePipeline(MessagePipelineDeps deps, MessagePipelineOptions options);

  // handleMessage: the single entry, run once per inbound message on its own task.
  void handleMessage(const wa::MessageEvent& evt);
  // The same in two steps, for a caller that sees messages in arrival order on one thread:
  // admit runs the filters, records the message in the journal and queues it behind the
  // guest's message in flight, quickly and in that order; what is left to do (empty when
  // nothing is) then runs on a task of its own. A guest's messages are thus handled in the
  // order they arrived, which tasks racing each other would not guarantee.
  std::function<void()> admit(const wa::MessageEvent& evt);

  // Start-up, before WhatsApp connects: takes the unanswered messages of the intake journal.
  // Young ones hold their guest's in-flight slot from now on, so the guest's new messages wait
  // behind them; old ones are queued for the opening or logged for staff. Returns how many wait.
  size_t reserveJournalReplay();
  // After WhatsApp connected: answers the reserved messages, each guest on a counted task.
  void startJournalReplay();

  // Whether a guest number is being handled right now (tests, statistics).
  bool inFlight(const std::string& nomorWA) const;

  // Messages received, answers by step and their latency (PipelineMetrics::writeMetrics).
  void writeMetrics(MetricsText& out) const { metrics_.writeMetrics(out); }

 private:
  struct GuestTurn;  // the context of one accepted guest message

  void handleStaffMessage(const wa::MessageEvent& evt);
  // The number that keys the guest of a message (the phone number whenever it is known); a
  // guest known only by linked identity is logged once.
  std::string guestNumber(const wa::MessageInfo& info);
  // One turn of a guest: one message, or a burst of texts answered together. Messages that
  // arrive outside working hours are queued one by one.
  void handleGuestBurst(std::vector<wa::MessageEvent> burst, const std::string& nomorWA);
  // parts: the texts of a burst merged into evt's text (empty for a single message).
  void handleGuestMessage(const wa::MessageEvent& evt, const std::string& nomorWA, std::vector<std::string> parts);
  // True when the caller now holds the sender's in-flight slot; otherwise the message was put
  // in the sender's waiting queue (or, when that is full, refused).
  bool takeInFlightOrWait(const wa::MessageEvent& evt, const std::string& nomorWA);
  // The sender's next turn: the next waiting message, with the texts waiting right behind it
  // when bursts are merged; empty when none waits, in which case the slot is released.
  std::vector<wa::MessageEvent> nextTurnOrRelease(const std::string& nomorWA);
  // Records the guest's text of the turn in the stored history, one row per message.
  void recordGuestTexts(const GuestTurn& turn);
  // Handles turn after turn of a guest whose slot the caller holds, until none waits.
  void runGuestTurns(std::vector<wa::MessageEvent> turn, const std::string& nomorWA);
  // An accepted message too old to answer after a restart: to the offline queue or to staff.
  void handOverStaleMessage(const wa::MessageEvent& evt, const std::string& nomorWA);
  // Text, media URL path and media type of a guest message; writes received media to disk.
  void extractTextAndMedia(const wa::MessageEvent& evt, std::string& text, std::string& mediaUrl,
                           std::string& mediaType);
  CascadeResult runCascade(GuestTurn& turn);
  void dispatchAndDeliver(GuestTurn& turn, CascadeResult result);
  void appendAndRecord(GuestTurn& turn, const std::string& reply, bool resetSession);
  int64_t complaintPauseMinutes();
  std::string tierLabel(const std::string& model) const;

  MessagePipelineDeps d_;
  const MessagePipelineOptions options_;
  PipelineMetrics metrics_;

  mutable Mutex processingMutex;
  std::unordered_map<std::string, bool> processingMap GUARDED_BY(processingMutex);
  std::unordered_map<std::string, std::deque<wa::MessageEvent>> waitingMessages GUARDED_BY(processingMutex);
  std::unordered_set<std::string> hiddenNumbersWarned GUARDED_BY(processingMutex);
  // Reserved by reserveJournalReplay.
  std::vector<std::string> replayGuests GUARDED_BY(processingMutex);
};

// Linked identities remembered as already reported without a phone number; the set starts
// again when full (a repeated warning is harmless, unbounded memory is not).
inline constexpr size_t kMaxHiddenNumbersWarned = 4096;

// Messages one sender may have waiting behind the one in flight; more are refused (a flood).
inline constexpr size_t kMaxWaitingPerSender = 20;

// The navigation words that ask for the main menu (compared with the trimmed, lower-cased text).
bool isMenuRequest(std::string_view normalisedText);

// Whether a waiting message may be answered together with the texts around it: plain text that
// is not a command, a menu word or a menu number, and carries no media.
bool isMergeableText(const wa::MessageEvent& evt);

// The burst as one message: the last message's details with the texts joined by a line feed.
wa::MessageEvent mergeBurst(const std::vector<wa::MessageEvent>& burst);

// The blank-separated words of a text.
std::vector<std::string> splitFields(std::string_view text);

}  // namespace velmora
