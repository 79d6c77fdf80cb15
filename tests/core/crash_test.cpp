// The velmora-bot process ended in the middle of a guest's burst (one message with the model,
// more waiting behind it), killed with SIGKILL or restarted through the admin API: after the
// restart every accepted message is answered and none is answered twice, counted over both
// lives of the process.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_gateway.hpp"
#include "child_process.hpp"
#include "test_database.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kGuest = "6281299990077";

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_TEST_DB(tdb_, "core_crash");
    workdir_ = fs::temp_directory_path() / ("velmora_crash_" + std::to_string(::getpid()));
    fs::remove_all(workdir_);
    fs::create_directories(workdir_);
  }
  void TearDown() override { fs::remove_all(workdir_); }

  // The assistant on the simulator, its database the test's, the model the fake gateway; its
  // local state file lives in the working directory, which both lives share.
  std::unique_ptr<testing::ChildProcess> start(std::map<std::string, std::string> extra = {}, fs::path dir = {}) {
    std::map<std::string, std::string> env{{"GEMINI_API_KEY", "test-key"},
                                           {"LARAVEL_API_BASE_URL", "http://127.0.0.1:1"},
                                           {"PANEL_WEBHOOK_BASE_URL", "http://127.0.0.1:1"},
                                           {"LITE_LLM_BASE_URL", gateway_.baseUrl()},
                                           {"AI_RETRY_MAX_ATTEMPTS", "1"},
                                           {"WA_BACKEND", "simulator"},
                                           {"WA_SIM_PORT", "0"},
                                           {"DB_HOST", "127.0.0.1"},
                                           {"DB_PORT", tdb_->options().port},
                                           {"DB_DATABASE", tdb_->options().database}};
    for (auto& [k, v] : extra) env[k] = v;
    if (dir.empty()) dir = workdir_;
    fs::create_directories(dir);
    auto p = std::make_unique<testing::ChildProcess>(VELMORA_BOT_BINARY, std::vector<std::string>{}, env, dir.string());
    EXPECT_TRUE(p->waitForOutput("[INFO] Tekan Ctrl+C", 60s)) << p->out() << p->err();
    std::smatch m;
    const std::string out = p->out();
    static const std::regex kSimLine(R"(Simulator WhatsApp aktif di http://127\.0\.0\.1:(\d+)/)");
    EXPECT_TRUE(std::regex_search(out, m, kSimLine)) << out;
    sim_ = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(m[1]));
    return p;
  }
  void guestSays(const std::string& text, const std::string& id) { guestSaysTo(*sim_, text, id); }
  static void guestSaysTo(httplib::Client& sim, const std::string& text, const std::string& id) {
    auto r = sim.Post("/sim/inbound", json{{"from", kGuest}, {"push_name", "Rina"}, {"text", text}, {"id", id}}.dump(),
                        "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }
  // The texts the assistant sent the guest so far (typing states and read marks are no texts).
  std::vector<std::string> answers() { return answersFrom(*sim_); }
  static std::vector<std::string> answersFrom(httplib::Client& sim) {
    std::vector<std::string> out;
    auto r = sim.Get("/sim/outbox?after=0");
    if (!r || r->status != 200) return out;
    const json outbox = json::parse(r->body);
    for (const auto& item : outbox["items"]) {
      const std::string kind = item.value("kind", ""), to = item.value("to", "");
      if (kind != "presence" && kind != "read" && to.rfind(kGuest, 0) == 0) out.push_back(item.value("text", ""));
    }
    return out;
  }

  // The texts sent to the guest as one process's log shows them.
  static int sendsTo(const std::string& out, const std::string& guest) {
    int n = 0;
    const std::string mark = "[KIRIM] Ke: " + guest;
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) ++n;
    return n;
  }
  // A loopback port nothing listens on right now.
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    return port;
  }

  std::unique_ptr<testing::TestDatabase> tdb_;
  fs::path workdir_;
  testing::FakeGateway gateway_;
  std::unique_ptr<httplib::Client> sim_;
};

TEST_F(CrashTest, KilledMidBurstEveryAcceptedMessageIsAnsweredOnceAfterTheRestart) {
  const std::vector<std::string> burst = {"apakah ada kolam renang untuk anak-anak?", "mau tanya juga",
                                          "parkir mobil gratis atau tidak?"};
  gateway_.script({testing::ScriptedReply{200, testing::completionBody("Jawaban yang tidak pernah terkirim."), true}});
  {
    auto p = start();
    guestSays(burst[0], "CRASH-1");
    ASSERT_TRUE(gateway_.waitForArrivals(1)) << p->out();
    guestSays(burst[1], "CRASH-2");
    guestSays(burst[2], "CRASH-3");
    ASSERT_TRUE(p->waitForOutput("diantrikan (2 menunggu)", 20s)) << p->out();
    EXPECT_TRUE(answers().empty());
    p->signal(SIGKILL);
    ASSERT_EQ(p->waitExit(20s), -SIGKILL);
  }
  gateway_.script({testing::ScriptedReply{200, testing::completionBody("Ada kolam anak, dan parkir gratis.")}});
  gateway_.release();

  auto p = start();
  ASSERT_TRUE(p->waitForOutput("3 pesan tamu yang belum terjawab", 20s)) << p->out();
  std::vector<std::string> got;
  for (int i = 0; i < 400 && got.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    got = answers();
  }
  // Settled: a late second answer would show within this time too.
  std::this_thread::sleep_for(1s);
  got = answers();
  EXPECT_EQ(got, std::vector<std::string>{"Ada kolam anak, dan parkir gratis."}) << p->out();
  ASSERT_EQ(gateway_.arrivals(), 2);
  const std::string asked = json::parse(gateway_.bodies()[1])["messages"].back()["content"];
  for (const auto& text : burst) EXPECT_NE(asked.find(text), std::string::npos) << asked;
  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(60s), 0) << p->err();
}

TEST_F(CrashTest, RestartThroughTheAdminApiAnswersTheTextAtTheModelAndTheOneWaitingOnceAfterwards) {
  const int adminPort = freePort();
  ASSERT_GT(adminPort, 0);
  const std::map<std::string, std::string> admin{{"ADMIN_API_ENABLED", "true"},
                                                 {"ADMIN_API_HOST", "127.0.0.1"},
                                                 {"ADMIN_API_PORT", std::to_string(adminPort)},
                                                 {"ADMIN_API_KEY", "restart-test-key"}};
  const std::vector<std::string> texts = {"apakah ada kolam renang untuk anak-anak?", "parkir mobil gratis atau tidak?"};
  gateway_.script({testing::ScriptedReply{200, testing::completionBody("Jawaban yang tidak pernah terkirim."), true}});
  int sentBefore = 0;
  {
    auto p = start(admin);
    guestSays(texts[0], "RESTART-1");
    ASSERT_TRUE(gateway_.waitForArrivals(1)) << p->out();
    guestSays(texts[1], "RESTART-2");
    ASSERT_TRUE(p->waitForOutput("diantrikan (1 menunggu)", 20s)) << p->out();
    httplib::Client api("127.0.0.1", adminPort);
    auto r = api.Post("/api/admin/system/restart", httplib::Headers{{"X-Admin-API-Key", "restart-test-key"}}, "",
                      "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer") << p->out();
    ASSERT_EQ(p->waitExit(60s), 0) << p->out() << p->err();
    sentBefore = sendsTo(p->out(), kGuest);
  }
  gateway_.script({testing::ScriptedReply{200, testing::completionBody("Ada kolam anak, dan parkir gratis.")}});
  gateway_.release();

  auto p = start(admin);
  ASSERT_TRUE(p->waitForOutput("2 pesan tamu yang belum terjawab", 20s)) << p->out();
  std::vector<std::string> got;
  for (int i = 0; i < 400 && got.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    got = answers();
  }
  std::this_thread::sleep_for(1s);  // a late second answer would show within this time too
  got = answers();
  EXPECT_EQ(sentBefore, 0) << "nothing was sent for a model call the shutdown cut off";
  EXPECT_EQ(got, std::vector<std::string>{"Ada kolam anak, dan parkir gratis."}) << p->out();
  ASSERT_EQ(gateway_.arrivals(), 2);
  const std::string asked = json::parse(gateway_.bodies()[1])["messages"].back()["content"];
  for (const auto& text : texts) EXPECT_NE(asked.find(text), std::string::npos) << asked;
  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(60s), 0) << p->err();
}

// One process per number: a second process on the same session file exits at once; a second
// one on the same number (its own session file, another machine's in production) answers no
// one while the first holds the number's lock in the shared database, and answers once the
// first one is gone.
TEST_F(CrashTest, OneProcessAnswersPerNumberAndTheStandbyTakesOverWhenItDies) {
  gateway_.script({testing::ScriptedReply{200, testing::completionBody("Kolam renang buka pukul 06.00-20.00.")}});
  auto first = start();
  auto firstSim = std::move(sim_);

  // The same working directory: the same session file.
  {
    std::map<std::string, std::string> env{{"GEMINI_API_KEY", "test-key"}, {"WA_BACKEND", "simulator"},
                                           {"WA_SIM_PORT", "0"},           {"DB_HOST", "127.0.0.1"},
                                           {"DB_PORT", tdb_->options().port}, {"DB_DATABASE", tdb_->options().database}};
    testing::ChildProcess again(VELMORA_BOT_BINARY, {}, env, workdir_.string());
    EXPECT_EQ(again.waitExit(30s), 1) << again.out();
    EXPECT_NE(again.out().find("whatsapp_session.db sedang dipakai proses lain"), std::string::npos) << again.out();
  }

  auto second = start({}, workdir_ / "second");
  auto secondSim = std::move(sim_);
  ASSERT_TRUE(second->waitForOutput("sedang dilayani proses lain", 20s)) << second->out();

  guestSaysTo(*firstSim, "jam buka kolam renang?", "ONE-1");
  guestSaysTo(*secondSim, "jam buka kolam renang?", "ONE-1");  // every linked device gets its copy
  std::vector<std::string> got;
  for (int i = 0; i < 400 && got.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    got = answersFrom(*firstSim);
  }
  EXPECT_EQ(got.size(), 1u) << first->out();
  std::this_thread::sleep_for(3s);  // the standby has confirmed the holder alive since
  EXPECT_TRUE(answersFrom(*secondSim).empty()) << second->out();

  first->signal(SIGKILL);
  ASSERT_EQ(first->waitExit(20s), -SIGKILL);
  ASSERT_TRUE(second->waitForOutput("didapat: proses ini sekarang membalas tamu", 10s)) << second->out();
  guestSaysTo(*secondSim, "ada parkir?", "ONE-2");
  got.clear();
  for (int i = 0; i < 400 && got.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    got = answersFrom(*secondSim);
  }
  // Only the message that came after the first process had been seen alive is answered.
  EXPECT_EQ(got.size(), 1u) << second->out();
  second->signal(SIGTERM);
  EXPECT_EQ(second->waitExit(60s), 0) << second->err();
}

}  // namespace
}  // namespace velmora
