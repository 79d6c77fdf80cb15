// What the admin API learns from, and asks of, the subsystems it does not link: the WhatsApp
// client, the ownership table, the chat sessions, the model gateway, the configuration reload
// and the counters of "/metrics". The app fills AdminHooks (app/admin_wiring.hpp); AdminApi hands
// each route group only the hooks it uses. An empty hook reads as "absent" (no client, nothing
// to count).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/metrics.hpp"
#include "core/result.hpp"

namespace velmora::admin {

// What the WhatsApp client reports about itself right now.
// The WhatsApp device's alert for staff (logged out, or disconnected too long), kept after it
// cleared. Times in RFC 3339; empty kind: none was raised.
struct DeviceAlert {
  std::string kind;  // "logged_out", "disconnected"
  std::string since;
  std::string raisedAt;
  bool cleared = false;
  std::string clearedAt;  // empty while not cleared
};

struct WhatsAppState {
  bool exists = false;                 // a client was created
  bool connected = false;              // live connection
  bool loggedIn = false;               // a logged-in session is stored
  std::optional<std::string> jid;      // the linked device's own address ("user:device@server")
  DeviceAlert alert;                   // the device's last alert for staff (empty kind: none)
};

struct OwnershipCounts {
  int64_t total = 0;
  int64_t bot = 0;
  int64_t human = 0;
  int64_t waitingHuman = 0;
};

struct ChatMemoryStats {
  int64_t activeSessions = 0;
  int64_t contextTurns = 0;
  std::optional<TimePoint> oldestActivity;  // unset when there is no session
  std::optional<TimePoint> newestActivity;
};

// Guests' voice notes since start, for the "voice_notes" object of the summary statistics.
struct VoiceNoteCounts {
  int64_t transcribed = 0;   // answered from their transcript
  int64_t unheard = 0;       // transcription off, failed, empty or the note too long
  int64_t audioSeconds = 0;  // seconds of audio transcribed
};

// The pacing of outgoing WhatsApp messages, for the "send_pacing" object of the WhatsApp
// statistics. The figures mean something only when enabled.
struct SendPacingFigures {
  bool enabled = false;
  int64_t queueDepth = 0;        // messages waiting for their turn now
  int64_t peakQueueDepth = 0;    // the most ever waiting at once
  Duration longestWait{0};       // the longest any message waited
  Duration currentWait{0};       // how long the oldest message still waiting has waited
  int64_t sent = 0;              // messages given their turn
  int64_t delayed = 0;           // of those, the ones that had to wait
  double ratePerSecond = 0;      // settings: the ceiling of the rate over all chats
  double jitter = 0;             // each gap is 1..1+jitter times 1/rate
  Duration chatGap{0};           // the least gap between two messages to one chat
};

// One chat-completions call with the gateway's retry policy: (url, body, model) -> raw response
// body, or the error text the retry routine reports.
using ModelCall =
    std::function<Result<std::string>(const std::string& url, const std::string& body, const std::string& model)>;

struct AdminHooks {
  // WhatsApp (CurrentWAStatus, CurrentWAQRCode, clientWA).
  std::function<WhatsAppState()> whatsappState;
  std::function<std::string()> waStatus;
  std::function<std::string()> waQrCode;
  // The phone-number pairing code on offer ("ABCD-EFGH"), empty when none.
  std::function<std::string()> waPairingCode;
  // Logs the linked device out when a client exists (errors ignored), then sets the status
  // to "DISCONNECTED" and clears the QR code.
  std::function<void()> waLogout;
  // Sends a plain text to an address in text form ("user@server").
  std::function<Status(const std::string& jid, const std::string& text)> waSendText;
  std::string waUserServer = "s.whatsapp.net";
  // The linked-identity chat ("…@lid") a guest given by phone number writes from, when known.
  std::function<std::optional<std::string>(const std::string& phone)> waLidChatFor;
  // The send pacer's figures; without the hook the WhatsApp statistics carry no "send_pacing".
  std::function<SendPacingFigures()> sendPacing;

  // Conversation ownership and chat-session figures, each taken under its owner's read lock.
  std::function<OwnershipCounts()> ownershipCounts;
  std::function<ChatMemoryStats()> chatMemoryStats;
  // Guests' voice notes; without it the summary has no "voice_notes".
  std::function<VoiceNoteCounts()> voiceNotes;

  // Re-fetches the panel's AI configuration and rebuilds the derived indexes; blocks.
  std::function<void()> reloadAiConfig;

  // "/metrics": the parts that count write their own families; then guests waiting in the offline
  // queue (an error leaves that gauge out).
  std::vector<std::function<void(MetricsText&)>> metricSources;
  std::function<Result<int64_t>()> offlineQueueDepth;

  // Whether the knowledge search answers from its in-process index (false with
  // KNOWLEDGE_SEARCH=sql and until a first index is built): the gauge
  // velmora_knowledge_index_serving and "index_serving" of the database statistics' knowledge
  // section. Without the hook both are left out.
  std::function<bool()> knowledgeIndexServing;

  // The model calls of the scraper and the analysis agent.
  ModelCall aiCall;
};

}  // namespace velmora::admin
