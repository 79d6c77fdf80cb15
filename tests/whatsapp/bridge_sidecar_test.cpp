// The real sidecar (wa-bridge/bridge.mjs with the installed WhatsApp Web library): its own
// tests of message normalisation, and a smoke run against a closed loopback port — it must
// report a closed connection quickly and write nothing but protocol lines to standard output.
// Skipped when wa-bridge/node_modules is not installed (scripts/install-deps.sh does it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "core/lifecycle.hpp"
#include "test_database.hpp"
#include "core/logger.hpp"
#include "fake_clock.hpp"
#include "whatsapp/bridge_client.hpp"
#include "whatsapp/bridge_process.hpp"
#include "whatsapp/bridge_settings.hpp"
#include "whatsapp/settings.hpp"

namespace velmora::wa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kBridgeDir = fs::path(VELMORA_SOURCE_DIR) / "wa-bridge";

class BridgeSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kBridgeDir / "node_modules/@whiskeysockets/baileys"))
      GTEST_SKIP() << "wa-bridge/node_modules missing: run scripts/install-deps.sh";
    dir_ = fs::temp_directory_path() / ("velmora-sidecar-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    wsUrl_ = "ws://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/ws/chat";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string wsUrl_;
};

TEST_F(BridgeSidecarTest, SidecarOwnTestsPass) {
  const char* path = std::getenv("PATH");
  std::string nodePath = testing::whichProgram("node");
  ASSERT_FALSE(nodePath.empty());
  testing::ChildProcess node(nodePath, {"--test", "test/bridge.test.mjs"}, {{"PATH", path ? path : "/usr/bin:/bin"}}, kBridgeDir.string());
  ASSERT_TRUE(node.started());
  auto status = node.waitExit(180s);
  ASSERT_TRUE(status) << "node --test did not finish";
  EXPECT_EQ(*status, 0) << node.out() << node.err();
}

// The heap ceiling the sidecar runs under holds the largest media file the default settings
// allow, crossing as the sidecar's own code carries it: a download's base64 text and its answer
// line, and that line parsed again as an upload request is.
TEST_F(BridgeSidecarTest, TheHeapCeilingHoldsTheLargestMediaFile) {
  const char* path = std::getenv("PATH");
  const std::string nodePath = testing::whichProgram("node");
  ASSERT_FALSE(nodePath.empty());
  const uint64_t mediaMax = WhatsAppSettings{}.MediaMaxBytes;
  std::vector<std::string> args = BridgeSettings{}.NodeArgs;
  args.push_back(fmt::format("--max-old-space-size={}", sidecarHeapCeilingMB(mediaMax)));
  args.push_back("-e");
  args.push_back(fmt::format(
      "const data = Buffer.alloc({}, 7);"
      "const line = JSON.stringify({{re: 1, ok: true, data: data.toString('base64')}}) + '\\n';"
      "const req = JSON.parse(line);"
      "process.stdout.write(Buffer.from(req.data, 'base64').length === data.length ? 'held' : 'changed');",
      mediaMax));
  testing::ChildProcess node(nodePath, args, {{"PATH", path ? path : "/usr/bin:/bin"}}, kBridgeDir.string());
  ASSERT_TRUE(node.started());
  auto status = node.waitExit(120s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << node.err().substr(0, 400);
  EXPECT_EQ(node.out(), "held");
}

TEST_F(BridgeSidecarTest, NoRouteEndsInACloseAndStandardOutputCarriesOnlyProtocolLines) {
  // The library logs at its most verbose level into a file, so the test can see that logs
  // exist and that they stay off standard output and free of key material.
  fs::path errFile = dir_ / "stderr.txt";
  std::string script = "exec node \"$0\" 2>\"$1\"";
  const char* path = std::getenv("PATH");
  auto proc = BridgeProcess::spawn({"/bin/sh", "-c", script, (kBridgeDir / "bridge.mjs").string(), errFile.string()},
                                   {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "WA_BRIDGE_LOG_LEVEL=trace"});
  ASSERT_TRUE(proc) << proc.error().message;
  auto& p = **proc;
  ASSERT_TRUE(p.writeLine(json{{"id", 1}, {"op", "start"}, {"creds", nullptr}, {"ws_url", wsUrl_}}.dump()));

  std::vector<json> lines;
  bool closed = false, stopSent = false;
  std::string privateKey;
  for (;;) {
    auto r = p.readLine(64u << 20);
    if (r.kind == BridgeProcess::ReadKind::End) break;
    ASSERT_EQ(r.kind, BridgeProcess::ReadKind::Line);
    json msg = json::parse(r.line, nullptr, false);
    ASSERT_TRUE(msg.is_object()) << "not a protocol line: " << r.line.substr(0, 120);
    ASSERT_EQ(msg.contains("ev") + msg.contains("re") + msg.contains("op"), 1) << r.line.substr(0, 120);
    lines.push_back(msg);
    if (msg.contains("op")) {
      // The library asks its key store; an empty store answers with nothing.
      ASSERT_TRUE(p.writeLine(json{{"re", msg["id"]}, {"ok", true}, {"data", json::object()}}.dump()));
    }
    if (msg.value("ev", "") == "creds") {
      json creds = json::parse(msg["creds"].get<std::string>());
      privateKey = creds["noiseKey"]["private"]["data"].get<std::string>();
    }
    if (msg.value("ev", "") == "open") FAIL() << "connected to something on a closed port";
    if (msg.value("ev", "") == "close") {
      closed = true;
      EXPECT_EQ(msg["status"], 408);
      EXPECT_EQ(msg["logged_out"], false);
      EXPECT_NE(msg["reason"].get<std::string>().find("ECONNREFUSED"), std::string::npos) << msg.dump();
    }
    if (closed && !stopSent) {
      ASSERT_TRUE(p.writeLine(R"({"id":2,"op":"stop"})"));
      stopSent = true;
    }
  }
  ASSERT_TRUE(closed);
  auto status = p.waitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(BridgeProcess::describeStatus(*status), "kode keluar 0");
  EXPECT_EQ(lines.front().value("ev", ""), "ready");
  EXPECT_EQ(lines.back(), (json{{"re", 2}, {"ok", true}}));

  std::ifstream in(errFile);
  std::stringstream err;
  err << in.rdbuf();
  EXPECT_NE(err.str().find("[wa-bridge]"), std::string::npos) << "no library log at trace level";
  ASSERT_FALSE(privateKey.empty());
  EXPECT_EQ(err.str().find(privateKey), std::string::npos) << "key material reached the log";
}

TEST_F(BridgeSidecarTest, FirstConnectionWithoutRouteFailsQuicklyThroughTheClient) {
  WhatsAppSettings settings;
  settings.SessionDBPath = (dir_ / "whatsapp_session.db").string();
  auto store = SessionStore::open(settings.SessionDBPath);
  ASSERT_TRUE(store);
  ASSERT_TRUE(BridgeClient::prepareStore(settings, **store));
  BridgeSettings bridge;
  bridge.NodePath = "node";
  bridge.ScriptPath = (kBridgeDir / "bridge.mjs").string();
  bridge.WebSocketURL = wsUrl_;
  testing::FakeClock clock;
  CaptureSink sink;
  Logger log(sink, clock);
  auto client = makeBridgeClient(settings, bridge, **store, clock, log);
  ASSERT_TRUE(client) << client.error().message;
  auto qr = (*client)->getQRChannel();
  ASSERT_TRUE(qr);
  Status s = (*client)->connect();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("koneksi WhatsApp ditutup (status 408)"), std::string::npos) << s.error().message;
  EXPECT_FALSE((*client)->isLoggedIn());
  EXPECT_EQ(sink.text(), "");  // nothing stray: the caller prints the fatal line
  EXPECT_TRUE(clock.sleeps().empty());  // no reconnect loop
}

// Start-up on a machine without a route to WhatsApp and without a stored login: the QR flow
// begins, the first connection fails, and the channel reports the fatal line (the process then
// exits 1) — within seconds and with nothing else on the console.
TEST_F(BridgeSidecarTest, ChannelStartupWithoutRoutePrintsTheQrStartThenTheFatalLine) {
  std::unique_ptr<testing::TestDatabase> db;
  VELMORA_REQUIRE_TEST_DB(db, "whatsapp_bridge_sidecar");
  WhatsAppSettings settings;
  settings.SessionDBPath = (dir_ / "whatsapp_session.db").string();
  BridgeSettings bridge;
  bridge.NodePath = "node";
  bridge.ScriptPath = (kBridgeDir / "bridge.mjs").string();
  bridge.WebSocketURL = wsUrl_;
  testing::FakeClock clock;
  CaptureSink sink;
  Logger log(sink, clock);
  Lifecycle lifecycle(clock);
  WAStatus status;
  WhatsAppChannel channel(settings, db->db(), lifecycle, log, clock, status, makeBridgeBackend(settings, bridge, clock, log));
  Status s = channel.initWhatsAppClient();
  ASSERT_FALSE(s);
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u) << sink.text();
  EXPECT_EQ(lines[0], "[INFO] Belum ada sesi. Menyiapkan QR Code...");
  EXPECT_EQ(lines[1], "[FATAL] Gagal koneksi awal: koneksi WhatsApp ditutup (status 408): WebSocket Error (connect "
                      "ECONNREFUSED 127.0.0.1:" + wsUrl_.substr(15, wsUrl_.find("/ws") - 15) + ")");
  EXPECT_EQ(status.CurrentWAStatus(), kWAStatusWaitingQR);
  channel.disconnect();
  EXPECT_TRUE(channel.closeSessionStore());
}

}  // namespace
}  // namespace velmora::wa
