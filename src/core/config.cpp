/*
 * Builds the process configuration from environment variables, after copying a dotenv file into
 * the environment. LoadConfig runs loadDotEnv first, then reads each setting through typed getters
 * that treat an unset and an empty variable alike and return the fallback. Plain integers and
 * booleans that cannot be read fall back silently, while durations and range-checked counts also
 * log a warning. The only setting whose absence makes loading fail is the model API key. The
 * environment is the shared state, so loading belongs before threads that read it are started, as
 * setenv is not synchronised with getenv.
 */
#include "core/config.hpp"

#include <cstdlib>
#include <fstream>

#include "core/lifecycle.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"

namespace velmora {

namespace {
constexpr size_t kMaxDotEnvLine = 64 * 1024;

using namespace std::chrono_literals;

void warnInvalid(Logger& log, const std::string& key, std::string_view raw, const std::string& fallback) {
  log.stdlog("[WARN] Nilai tidak valid untuk {}: {}. Menggunakan default: {}", key, quoteGo(raw), fallback);
}

// A whole number within [min, max]; unset or empty: the fallback; anything else: the fallback
// and a warning line.
size_t getEnvAsCountIn(const std::string& key, size_t fallback, int64_t min, int64_t max, Logger& log) {
  // The raw text is kept for the warning, which quotes what was set. Callers must pass a min of at
  // least 0, since the result is cast to size_t, and a max below INT64_MAX, since max + 1 is
  // computed.
  const char* raw = std::getenv(key.c_str());
  if (raw == nullptr || *raw == '\0') return fallback;
  // Two readings with different fallbacks tell an unreadable value from one that reads as either.
  const int64_t v = getEnvAsInt(key, min - 1);
  // With the range 1 to 4096, "abc" reads as 0 and then 4097, so the readings differ; "0" and
  // "5000" read the same twice and fail the range test instead.
  if (v != getEnvAsInt(key, max + 1) || v < min || v > max) {
    warnInvalid(log, key, raw, std::to_string(fallback));
    return fallback;
  }
  return static_cast<size_t>(v);
}

// A Go duration within [0, max]; unset or empty: the fallback; anything else: the fallback and a
// warning line.
Duration getEnvAsDurationIn(const std::string& key, Duration fallback, Duration max, Logger& log) {
  const char* raw = std::getenv(key.c_str());
  if (raw == nullptr || *raw == '\0') return fallback;
  auto d = parseDuration(raw);
  // Both ends are allowed: zero and exactly max pass.
  if (!d || *d < Duration::zero() || *d > max) {
    warnInvalid(log, key, raw, formatDuration(fallback));
    return fallback;
  }
  return *d;
}
}  // namespace

// Variables set here replace ones already in the environment, and a name that appears twice keeps
// its last value. A file that cannot be opened is skipped without a message, leaving the
// environment as it was.
void loadDotEnv(const std::string& filename) {
  std::ifstream in(filename, std::ios::binary);
  if (!in) return;
  std::string line;
  while (true) {
    line.clear();
    // Read one line by hand so an over-long line can stop the reading without buffering it all.
    bool gotAny = false;
    bool tooLong = false;
    char c;
    while (in.get(c)) {
      // Set before the line feed test so that a blank line still counts as read; it stays false
      // only when no character is left, which ends the loop.
      gotAny = true;
      if (c == '\n') break;
      if (line.size() >= kMaxDotEnvLine - 1) {  // the line plus its line feed must fit in 64 KiB
        tooLong = true;
        break;
      }
      line.push_back(c);
    }
    // An over-long line ends the reading for good, but the variables set from earlier lines stay.
    if (tooLong || !gotAny) return;
    std::string_view trimmed = trimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') {
      if (in.eof()) return;
      continue;
    }
    // Only the first '=' splits, so "A=b=c" gives A the value "b=c". Quotes and a '#' inside the
    // value are kept as they are, and a line without '=' is ignored.
    size_t eq = trimmed.find('=');
    if (eq != std::string_view::npos) {
      std::string name(trimSpace(trimmed.substr(0, eq)));
      std::string value(trimSpace(trimmed.substr(eq + 1)));
      if (!name.empty()) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // A last line without a line feed reaches the end of the file while being read, so it is
    // applied before this return.
    if (in.eof()) return;
  }
}

std::string getEnv(const std::string& key, const std::string& fallback) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

std::vector<std::string> commaSeparated(std::string_view list) {
  std::vector<std::string> out;
  // " a, ,b," gives "a" and "b": the blank item is dropped, and the trailing comma leaves an empty
  // rest that ends the loop.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = trimSpace(list.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Accepts an optional sign followed by decimal digits only; blanks, a lone sign or a unit suffix
// give the fallback without a log line.
int64_t getEnvAsInt(const std::string& key, int64_t fallback) {
  const char* raw = std::getenv(key.c_str());
  if (raw == nullptr || *raw == '\0') return fallback;
  std::string_view s(raw);
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fallback;
  // Accumulate as a negative number so INT64_MIN parses; overflow yields the fallback.
  int64_t acc = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    int d = c - '0';
    // Tests before multiplying, so acc never overflows. Division truncates toward zero, which
    // makes the limit exact: at acc = -922337203685477580 the digit 8 still fits and gives
    // INT64_MIN, while 9 moves the limit to -922337203685477579 and is refused.
    if (acc < (INT64_MIN + d) / 10) return fallback;
    acc = acc * 10 - d;
  }
  if (neg) return acc;
  // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is out of
  // range and negating it would overflow.
  if (acc == INT64_MIN) return fallback;
  return -acc;
}

bool getEnvAsBool(const std::string& key, bool fallback) {
  const char* raw = std::getenv(key.c_str());
  if (raw == nullptr || *raw == '\0') return fallback;
  std::string_view s(raw);
  // Only these exact spellings count; "yes", "on" or "tRUE" give the fallback.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fallback;
}

// Applies no range of its own, unlike getEnvAsDurationIn: any duration that parses is returned.
Duration getEnvAsDuration(const std::string& key, Duration fallback, Logger& log) {
  const char* raw = std::getenv(key.c_str());
  if (raw == nullptr || *raw == '\0') return fallback;
  auto d = parseDuration(raw);
  if (!d) {
    log.stdlog("[WARN] Format durasi tidak valid untuk {}: {}. Menggunakan default: {}", key, d.error().message,
               formatDuration(fallback));
    return fallback;
  }
  return *d;
}

Result<Config> LoadConfig(Logger& log, const std::string& dotEnvPath) {
  // Must come before the reads below, which see the file's values only through the environment.
  loadDotEnv(dotEnvPath);
  Config c;
  c.GeminiAPIKey = getEnv("GEMINI_API_KEY", "");
  c.LiteLLMBaseURL = getEnv("LITE_LLM_BASE_URL", kDefaultLiteLLMBaseURL);
  c.LiteLLMModelRingan = getEnv("LITE_LLM_MODEL_RINGAN", "gemini-2.5-flash-lite");
  c.LiteLLMModelKompleks = getEnv("LITE_LLM_MODEL_KOMPLEKS", "gemini-2.5-flash");
  c.LiteLLMModelPro = getEnv("LITE_LLM_MODEL_PRO", "gemini-2.5-pro");
  c.LaravelAPIBaseURL = getEnv("LARAVEL_API_BASE_URL", kDefaultLaravelAPIBaseURL);
  c.InternalAPIToken = getEnv("INTERNAL_API_TOKEN", "");
  c.HumanResponseTimeout = getEnvAsDuration("HUMAN_RESPONSE_TIMEOUT", 3min, log);
  c.SesiChatExpiry = getEnvAsDuration("SESI_CHAT_EXPIRY", 24h, log);
  c.AIRetryMaxAttempts = getEnvAsInt("AI_RETRY_MAX_ATTEMPTS", 4);
  c.AIRetryInitialDelay = getEnvAsDuration("AI_RETRY_INITIAL_DELAY", 2s, log);
  c.AIRetryMaxDelay = getEnvAsDuration("AI_RETRY_MAX_DELAY", 8s, log);
  c.AITranscribeModel = getEnv("AI_TRANSCRIBE_MODEL", "gemini-2.5-flash-lite");
  c.AITranscribeTimeout = getEnvAsDuration("AI_TRANSCRIBE_TIMEOUT", 30s, log);
  c.OwnerTTLBot = getEnvAsDuration("OWNER_TTL_BOT", 24h, log);
  c.OwnerTTLHuman = getEnvAsDuration("OWNER_TTL_HUMAN", 8h, log);
  c.OwnerTTLWaitingHuman = getEnvAsDuration("OWNER_TTL_WAITING_HUMAN", 30min, log);
  c.OwnerCleanupInterval = getEnvAsDuration("OWNER_CLEANUP_INTERVAL", 24h, log);
  c.AdminAPIEnabled = getEnvAsBool("ADMIN_API_ENABLED", false);
  c.AdminAPIHost = getEnv("ADMIN_API_HOST", "127.0.0.1");
  c.AdminAPIPort = getEnv("ADMIN_API_PORT", "8090");
  c.AdminAPIKey = getEnv("ADMIN_API_KEY", "");
  c.DashboardEnabled = getEnvAsBool("DASHBOARD_ENABLED", false);
  c.DashboardHost = getEnv("DASHBOARD_HOST", "127.0.0.1");
  c.DashboardPort = getEnv("DASHBOARD_PORT", "8080");
  c.DashboardAllowedHosts = commaSeparated(getEnv("DASHBOARD_ALLOWED_HOSTS", ""));
  c.AdminAPIBaseURL = getEnv("ADMIN_API_BASE_URL", "http://127.0.0.1:8090");
  c.CompanyID = getEnvAsInt("COMPANY_ID", 0);
  // "sql" in any case selects the statements; anything else keeps the default, as other
  // invalid values do.
  c.KnowledgeSearch = asciiLower(getEnv("KNOWLEDGE_SEARCH", "index")) == "sql" ? "sql" : "index";
  c.KnowledgeIndexProbeInterval = getEnvAsDuration("KNOWLEDGE_INDEX_PROBE_INTERVAL", 5s, log);
  c.DBHost = getEnv("DB_HOST", "127.0.0.1");
  c.DBPort = getEnv("DB_PORT", "3306");
  c.DBUser = getEnv("DB_USERNAME", "root");
  c.DBPassword = getEnv("DB_PASSWORD", "");
  c.DBName = getEnv("DB_DATABASE", "hotel_management_panel");
  c.WABackend = getEnv("WA_BACKEND", "whatsapp");
  c.PipelinePauses = getEnvAsBool("PIPELINE_PAUSES", true);
  c.MediaDir = getEnv("MEDIA_DIR", "storage/app/public");
  c.GuestWorkers = getEnvAsCountIn("GUEST_WORKERS", defaultGuestWorkers(), 1, 4096, log);
  c.GuestQueueMax = getEnvAsCountIn("GUEST_QUEUE_MAX", kDefaultGuestQueueMax, 1, 1000000, log);
  // The member's own initial value serves as the fallback, so that default is kept in Config
  // alone.
  c.GuestNewcomerWindow = getEnvAsDurationIn("GUEST_NEWCOMER_WINDOW", c.GuestNewcomerWindow, 24h, log);
  // Checked last, so warnings about other settings are already logged when a missing key ends the
  // loading.
  if (c.GeminiAPIKey.empty()) {
    log.stdlog("[FATAL] GEMINI_API_KEY belum di-set di .env atau environment variable.");
    return fail("GEMINI_API_KEY belum di-set");
  }
  return c;
}

}  // namespace velmora
