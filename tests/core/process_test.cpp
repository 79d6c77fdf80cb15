// The velmora-bot binary run as a process: fatal start-up paths and graceful shutdown.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "fake_http_server.hpp"
#include "test_database.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workdir_ = fs::temp_directory_path() / ("velmora_proc_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(workdir_);
  }
  void TearDown() override { fs::remove_all(workdir_); }

  // An environment that reaches nothing outside loopback: the panel and gateway point at a
  // closed loopback port.
  std::map<std::string, std::string> baseEnv() {
    return {{"GEMINI_API_KEY", "test-key"},
            {"LARAVEL_API_BASE_URL", "http://127.0.0.1:1"},
            {"LITE_LLM_BASE_URL", "http://127.0.0.1:1/v1"},
            {"WA_BACKEND", "simulator"},
            {"WA_SIM_PORT", "0"},
            {"DB_HOST", "127.0.0.1"},
            {"DB_PORT", "1"}};
  }

  std::unique_ptr<testing::ChildProcess> run(std::map<std::string, std::string> env) {
    return std::make_unique<testing::ChildProcess>(VELMORA_BOT_BINARY, std::vector<std::string>{}, std::move(env),
                                                   workdir_.string());
  }

  fs::path workdir_;
};

TEST_F(ProcessTest, MissingApiKeyExitsOneBeforeConnecting) {
  auto env = baseEnv();
  env.erase("GEMINI_API_KEY");
  auto p = run(env);
  ASSERT_EQ(p->waitExit(20s), 1);
  EXPECT_NE(p->err().find("[FATAL] GEMINI_API_KEY belum di-set di .env atau environment variable."), std::string::npos);
  EXPECT_EQ(p->out().find("[INIT] Menghubungkan ke database MySQL Laravel..."), std::string::npos);
}

TEST_F(ProcessTest, UnreachableDatabaseIsFatal) {
  auto p = run(baseEnv());
  ASSERT_EQ(p->waitExit(60s), 1) << p->out() << p->err();
  EXPECT_NE(p->out().find("[FATAL] Gagal koneksi MySQL: gagal ping MySQL: "), std::string::npos) << p->out();
  // The panel was unreachable too: every part warned and the configuration line still came.
  EXPECT_NE(p->err().find("[WARN] Gagal fetch bot-triggers: "), std::string::npos);
  EXPECT_NE(p->err().find("[CONFIG] Konfigurasi AI dari Laravel berhasil dimuat."), std::string::npos);
}

// A panel that holds every configuration request open until released: start-up stays in its
// panel fetch for as long as the test wants.
class StalledPanel {
 public:
  StalledPanel() {
    server_.server().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      entered_ = true;
      std::unique_lock lock(mu_);
      released_.wait_for(lock, std::chrono::seconds(30), [this] { return release_; });
      res.set_content("{}", "application/json");
    });
    server_.start();
  }
  ~StalledPanel() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
  }
  std::string baseUrl() const { return server_.baseUrl(); }
  bool waitEntered(std::chrono::milliseconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; !entered_;) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  testing::FakeHttpServer server_;
  std::atomic<bool> entered_{false};
  std::mutex mu_;
  std::condition_variable released_;
  bool release_ = false;  // guarded by mu_
};

// Before start-up is complete the stop signals keep their default handling: an interrupt
// during a slow panel fetch ends the process at once, without the graceful shutdown.
TEST_F(ProcessTest, InterruptDuringStartUpEndsAtOnce) {
  StalledPanel panel;
  auto env = baseEnv();
  env["LARAVEL_API_BASE_URL"] = panel.baseUrl();
  auto p = run(env);
  ASSERT_TRUE(panel.waitEntered(20s)) << p->out() << p->err();
  p->signal(SIGINT);
  // The stalled panel holds each request 30 s, so a signal that waited for start-up to finish
  // would still be waiting at 20 s; the margin is for a sanitizer build on a loaded machine.
  ASSERT_EQ(p->waitExit(20s), -SIGINT) << p->out() << p->err();
  EXPECT_EQ(p->out().find("[SHUTDOWN]"), std::string::npos) << p->out();
}

class ProcessShutdownTest : public ProcessTest, public ::testing::WithParamInterface<std::pair<int, const char*>> {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    VELMORA_REQUIRE_TEST_DB(tdb_, "core_process");
  }
  std::unique_ptr<testing::TestDatabase> tdb_;
};

TEST_P(ProcessShutdownTest, StopSignalShutsDownInOrderWithStatusZero) {
  auto env = baseEnv();
  env["DB_PORT"] = tdb_->options().port;
  env["DB_DATABASE"] = tdb_->options().database;
  auto p = run(env);
  ASSERT_TRUE(p->waitForOutput("[INFO] Tekan Ctrl+C (SIGINT) atau kirim SIGTERM untuk berhenti secara graceful.", 60s))
      << p->out() << p->err();
  p->signal(GetParam().first);
  ASSERT_EQ(p->waitExit(60s), 0) << p->out() << p->err();
  const std::string out = p->out();
  const std::vector<std::string> ordered = {
      std::string("[SHUTDOWN] Sinyal diterima (") + GetParam().second + "). Memulai graceful shutdown...",
      "[SHUTDOWN] (1/8) Penerimaan pesan baru dihentikan.",
      "[SHUTDOWN] (2/8) Batas waktu shutdown: 30s.",
      "[SHUTDOWN] (3/8) Memutus koneksi WhatsApp...",
      "[SHUTDOWN] (4/8) Menghentikan Dashboard...",
      "[SHUTDOWN] (5/8) Menghentikan Admin API...",
      "[SHUTDOWN] (6/8) Menghentikan pekerja background...",
      "[SHUTDOWN] (7/8) Menunggu pekerja aktif selesai...",
      "[SHUTDOWN]       Semua pekerja aktif telah selesai.",
      "[SHUTDOWN]       MySQL DB ditutup.",
      "[SHUTDOWN]       whatsapp_session.db ditutup.",
      "[SHUTDOWN]       Koneksi HTTP idle (TavloLLM) dibersihkan.",
      "[SHUTDOWN] Selesai. Bot berhenti dengan aman. 👋",
  };
  size_t pos = 0;
  for (const auto& line : ordered) {
    size_t at = out.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    pos = at + line.size();
  }
  EXPECT_NE(out.find("[MYSQL] Terkoneksi ke database " + tdb_->options().database + " di 127.0.0.1:" +
                     tdb_->options().port),
            std::string::npos);
  EXPECT_NE(out.find(" WIB\n"), std::string::npos);
}

// The restart endpoint on the real binary ends the process through the graceful shutdown with
// status 0, the reason named in the first shutdown line.
TEST_F(ProcessShutdownTest, RestartThroughTheAdminApiShutsDownWithStatusZero) {
  const int adminPort = testing::freeLoopbackPort();
  auto env = baseEnv();
  env["DB_PORT"] = tdb_->options().port;
  env["DB_DATABASE"] = tdb_->options().database;
  env["ADMIN_API_ENABLED"] = "true";
  env["ADMIN_API_HOST"] = "127.0.0.1";
  env["ADMIN_API_PORT"] = std::to_string(adminPort);
  env["ADMIN_API_KEY"] = "restart-key";
  auto p = run(env);
  ASSERT_TRUE(p->waitForOutput("[INFO] Tekan Ctrl+C (SIGINT) atau kirim SIGTERM untuk berhenti secara graceful.", 60s))
      << p->out() << p->err();
  httplib::Client admin("127.0.0.1", adminPort);
  auto r = admin.Post("/api/admin/system/restart", httplib::Headers{{"X-Admin-API-Key", "restart-key"}}, "", "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find("Engine is restarting..."), std::string::npos) << r->body;
  ASSERT_EQ(p->waitExit(60s), 0) << p->out() << p->err();
  const std::string out = p->out();
  const size_t first = out.find("[SHUTDOWN] Sinyal diterima (Manual Restart via API). Memulai graceful shutdown...");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("[SHUTDOWN] Selesai. Bot berhenti dengan aman. 👋", first), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, ProcessShutdownTest,
                         ::testing::Values(std::make_pair(SIGINT, "interrupt"), std::make_pair(SIGTERM, "terminated")),
                         [](const auto& info) { return std::string(info.param.first == SIGINT ? "Interrupt" : "Terminate"); });

}  // namespace
}  // namespace velmora
