// The message pipeline's entry: everything that happens to one inbound WhatsApp message.
// Messages the hotel types on its own account are staff actions (commands, macros, staff
// replies), kept in order per chat. Guests' messages pass the filters and the intake
// (guest_intake.hpp: arrival order, bursts, the journal); then each text passes the
// working-hours gate, text and media extraction, the menu words, the ownership gate, session,
// pause and profile handling, and the rule steps of the answer cascade (answer_cascade.hpp) on
// its own; the texts of a turn that no rule answered are put to the model together, once
// (reply_completion.hpp).
//
// Thread-safe: admit runs on the client's event thread in arrival order, the work it returns on
// a task of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ai/ai.hpp"
#include "ai/retry.hpp"
#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "core/serial_lanes.hpp"
#include "pipeline/answer_cascade.hpp"
#include "pipeline/backlog_window.hpp"
#include "pipeline/guest_intake.hpp"
#include "pipeline/guest_turn.hpp"
#include "pipeline/intake_journal.hpp"
#include "pipeline/intent_rules.hpp"
#include "pipeline/pipeline_metrics.hpp"
#include "pipeline/reply_completion.hpp"
#include "pipeline/response_text.hpp"
#include "pipeline/room_types.hpp"
#include "pipeline/templates.hpp"
#include "pipeline/voice_notes.hpp"
#include "pipeline/webhooks.hpp"
#include "schedule/offline_gate.hpp"
#include "state/crm_repository.hpp"
#include "state/memory.hpp"
#include "state/ownership.hpp"
#include "whatsapp/client.hpp"
#include "whatsapp/read_receipts.hpp"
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
  IntakeJournal* journal = nullptr;    // accepted guest messages kept across a crash; null: none
  BacklogWindow* backlog = nullptr;    // which late-delivered messages are still answered; null: the process start decides
  Transcriber* transcriber = nullptr;  // guests' voice notes to text; null: voice notes are not transcribed
  wa::ReadReceipts* readReceipts = nullptr;  // guests' messages marked read once answered; null: none
};

struct MessagePipelineOptions {
  int64_t companyId = 0;                 // COMPANY_ID
  GatewaySettings models;                // the three model names (tier choice)
  std::string incomingMediaDir;          // where guests' images and documents are written
  std::vector<RoomType> roomTypes = defaultRoomTypes();
  ReplyPlaceholders placeholders;        // booking link and contacts for rule texts
  // Texts that arrive while the same guest's message is handled form one turn: each passes the
  // rule steps on its own, and those no rule answers are put to the model together, once.
  bool mergeBursts = true;
  // Unanswered journal entries younger than this are answered again at start; older ones go to
  // the offline queue (hotel closed) or are logged for staff (hotel open).
  Duration journalReplayMaxAge = std::chrono::minutes(10);
  // INTAKE_BACKLOG_MAX_AGE: a journal entry whose message was written longer ago than this is
  // not answered at start either; it is handed on like a late delivery.
  Duration backlogMaxAge = std::chrono::minutes(30);
  // Guests' voice notes: on or off, their longest length, the polite text when one cannot be heard.
  VoiceNoteSettings voiceNotes;
  // Runs the learning step of "!selesai" for a guest number and returns when it is done.
  std::function<void(const std::string& nomorWA)> prosesPembelajaranCS;
};

class MessagePipeline {
 public:
  MessagePipeline(MessagePipelineDeps deps, MessagePipelineOptions options);

  // handleMessage: the single entry, run once per inbound message on its own task.
  void handleMessage(const wa::MessageEvent& evt);
  // The same in two steps, for a caller that sees messages in arrival order on one thread:
  // admit runs the filters, records a guest's message in the journal and queues it behind the
  // guest's message in flight (a staff message behind the chat's earlier staff messages),
  // quickly and in that order; what is left to do (empty when nothing is) then runs on a task
  // of its own.
  std::function<void()> admit(const wa::MessageEvent& evt);

  // Start-up, before WhatsApp connects: takes the unanswered messages of the intake journal.
  size_t reserveJournalReplay();
  // After WhatsApp connected: answers the reserved messages, each guest on a counted task.
  void startJournalReplay();

  // Whether a guest number is being handled right now (tests, statistics).
  bool inFlight(const std::string& nomorWA) const { return intake_.inFlight(nomorWA); }

  // Messages received, answers by step and their latency (PipelineMetrics::writeMetrics).
  // Voice notes by outcome and the seconds transcribed (VoiceNotes::writeMetrics).
  void writeMetrics(MetricsText& out) const {
    metrics_.writeMetrics(out);
    voiceNotes_.writeMetrics(out);
  }
  // The voice-note figures of the monitoring statistics.
  VoiceNoteFigures voiceNoteFigures() const { return voiceNotes_.figures(); }

 private:
  // stale: stamped before the assistant last stopped being connected (a backlog).
  void handleStaffMessage(const wa::MessageEvent& evt, bool stale);
  // The number that keys the guest of a message (the phone number whenever it is known); a
  // guest known only by linked identity is logged once.
  std::string guestNumber(const wa::MessageInfo& info);
  // One turn of a guest: each message through the gates and the rule steps, then one model
  // turn for the texts no rule answered. Each message is handed to `settle` once it is settled.
  void handleGuestTurn(const std::vector<wa::MessageEvent>& messages, const std::string& nomorWA,
                       const GuestIntake::Settle& settle);
  // What the gates in front of the cascade made of one message.
  struct PreparedTurn {
    // None when the message ends here (no text, staff own the chat, the pause reminder).
    std::optional<GuestTurn> turn;
    // When it ends here: whether it is settled (false: the pause reminder could not be sent).
    bool settled = true;
  };
  // The gates in front of the cascade for one message.
  // spoken: the guest's words when the message was a voice note (its transcript and kept audio).
  PreparedTurn prepareGuestTurn(const wa::MessageEvent& evt, const std::string& nomorWA,
                                const GuestRow* spoken = nullptr);
  // A voice note that could not be heard: kept in the history, and the guest asked once (per
  // kVoiceNoteFallbackInterval) to type instead while the bot owns the chat. True when settled.
  bool answerUnheardVoiceNote(const wa::MessageEvent& evt, const std::string& nomorWA, const HeardVoiceNote& heard);
  // A message too late to answer now: to the offline queue or, recorded, to staff.
  // Shutdown has begun: writes a guest's message to the journal, unfinished, so the next start
  // answers it; without a journal it is dropped with the shutdown line.
  void keepForNextStart(const wa::MessageEvent& evt, const std::string& nomorWA);
  void handOverStaleMessage(const wa::MessageEvent& evt, const std::string& nomorWA);
  // Stores a guest's message as a history row, with its media when it has some (making the
  // guest's row first when needed).
  void recordGuestRow(const std::string& nomorWA, const std::string& text, const std::string& mediaUrl,
                      const std::string& mediaType);
  // Text, media URL path and media type of a guest message; writes received media to disk.
  void extractTextAndMedia(const wa::MessageEvent& evt, std::string& text, std::string& mediaUrl,
                           std::string& mediaType);

  MessagePipelineDeps d_;
  const MessagePipelineOptions options_;
  PipelineMetrics metrics_;
  AnswerCascade cascade_;
  ReplyCompletion completion_;
  VoiceNotes voiceNotes_;
  GuestIntake intake_;
  SerialLanes staffLanes_;

  Mutex warnedMutex_;
  std::unordered_set<std::string> hiddenNumbersWarned_ GUARDED_BY(warnedMutex_);
};

// Linked identities remembered as already reported without a phone number; the set starts
// again when full (a repeated warning is harmless, unbounded memory is not).
inline constexpr size_t kMaxHiddenNumbersWarned = 4096;

// The navigation words that ask for the main menu (compared with the trimmed, lower-cased text).
bool isMenuRequest(std::string_view normalisedText);

// The blank-separated words of a text.
std::vector<std::string> splitFields(std::string_view text);

}  // namespace velmora
