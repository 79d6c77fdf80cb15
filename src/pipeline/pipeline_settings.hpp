// Settings of the answer sources that are not part of the core start-up Config: the room-type
// table and the address of the local panel that receives the webhooks. Read once at start-up.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "pipeline/room_types.hpp"
#include "pipeline/voice_notes.hpp"

namespace velmora {

inline constexpr const char* kDefaultPanelWebhookBaseURL = "http://127.0.0.1:8000";
inline constexpr const char* kDefaultLocalStateDb = "velmora_state.db";

struct PipelineSettings {
  // ROOM_TYPES: "Display Name:keyword" pairs separated by ","; default defaultRoomTypes().
  std::vector<RoomType> roomTypes = defaultRoomTypes();
  // PANEL_WEBHOOK_BASE_URL: the local panel that receives the escalation-reminder, general
  // handoff, payment-confirmation and complaint webhooks (trailing "/" removed).
  std::string panelWebhookBaseUrl = kDefaultPanelWebhookBaseURL;
  // Overall limit of every webhook request, so a hanging panel never holds a task or a pause.
  std::chrono::milliseconds webhookTimeout{10000};
  // LOCAL_STATE_DB: the process's own SQLite file, next to the WhatsApp session file, holding
  // what must survive a crash or a panel outage (the intake journal, the webhook outbox, the
  // chats of guests queued outside working hours). Each
  // user opens its own connection and keeps its own tables. Empty (tests that build their own
  // settings): nothing is kept across a restart.
  std::string localStateDbPath;
  // INTAKE_REPLAY_MAX_AGE: accepted guest messages left unanswered by a crash are answered at
  // the next start when younger than this; older ones go to the offline queue or to staff.
  std::chrono::milliseconds intakeReplayMaxAge{std::chrono::minutes(10)};
  // WEBHOOK_RETRY_MAX_AGE: a panel webhook still not delivered this long after it was made is
  // given up (it is retried until then, across restarts too).
  std::chrono::milliseconds webhookRetryMaxAge{std::chrono::hours(24)};
  // INTAKE_BACKLOG_MAX_AGE: a guest message WhatsApp delivers late (after a reconnect or a
  // restart) is answered when younger than this; older ones are recorded and left to the
  // offline queue or to staff.
  std::chrono::milliseconds intakeBacklogMaxAge{std::chrono::minutes(30)};
  // WEBHOOK_HEAD_OF_LINE_MAX: a panel webhook failing this long no longer holds back the later
  // webhooks of its guest and kind (it is still retried until WEBHOOK_RETRY_MAX_AGE).
  std::chrono::milliseconds webhookHeadOfLineMax{std::chrono::seconds(30)};
  // PIPELINE_MERGE_BURSTS: texts a guest sends while an earlier message is being handled form
  // one turn: each goes through the rules on its own, the rest to the model once ("0": each
  // waiting message is a turn of its own).
  bool mergeBursts = true;
  // VOICE_NOTES_ENABLED (default on), VOICE_NOTE_MAX_SECONDS (default 120, 1 to 3600),
  // VOICE_NOTE_FALLBACK_TEXT (the polite text asking the guest to type; Indonesian by default).
  VoiceNoteSettings voiceNotes;
};

// Reads the settings with getEnv (call after LoadConfig has applied ".env"). An unparsable
// ROOM_TYPES keeps the default table and logs a warning through the standard logger.
PipelineSettings loadPipelineSettings(Logger& log);

}  // namespace velmora
