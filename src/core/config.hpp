// Start-up settings from the environment and an optional ".env" file in the working directory.
// Read once while the process initialises into one immutable Config; nothing re-reads the
// environment later.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/result.hpp"

namespace velmora {

struct Config {
  std::string GeminiAPIKey;
  std::string LiteLLMBaseURL;
  std::string LiteLLMModelRingan;
  std::string LiteLLMModelKompleks;
  std::string LiteLLMModelPro;
  std::string LaravelAPIBaseURL;
  std::string InternalAPIToken;
  Duration HumanResponseTimeout{};
  Duration SesiChatExpiry{};
  int64_t AIRetryMaxAttempts = 0;
  Duration AIRetryInitialDelay{};
  Duration AIRetryMaxDelay{};
  // AI_TRANSCRIBE_MODEL and AI_TRANSCRIBE_TIMEOUT: the gateway's audio transcription (guests'
  // voice notes). Empty / 0 in a Config built by hand: GatewaySettings' defaults.
  std::string AITranscribeModel;
  Duration AITranscribeTimeout{};
  Duration OwnerTTLBot{};
  Duration OwnerTTLHuman{};
  Duration OwnerTTLWaitingHuman{};
  Duration OwnerCleanupInterval{};
  bool AdminAPIEnabled = false;
  std::string AdminAPIHost;
  std::string AdminAPIPort;
  std::string AdminAPIKey;
  bool DashboardEnabled = false;
  std::string DashboardHost;
  std::string DashboardPort;
  // Host names (besides address literals and "localhost") a browser may use to reach the
  // monitoring page, e.g. the name of a reverse proxy in front of it: DASHBOARD_ALLOWED_HOSTS,
  // comma-separated. Other names are refused, which stops DNS rebinding.
  std::vector<std::string> DashboardAllowedHosts;
  std::string AdminAPIBaseURL;
  int64_t CompanyID = 0;
  // "index" (default) or "sql": how the knowledge search matches, and how often the index
  // probes the knowledge tables for changes.
  std::string KnowledgeSearch = "index";
  Duration KnowledgeIndexProbeInterval{};
  std::string DBHost;
  std::string DBPort;
  std::string DBUser;
  std::string DBPassword;
  std::string DBName;

  // Settings of this implementation beyond the panel's keys (documented in .env.example).
  std::string WABackend;            // WA_BACKEND: "whatsapp" (default) or "simulator"
  bool PipelinePauses = true;       // PIPELINE_PAUSES: false skips the fixed conversation pauses (tests, benchmarks)
  std::string MediaDir;             // MEDIA_DIR: the panel's public storage folder for media files

  // The guest pool (Lifecycle::spawnGuestWork, docs/architecture.md "Threads and locks").
  // GUEST_WORKERS: guest turns handled at once (1 to 4096; unset: defaultGuestWorkers(), 16 per
  // core, at least 64). GUEST_QUEUE_MAX: guest turns waiting for a thread (1 to 1,000,000).
  // GUEST_NEWCOMER_WINDOW: how long a sender counts as new (Go duration, 0 to 24h; 0: no
  // newcomer lane). Values out of range keep the default with a warning line. 0 in a Config
  // built by hand: the defaults.
  size_t GuestWorkers = 0;
  size_t GuestQueueMax = 0;
  Duration GuestNewcomerWindow = std::chrono::minutes(10);
};

// Default gateway and panel addresses for a local deployment.
inline constexpr const char* kDefaultLiteLLMBaseURL = "http://127.0.0.1:4000/v1";
inline constexpr const char* kDefaultLaravelAPIBaseURL = "http://127.0.0.1:8000";

// Applies a ".env" file: each "NAME=value" line sets the variable (a .env entry replaces an
// inherited value). A missing or unreadable file changes nothing. Reading stops silently at a
// line longer than 64 KiB. No quoting, export or comment syntax beyond whole "#" lines.
void loadDotEnv(const std::string& filename);

// Typed readers. An unset or empty variable yields the fallback; so does an unparsable
// integer or boolean. An unparsable duration yields the fallback and logs a warning line
// through the standard logger.
std::string getEnv(const std::string& key, const std::string& fallback);
int64_t getEnvAsInt(const std::string& key, int64_t fallback);
// The items of a comma-separated list, blanks around each trimmed, empty items left out.
std::vector<std::string> commaSeparated(std::string_view list);
bool getEnvAsBool(const std::string& key, bool fallback);
Duration getEnvAsDuration(const std::string& key, Duration fallback, Logger& log);

// Loads ".env" from the working directory, reads every key, and checks the one required key.
// A missing GEMINI_API_KEY logs the fatal line and returns an error; the caller exits 1.
Result<Config> LoadConfig(Logger& log, const std::string& dotEnvPath = ".env");

}  // namespace velmora
