#include "pipeline/pipeline_settings.hpp"

#include "core/config.hpp"

namespace velmora {

PipelineSettings loadPipelineSettings(Logger& log) {
  PipelineSettings settings;
  const std::string rooms = getEnv("ROOM_TYPES", "");
  if (!rooms.empty()) {
    auto parsed = parseRoomTypes(rooms);
    if (parsed) {
      settings.roomTypes = std::move(*parsed);
    } else {
      log.stdlog("[WARN] ROOM_TYPES tidak valid ({}), memakai daftar tipe kamar bawaan", parsed.error().message);
    }
  }
  std::string base = getEnv("PANEL_WEBHOOK_BASE_URL", kDefaultPanelWebhookBaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  settings.panelWebhookBaseUrl = base.empty() ? kDefaultPanelWebhookBaseURL : base;
  return settings;
}

}  // namespace velmora
