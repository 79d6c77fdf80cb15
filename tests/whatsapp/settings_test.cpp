// The channel's own settings from the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/logger.hpp"
#include "core/text.hpp"
#include "fake_clock.hpp"
#include "whatsapp/bridge_settings.hpp"
#include "whatsapp/settings.hpp"
#include "whatsapp/whatsapp.hpp"

namespace velmora::wa {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* k : {"WA_MEDIA_DIR", "WA_MEDIA_MAX_BYTES", "WA_SIM_HOST", "WA_SIM_PORT", "WA_SIM_OWN_NUMBER", "WA_SIM_PAIRING",
                          "WA_PAIRING_PHONE", "WA_NUMBER_LOCK"})
      unsetenv(k);
  }
};

TEST_F(SettingsTest, DefaultsFollowTheCoreConfiguration) {
  Config cfg;
  cfg.WABackend = "simulator";
  cfg.MediaDir = "/srv/panel/storage/app/public/";
  cfg.LaravelAPIBaseURL = "http://127.0.0.1:8000";
  cfg.CompanyID = 3;
  cfg.GuestNewcomerWindow = std::chrono::minutes(3);
  auto s = loadWhatsAppSettings(cfg);
  EXPECT_EQ(s.NewcomerWindow, std::chrono::minutes(3));
  EXPECT_EQ(WhatsAppSettings{}.NewcomerWindow, std::chrono::minutes(10));
  EXPECT_EQ(s.Backend, "simulator");
  EXPECT_TRUE(s.NumberLock);  // one process per number unless switched off
  EXPECT_FALSE(WhatsAppSettings{}.NumberLock);
  EXPECT_EQ(s.MediaDir, "/srv/panel/storage/app/public/wa_media");
  EXPECT_EQ(s.MediaFallbackDirs,
            (std::vector<std::string>{"storage/app/public/wa_media", "../dozizud-levelmora/storage/app/public/wa_media"}));
  EXPECT_EQ(s.MediaMaxBytes, 64ull << 20);
  EXPECT_EQ(s.PanelBaseURL, "http://127.0.0.1:8000");
  EXPECT_EQ(s.CompanyID, 3);
  EXPECT_EQ(s.SimHost, "127.0.0.1");
  EXPECT_EQ(s.SimPort, 8091);
  EXPECT_EQ(s.SimOwnNumber, "6281100000000");
  EXPECT_FALSE(s.SimPairing);
}

TEST_F(SettingsTest, EnvironmentOverridesAndBadValuesFallBack) {
  setenv("WA_MEDIA_DIR", "/tmp/wa", 1);
  setenv("WA_MEDIA_MAX_BYTES", "1048576", 1);
  setenv("WA_SIM_PORT", "0", 1);
  setenv("WA_SIM_OWN_NUMBER", "6281999", 1);
  setenv("WA_SIM_PAIRING", "1", 1);
  setenv("WA_NUMBER_LOCK", "false", 1);
  auto s = loadWhatsAppSettings(Config{});
  EXPECT_FALSE(s.NumberLock);
  EXPECT_EQ(s.MediaDir, "/tmp/wa");
  EXPECT_EQ(s.MediaMaxBytes, 1048576u);
  EXPECT_EQ(s.SimPort, 0);
  EXPECT_EQ(s.SimOwnNumber, "6281999");
  EXPECT_TRUE(s.SimPairing);
  EXPECT_EQ(s.Backend, "whatsapp");

  setenv("WA_MEDIA_MAX_BYTES", "-5", 1);
  setenv("WA_SIM_PORT", "70000", 1);
  s = loadWhatsAppSettings(Config{});
  EXPECT_EQ(s.MediaMaxBytes, 64ull << 20);
  EXPECT_EQ(s.SimPort, 8091);
  EXPECT_EQ(s.MediaDir, "/tmp/wa");
}

// WA_PAIRING_PHONE is the number the pairing code is asked for: WhatsApp takes it as an
// international number in digits. A national form, a "+", spaces or letters would ask for a code
// for another number (or none), so they stop start-up with the expected form named.
TEST_F(SettingsTest, PairingPhoneIsAnInternationalNumberInDigits) {
  setenv("WA_PAIRING_PHONE", " 6281234567890 ", 1);
  EXPECT_EQ(loadWhatsAppSettings(Config{}).PairingPhone, "6281234567890");

  struct Case {
    const char* phone;
    bool valid;
  };
  const Case cases[] = {
      {"", true},               {"6281234567890", true}, {"12025550123", true},  {"62812345", true},
      {"628123456789012", true}, {"081234567890", false}, {"+6281234567890", false},
      {"62 812 3456 7890", false}, {"62-812-3456-7890", false}, {"6281234x", false},
      {"6281234", false},       {"6281234567890123", false}, {"６２８１２３４５６７８", false},
  };
  velmora::testing::FakeClock clock;
  CaptureSink sink;
  Logger log(sink, clock);
  for (const auto& c : cases) {
    auto checked = checkPairingPhone(c.phone);
    EXPECT_EQ(static_cast<bool>(checked), c.valid) << c.phone;
    WhatsAppSettings s;
    s.Backend = "simulator";
    s.PairingPhone = c.phone;
    auto backend = selectBackend(s, clock, log);
    EXPECT_EQ(static_cast<bool>(backend), c.valid) << c.phone;
    if (!c.valid && !checked) {
      EXPECT_TRUE(startsWith(checked.error().message, std::string("WA_PAIRING_PHONE tidak valid: \"") + c.phone + "\""))
          << checked.error().message;
      EXPECT_NE(checked.error().message.find("contoh 6281234567890"), std::string::npos);
    }
  }
}

// WA_BRIDGE_VERSION: exactly three whole numbers; anything else keeps the library's own version
// with a warning (a typo must not send a nonsense version to WhatsApp).
TEST(BridgeSettingsTest, WebVersionIsThreeNumbersOrTheLibrarysOwn) {
  struct Case {
    const char* text;
    std::optional<std::array<uint32_t, 3>> want;
  };
  const Case cases[] = {
      {"2.3000.1023456789", std::array<uint32_t, 3>{2, 3000, 1023456789}},
      {"2.3000.0", std::array<uint32_t, 3>{2, 3000, 0}},
      {"2.3000", std::nullopt},
      {"2.3000.1.4", std::nullopt},
      {"2..1", std::nullopt},
      {"2.3000.x", std::nullopt},
      {"2.3000.-1", std::nullopt},
      {" 2.3000.1", std::nullopt},
      {"2.3000.99999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWebVersion(c.text), c.want) << c.text;

  testing::FakeClock clock;
  CaptureSink sink;
  Logger log(sink, clock);
  setenv("WA_BRIDGE_VERSION", "2.3000.x", 1);
  EXPECT_FALSE(loadBridgeSettings(log).WebVersion);
  EXPECT_TRUE(sink.contains("WA_BRIDGE_VERSION tidak valid"));
  setenv("WA_BRIDGE_VERSION", "2.3000.1023456789", 1);
  EXPECT_EQ(loadBridgeSettings(log).WebVersion, (std::array<uint32_t, 3>{2, 3000, 1023456789}));
  unsetenv("WA_BRIDGE_VERSION");
}

// WA_MEDIA_HOSTS: host names and addresses with an optional port, lower-cased; anything else
// (a URL, a path, a stray dot) is left out with a warning, and nothing valid keeps the default.
TEST(BridgeSettingsTest, MediaHostsAreHostNamesOrTheWhatsAppDefault) {
  struct Case {
    const char* text;
    std::vector<std::string> want;  // what loadBridgeSettings ends with
    bool warned;
  };
  const std::vector<std::string> whatsapp{"mmg.whatsapp.net", "cdn.whatsapp.net"};
  const Case cases[] = {
      {nullptr, whatsapp, false},
      {"127.0.0.1:44321", {"127.0.0.1:44321"}, false},
      {" MMG.WhatsApp.net , cdn.whatsapp.net,,", whatsapp, false},
      {"https://mmg.whatsapp.net, media.example.org", {"media.example.org"}, true},
      {".whatsapp.net", whatsapp, true},
      {"host:1:2,a/b", whatsapp, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    testing::FakeClock clock;
    CaptureSink sink;
    Logger log(sink, clock);
    if (c.text) setenv("WA_MEDIA_HOSTS", c.text, 1);
    BridgeSettings s = loadBridgeSettings(log);
    unsetenv("WA_MEDIA_HOSTS");
    EXPECT_EQ(s.MediaHosts, c.want);
    EXPECT_EQ(sink.contains("[WARN] WA_MEDIA_HOSTS"), c.warned);
  }
}

// WA_BRIDGE_BACKOFF_MIN / _MAX: the reconnect back-off's bounds; a maximum below the minimum is
// raised to it with a warning, an unreadable value keeps the default.
TEST(BridgeSettingsTest, ReconnectBackoffBounds) {
  struct Case {
    const char* min;
    const char* max;
    std::chrono::milliseconds wantMin, wantMax;
    bool warned;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {nullptr, nullptr, milliseconds(2000), milliseconds(60000), false},
      {"200ms", "1s", milliseconds(200), milliseconds(1000), false},
      {"5s", "1s", milliseconds(5000), milliseconds(5000), true},
      {"soon", "2m", milliseconds(2000), milliseconds(120000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.min ? c.min : "-") + " / " + (c.max ? c.max : "-"));
    testing::FakeClock clock;
    CaptureSink sink;
    Logger log(sink, clock);
    if (c.min) setenv("WA_BRIDGE_BACKOFF_MIN", c.min, 1);
    if (c.max) setenv("WA_BRIDGE_BACKOFF_MAX", c.max, 1);
    BridgeSettings s = loadBridgeSettings(log);
    unsetenv("WA_BRIDGE_BACKOFF_MIN");
    unsetenv("WA_BRIDGE_BACKOFF_MAX");
    EXPECT_EQ(s.BackoffMin, c.wantMin);
    EXPECT_EQ(s.BackoffMax, c.wantMax);
    EXPECT_EQ(sink.contains("WA_BRIDGE_BACKOFF_MAX lebih kecil"), c.warned);
  }
}

// The library hands the hotel's login to whatever answers at WA_BRIDGE_WS_URL: only wss://, or
// plain ws:// on this machine (the tests' emulator).
TEST(BridgeSettingsTest, WebSocketAddressMustBeSecureUnlessLoopback) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"", true},  // the library's own address
      {"wss://web.whatsapp.com/ws/chat", true},
      {"WSS://web.whatsapp.com/ws/chat", true},
      {"ws://127.0.0.1:8081/ws/chat", true},
      {"ws://127.9.9.9/ws/chat", true},
      {"ws://[::1]:8081/ws/chat", true},
      {"ws://localhost:8081/ws/chat", true},
      {"ws://web.whatsapp.com/ws/chat", false},
      {"ws://10.0.0.5:8081/ws/chat", false},
      {"ws://127.0.0.1.evil.example/ws/chat", false},
      {"ws://localhost@evil.example/ws/chat", false},
      {"ws://evil.example?127.0.0.1", false},
      {"http://127.0.0.1:8081/ws/chat", false},
      {"127.0.0.1:8081", false},
  };
  for (const auto& c : cases) {
    BridgeSettings s;
    s.WebSocketURL = c.url;
    Status st = checkBridgeSettings(s);
    EXPECT_EQ(st.has_value(), c.accepted) << c.url;
    if (!c.accepted) {
      EXPECT_TRUE(startsWith(st.error().message, "WA_BRIDGE_WS_URL harus wss://")) << c.url;
    }
  }
}

}  // namespace
}  // namespace velmora::wa
