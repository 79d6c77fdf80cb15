/*
 * Builds the pipeline settings from environment variables on top of the defaults that
 * PipelineSettings gives its fields. Each value is read and checked by itself, so a bad one leaves
 * its own default in place and does not stop the loading. Several getEnv-style calls receive the
 * field's current value as their default, which keeps those defaults in the struct alone.
 */
#include "pipeline/pipeline_settings.hpp"

#include "core/config.hpp"
#include "core/text.hpp"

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
  settings.localStateDbPath = getEnv("LOCAL_STATE_DB", kDefaultLocalStateDb);
  const Duration replayAge = getEnvAsDuration("INTAKE_REPLAY_MAX_AGE", settings.intakeReplayMaxAge, log);
  // A zero or negative age is ignored and the default of 10 minutes stays.
  if (replayAge > Duration::zero())
    settings.intakeReplayMaxAge = std::chrono::duration_cast<std::chrono::milliseconds>(replayAge);
  const Duration backlogAge = getEnvAsDuration("INTAKE_BACKLOG_MAX_AGE", settings.intakeBacklogMaxAge, log);
  if (backlogAge > Duration::zero())
    settings.intakeBacklogMaxAge = std::chrono::duration_cast<std::chrono::milliseconds>(backlogAge);
  const Duration retryAge = getEnvAsDuration("WEBHOOK_RETRY_MAX_AGE", settings.webhookRetryMaxAge, log);
  if (retryAge > Duration::zero())
    settings.webhookRetryMaxAge = std::chrono::duration_cast<std::chrono::milliseconds>(retryAge);
  const Duration headOfLine = getEnvAsDuration("WEBHOOK_HEAD_OF_LINE_MAX", settings.webhookHeadOfLineMax, log);
  // Zero is accepted here, unlike for the three ages above; only a negative value keeps the
  // default.
  if (headOfLine >= Duration::zero())
    settings.webhookHeadOfLineMax = std::chrono::duration_cast<std::chrono::milliseconds>(headOfLine);
  // Only "0", with or without surrounding spaces, turns merging off; "false" or "off" leaves it
  // on.
  settings.mergeBursts = trimSpace(getEnv("PIPELINE_MERGE_BURSTS", "1")) != "0";
  settings.voiceNotes.enabled = getEnvAsBool("VOICE_NOTES_ENABLED", true);
  const int64_t maxSeconds = getEnvAsInt("VOICE_NOTE_MAX_SECONDS", settings.voiceNotes.maxSeconds);
  // The range is checked on the 64-bit value before narrowing, so a negative number cannot wrap
  // into a huge limit. Both 0 and 3601 keep the default and log the text as it was set.
  if (maxSeconds >= 1 && maxSeconds <= 3600)
    settings.voiceNotes.maxSeconds = static_cast<uint32_t>(maxSeconds);
  else
    log.stdlog("[WARN] Nilai tidak valid untuk VOICE_NOTE_MAX_SECONDS: \"{}\". Menggunakan default: {}",
               getEnv("VOICE_NOTE_MAX_SECONDS", ""), settings.voiceNotes.maxSeconds);
  // Text of only spaces counts as unset, so the guest is never sent a blank message from this
  // setting.
  const std::string fallback(trimSpace(getEnv("VOICE_NOTE_FALLBACK_TEXT", "")));
  if (!fallback.empty()) settings.voiceNotes.fallbackText = fallback;
  return settings;
}

}  // namespace velmora
