// Settings of the answer sources that are not part of the core start-up Config: the room-type
// table and the address of the local panel that receives the webhooks. Read once at start-up.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "pipeline/room_types.hpp"

namespace velmora {

inline constexpr const char* kDefaultPanelWebhookBaseURL = "http://127.0.0.1:8000";

struct PipelineSettings {
  // ROOM_TYPES: "Display Name:keyword" pairs separated by ","; default defaultRoomTypes().
  std::vector<RoomType> roomTypes = defaultRoomTypes();
  // PANEL_WEBHOOK_BASE_URL: the local panel that receives the escalation-reminder, general
  // handoff, payment-confirmation and complaint webhooks (trailing "/" removed).
  std::string panelWebhookBaseUrl = kDefaultPanelWebhookBaseURL;
  // Overall limit of every webhook request, so a hanging panel never holds a task or a pause.
  std::chrono::milliseconds webhookTimeout{10000};
};

// Reads the settings with getEnv (call after LoadConfig has applied ".env"). An unparsable
// ROOM_TYPES keeps the default table and logs a warning through the standard logger.
PipelineSettings loadPipelineSettings(Logger& log);

}  // namespace velmora
