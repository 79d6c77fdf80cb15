/*
 * Checks how a .env file and the process environment become a typed configuration, from single
 * lines up to a whole LoadConfig call. The process environment is the state these tests share:
 * loadDotEnv writes variables into it, while the typed readers and LoadConfig take their values
 * from it. The fixture therefore clears the known keys around each test, and tests that loop over
 * .env contents must also mind what the previous row left behind. Warnings are captured in a sink
 * behind a logger on a fake clock, so both their text and their timestamps can be compared.
 */
#include "core/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/lifecycle.hpp"
#include "fake_clock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every key LoadConfig reads, so each test starts from a clean environment.
const char* const kKeys[] = {
    "GEMINI_API_KEY", "LITE_LLM_BASE_URL", "LITE_LLM_MODEL_RINGAN", "LITE_LLM_MODEL_KOMPLEKS", "LITE_LLM_MODEL_PRO",
    "LARAVEL_API_BASE_URL", "INTERNAL_API_TOKEN", "HUMAN_RESPONSE_TIMEOUT", "SESI_CHAT_EXPIRY",
    "AI_RETRY_MAX_ATTEMPTS", "AI_RETRY_INITIAL_DELAY", "AI_RETRY_MAX_DELAY", "OWNER_TTL_BOT", "OWNER_TTL_HUMAN",
    "OWNER_TTL_WAITING_HUMAN", "OWNER_CLEANUP_INTERVAL", "ADMIN_API_ENABLED", "ADMIN_API_HOST", "ADMIN_API_PORT",
    "ADMIN_API_KEY", "DASHBOARD_ENABLED", "DASHBOARD_HOST", "DASHBOARD_PORT", "ADMIN_API_BASE_URL", "COMPANY_ID",
    "DB_HOST", "DB_PORT", "DB_USERNAME", "DB_PASSWORD", "DB_DATABASE", "WA_BACKEND", "PIPELINE_PAUSES",
    "KNOWLEDGE_SEARCH", "KNOWLEDGE_INDEX_PROBE_INTERVAL", "GUEST_WORKERS", "GUEST_QUEUE_MAX", "GUEST_NEWCOMER_WINDOW",
    "export DB_HOST", "QUOTED"};

class ConfigTest : public ::testing::Test {
 protected:
  // Local time is pinned to UTC first, so no rendered time can depend on the zone of the host.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A variable inherited from the shell that runs the tests would otherwise pass for a default
    // or a file value.
    for (const char* k : kKeys) ::unsetenv(k);
    // The process id keeps test processes running at the same time out of each other's files.
    // Tests within one process reuse the path, which works because TearDown deletes it.
    dir_ = fs::temp_directory_path() / ("velmora_cfg_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Values put there by loadDotEnv outlive the test, since the environment belongs to the
    // process and not to the fixture.
    for (const char* k : kKeys) ::unsetenv(k);
    fs::remove_all(dir_);
  }
  std::string writeEnv(const std::string& content) {
    auto p = dir_ / ".env";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. Binary mode keeps "\r\n" as written, and each call
    // replaces the content of the call before.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string env(const char* k) {
    // getenv returns null for an unset variable, and building a string from null is undefined. The
    // marker also keeps "unset" distinct from "set to empty".
    const char* v = std::getenv(k);
    return v ? v : "<unset>";
  }

  testing::FakeClock clock_;
  CaptureSink sink_;
  // Must stay below sink_ and clock_: members are built in declaration order, and the logger is
  // given both.
  Logger log_{sink_, clock_};
  fs::path dir_;
};

TEST_F(ConfigTest, DotEnvLinesFollowTheSimpleFormat) {
  struct Case {
    const char* content;
    const char* key;
    const char* want;
  };
  // Only the first '=' splits a line, so "DB_HOST=a=b" gives "a=b". Outer blanks and a trailing CR
  // are dropped, but quotes, "$HOME" and a '#' after the value stay literal. "export" has no
  // special meaning and becomes part of the key, and a repeated key takes its last value.
  const Case cases[] = {
      {"DB_HOST = 10.0.0.5 \n", "DB_HOST", "10.0.0.5"},
      {"DB_PASSWORD=\"rahasia\"\n", "DB_PASSWORD", "\"rahasia\""},
      {"DB_HOST=a=b\n", "DB_HOST", "a=b"},
      {"# DB_HOST=commented\n", "DB_HOST", "<unset>"},
      {"   # DB_HOST=indented comment\n", "DB_HOST", "<unset>"},
      {"DB_HOST\n", "DB_HOST", "<unset>"},
      {"DB_HOST=x # not a comment\n", "DB_HOST", "x # not a comment"},
      {"export DB_HOST=y\n", "export DB_HOST", "y"},
      {"DB_HOST=crlf\r\n", "DB_HOST", "crlf"},
      {"DB_HOST=$HOME\n", "DB_HOST", "$HOME"},
      {"DB_HOST=last-line-without-newline", "DB_HOST", "last-line-without-newline"},
      {"DB_HOST=first\nDB_HOST=second\n", "DB_HOST", "second"},
  };
  for (const auto& c : cases) {
    // Without this, the "a=b" of the third row would still be set when the commented-out fourth
    // row expects "<unset>".
    for (const char* k : kKeys) ::unsetenv(k);
    loadDotEnv(writeEnv(c.content));
    EXPECT_EQ(env(c.key), c.want) << c.content;
  }
}

TEST_F(ConfigTest, DotEnvWinsOverTheEnvironmentAndMissingFileIsIgnored) {
  ::setenv("DB_HOST", "from-env", 1);
  loadDotEnv((dir_ / "missing.env").string());
  EXPECT_EQ(env("DB_HOST"), "from-env");
  loadDotEnv(writeEnv("DB_HOST=from-file\n"));
  EXPECT_EQ(env("DB_HOST"), "from-file");
}

TEST_F(ConfigTest, OverlongLineStopsReadingButKeepsEarlierLines) {
  // The middle line carries 70 * 1024 = 71,680 characters of value. Reading ends there instead of
  // skipping to the next line, so DB_PORT stays unset, while DB_HOST has already been applied.
  std::string content = "DB_HOST=before\nDB_USERNAME=" + std::string(70 * 1024, 'x') + "\nDB_PORT=after\n";
  loadDotEnv(writeEnv(content));
  EXPECT_EQ(env("DB_HOST"), "before");
  EXPECT_EQ(env("DB_USERNAME"), "<unset>");
  EXPECT_EQ(env("DB_PORT"), "<unset>");
}

TEST_F(ConfigTest, TypedReadersFallBackOnBadValues) {
  struct IntCase {
    const char* value;
    int64_t want;
  };
  // The whole string must be a number: " 7" and "7.5" are refused rather than cut down to 7. The
  // twenty nines exceed the int64_t maximum of about 9.2e18 and give the default, not a clamped
  // value.
  for (const auto& c : {IntCase{"7", 7}, IntCase{"+7", 7}, IntCase{"-3", -3}, IntCase{"abc", 0}, IntCase{" 7", 0},
                        IntCase{"7.5", 0}, IntCase{"", 0}, IntCase{"99999999999999999999", 0}}) {
    ::setenv("COMPANY_ID", c.value, 1);
    EXPECT_EQ(getEnvAsInt("COMPANY_ID", 0), c.want) << c.value;
  }
  struct BoolCase {
    const char* value;
    bool want;
  };
  for (const auto& c : {BoolCase{"1", true}, BoolCase{"t", true}, BoolCase{"True", true}, BoolCase{"TRUE", true},
                        BoolCase{"yes", false}, BoolCase{"on", false}, BoolCase{"0", false}, BoolCase{"F", false}}) {
    ::setenv("ADMIN_API_ENABLED", c.value, 1);
    EXPECT_EQ(getEnvAsBool("ADMIN_API_ENABLED", false), c.want) << c.value;
  }
  ::setenv("ADMIN_API_ENABLED", "nope", 1);
  // With a default of true, this tells a fallback from a value read as false, which the rows above
  // cannot do.
  EXPECT_TRUE(getEnvAsBool("ADMIN_API_ENABLED", true));
  // Lists: blanks trimmed, empty items dropped.
  EXPECT_EQ(commaSeparated(" monitor.hotel.test , ,proxy.hotel.test,"),
            (std::vector<std::string>{"monitor.hotel.test", "proxy.hotel.test"}));
  EXPECT_TRUE(commaSeparated(" , ").empty());
}

TEST_F(ConfigTest, DefaultsWhenOnlyTheKeyIsSet) {
  ::setenv("GEMINI_API_KEY", "k", 1);
  // The path names a file that does not exist, so the key comes from the environment alone.
  auto cfg = LoadConfig(log_, (dir_ / "none.env").string());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->LiteLLMBaseURL, "http://127.0.0.1:4000/v1");
  EXPECT_EQ(cfg->LiteLLMModelRingan, "gemini-2.5-flash-lite");
  EXPECT_EQ(cfg->LiteLLMModelKompleks, "gemini-2.5-flash");
  EXPECT_EQ(cfg->LiteLLMModelPro, "gemini-2.5-pro");
  EXPECT_EQ(cfg->LaravelAPIBaseURL, "http://127.0.0.1:8000");
  EXPECT_EQ(cfg->HumanResponseTimeout, 3min);
  EXPECT_EQ(cfg->SesiChatExpiry, 24h);
  EXPECT_EQ(cfg->AIRetryMaxAttempts, 4);
  EXPECT_EQ(cfg->AIRetryInitialDelay, 2s);
  EXPECT_EQ(cfg->AIRetryMaxDelay, 8s);
  EXPECT_EQ(cfg->OwnerTTLBot, 24h);
  EXPECT_EQ(cfg->OwnerTTLHuman, 8h);
  EXPECT_EQ(cfg->OwnerTTLWaitingHuman, 30min);
  EXPECT_EQ(cfg->OwnerCleanupInterval, 24h);
  EXPECT_FALSE(cfg->AdminAPIEnabled);
  EXPECT_EQ(cfg->AdminAPIHost, "127.0.0.1");
  EXPECT_EQ(cfg->AdminAPIPort, "8090");
  EXPECT_EQ(cfg->DashboardPort, "8080");
  EXPECT_TRUE(cfg->DashboardAllowedHosts.empty());
  EXPECT_EQ(cfg->AdminAPIBaseURL, "http://127.0.0.1:8090");
  EXPECT_EQ(cfg->CompanyID, 0);
  EXPECT_EQ(cfg->KnowledgeSearch, "index");
  EXPECT_EQ(cfg->KnowledgeIndexProbeInterval, 5s);
  EXPECT_EQ(cfg->DBHost, "127.0.0.1");
  EXPECT_EQ(cfg->DBPort, "3306");
  EXPECT_EQ(cfg->DBUser, "root");
  EXPECT_EQ(cfg->DBPassword, "");
  EXPECT_EQ(cfg->DBName, "hotel_management_panel");
  // Compared with the function because the number depends on the machine.
  EXPECT_EQ(cfg->GuestWorkers, defaultGuestWorkers());
  EXPECT_EQ(cfg->GuestQueueMax, 10000u);
  EXPECT_EQ(cfg->GuestNewcomerWindow, 10min);
  // An absent setting is not an invalid one, so falling back to these defaults logs no warning.
  EXPECT_TRUE(sink_.lines(LogStream::Err).empty());
}

// The guest pool's sizes and the newcomer window: values in range are taken; anything else
// keeps the default and says so on a configuration line.
TEST_F(ConfigTest, GuestPoolSettingsAndRefusedValues) {
  // Sixteen workers per hardware thread, with a floor of 64: 2 threads give 64, 8 give 128. The
  // floor also covers hardware_concurrency() returning 0 when the count is unknown.
  EXPECT_EQ(defaultGuestWorkers(), std::max<size_t>(64, 16 * std::thread::hardware_concurrency()));
  struct Case {
    const char* line;
    size_t workers;
    size_t queueMax;
    Duration window;
    const char* warning;  // the configuration line, or "" for none
  };
  const size_t dflt = defaultGuestWorkers();
  // The rows sit on both sides of the bounds: 4096 workers pass and 4097 do not, a queue of
  // 1000000 passes and 1000001 does not, and a window may run from 0s to 24h inclusive. "10" is
  // refused for its missing unit.
  const Case cases[] = {
      {"GUEST_WORKERS=4", 4, 10000, 10min, ""},
      {"GUEST_WORKERS=4096", 4096, 10000, 10min, ""},
      {"GUEST_WORKERS=0", dflt, 10000, 10min, "GUEST_WORKERS: \"0\". Menggunakan default: "},
      {"GUEST_WORKERS=4097", dflt, 10000, 10min, "GUEST_WORKERS: \"4097\""},
      {"GUEST_WORKERS=-3", dflt, 10000, 10min, "GUEST_WORKERS: \"-3\""},
      {"GUEST_WORKERS=eight", dflt, 10000, 10min, "GUEST_WORKERS: \"eight\""},
      {"GUEST_QUEUE_MAX=1", dflt, 1, 10min, ""},
      {"GUEST_QUEUE_MAX=1000000", dflt, 1000000, 10min, ""},
      {"GUEST_QUEUE_MAX=1000001", dflt, 10000, 10min, "GUEST_QUEUE_MAX: \"1000001\". Menggunakan default: 10000"},
      {"GUEST_NEWCOMER_WINDOW=0s", dflt, 10000, 0s, ""},
      {"GUEST_NEWCOMER_WINDOW=90s", dflt, 10000, 90s, ""},
      {"GUEST_NEWCOMER_WINDOW=24h", dflt, 10000, 24h, ""},
      {"GUEST_NEWCOMER_WINDOW=25h", dflt, 10000, 10min, "GUEST_NEWCOMER_WINDOW: \"25h\". Menggunakan default: 10m0s"},
      {"GUEST_NEWCOMER_WINDOW=-1m", dflt, 10000, 10min, "GUEST_NEWCOMER_WINDOW: \"-1m\""},
      {"GUEST_NEWCOMER_WINDOW=10", dflt, 10000, 10min, "GUEST_NEWCOMER_WINDOW: \"10\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    for (const char* k : kKeys) ::unsetenv(k);
    // A fresh sink per row, so that the count of exactly one line below cannot include a warning
    // from an earlier row.
    CaptureSink sink;
    Logger log(sink, clock_);
    auto cfg = LoadConfig(log, writeEnv(std::string("GEMINI_API_KEY=k\n") + c.line + "\n"));
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->GuestWorkers, c.workers);
    EXPECT_EQ(cfg->GuestQueueMax, c.queueMax);
    EXPECT_EQ(cfg->GuestNewcomerWindow, c.window);
    auto err = sink.lines(LogStream::Err);
    if (*c.warning == '\0') {
      EXPECT_TRUE(err.empty());
    } else {
      ASSERT_EQ(err.size(), 1u);
      // Searched for inside the line because a timestamp comes first. Rows may give only the start
      // of the warning, which also leaves out the machine-dependent worker default.
      EXPECT_NE(err[0].find(std::string("[WARN] Nilai tidak valid untuk ") + c.warning), std::string::npos) << err[0];
    }
  }
}

TEST_F(ConfigTest, InvalidValuesKeepDefaultsAndOnlyDurationsWarn) {
  // Three of these values are unusable, yet only the duration without a unit produces a line; the
  // bad boolean and the bad integer fall back silently. The valid 90m shows that one bad duration
  // does not affect another.
  auto path = writeEnv(
      "GEMINI_API_KEY=k\nHUMAN_RESPONSE_TIMEOUT=5\nADMIN_API_ENABLED=yes\nCOMPANY_ID=abc\nSESI_CHAT_EXPIRY=90m\n");
  auto cfg = LoadConfig(log_, path);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->HumanResponseTimeout, 3min);
  EXPECT_EQ(cfg->SesiChatExpiry, 90min);
  EXPECT_FALSE(cfg->AdminAPIEnabled);
  EXPECT_EQ(cfg->CompanyID, 0);
  auto err = sink_.lines(LogStream::Err);
  ASSERT_EQ(err.size(), 1u);
  // The timestamp prefix is 20 characters long: 10 for the date, 8 for the time and a blank after
  // each. The message proper starts at index 20.
  EXPECT_EQ(err[0].substr(20),
            "[WARN] Format durasi tidak valid untuk HUMAN_RESPONSE_TIMEOUT: time: missing unit in duration \"5\". "
            "Menggunakan default: 3m0s");
  EXPECT_EQ(err[0].substr(0, 20), "2026/01/01 00:00:00 ");
}

TEST_F(ConfigTest, KnowledgeSearchIsIndexUnlessSqlIsAsked) {
  // The match ignores case, and an unknown or empty value selects the index instead of failing the
  // load.
  const std::pair<const char*, const char*> cases[] = {
      {"sql", "sql"}, {"SQL", "sql"}, {"index", "index"}, {"fulltext", "index"}, {"", "index"}};
  for (const auto& [value, want] : cases) {
    // Keys are not cleared between rows; each row's file overrides what the previous one left in
    // the environment.
    auto cfg = LoadConfig(log_, writeEnv(std::string("GEMINI_API_KEY=k\nKNOWLEDGE_SEARCH=") + value +
                                         "\nKNOWLEDGE_INDEX_PROBE_INTERVAL=750ms\n"));
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->KnowledgeSearch, want) << value;
    EXPECT_EQ(cfg->KnowledgeIndexProbeInterval, 750ms);
  }
}

TEST_F(ConfigTest, EmptyKeyInDotEnvIsFatalEvenWhenTheEnvironmentHasOne) {
  ::setenv("GEMINI_API_KEY", "from-env", 1);
  // The empty assignment counts as a value and replaces "from-env", so the required key ends up
  // empty. LoadConfig logs the fatal line but returns an empty optional, leaving it to the caller
  // to stop.
  auto cfg = LoadConfig(log_, writeEnv("GEMINI_API_KEY=\n"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(sink_.contains("[FATAL] GEMINI_API_KEY belum di-set di .env atau environment variable.", LogStream::Err));
}

}  // namespace
}  // namespace velmora
