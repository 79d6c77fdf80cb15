/*
 * Runs the application's startup and shutdown with hooks that record their calls, then checks the
 * call order and the log lines. Each test sets only the hooks it needs, because start and shutdown
 * also work with the others unset. Application, lifecycle and logger share one fake clock, so
 * times in the log are fixed. The last tests check the trigger and the wait group on their own.
 */
#include "core/app.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fake_clock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

class AppTest : public ::testing::Test {
 protected:
  // A completed start catches the stop signals until StopSignals::wait hands them back; give them
  // back so that the rest of this test binary still ends on Ctrl+C.
  void TearDown() override {
    // The trigger is fired beforehand so that wait returns at once instead of blocking until a
    // real signal arrives.
    OneShotTrigger done;
    done.fire();
    StopSignals::wait(done);
  }

  std::vector<std::string> out() { return sink_.lines(LogStream::Out); }
  // Works as an assertion by itself: a missing line records a failure without ending the test, so
  // some callers ignore the result. It then returns the line count, one past the last index. For
  // repeated lines the first position counts.
  size_t indexOf(const std::string& line) {
    auto lines = out();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == line) return i;
    ADD_FAILURE() << "missing line: " << line;
    return lines.size();
  }

  testing::FakeClock clock_;
  CaptureSink sink_;
  Logger log_{sink_, clock_};
  Lifecycle lifecycle_{clock_};
};

TEST_F(AppTest, StartupRunsTheStepsInOrder) {
  Application app(lifecycle_, log_, clock_);
  std::vector<std::string> calls;
  AppHooks hooks;
  hooks.startBackgroundLoops = [&] { calls.push_back("loops"); };
  hooks.loadOwnership = [&] {
    calls.push_back("ownership");
    return ok();
  };
  hooks.countHumanOwners = [] { return 2; };
  hooks.startWhatsApp = [&] {
    calls.push_back("whatsapp");
    // The fake clock is not advanced here, so equality shows that the startup time was already set
    // when this hook ran.
    EXPECT_EQ(lifecycle_.startupTime(), clock_.now()) << "startup time is taken before the client is created";
    return ok();
  };
  hooks.startServers = [&] { calls.push_back("servers"); };
  app.printBanner();
  ASSERT_TRUE(app.start(hooks));
  EXPECT_EQ(calls, (std::vector<std::string>{"loops", "ownership", "whatsapp", "servers"}));
  auto lines = out();
  EXPECT_EQ(lines[0], "╔══════════════════════════════════════════╗");
  EXPECT_EQ(lines[4], "");
  EXPECT_LT(indexOf("[INIT] Memuat status ownership dari database..."), indexOf("[INIT] 2 sesi HUMAN aktif dimuat dari DB."));
  EXPECT_LT(indexOf("[INIT] 2 sesi HUMAN aktif dimuat dari DB."), indexOf("[INFO] Startup time: 2026-01-01 00:00:00 WIB"));
  EXPECT_EQ(lines.back(), "[INFO] Tekan Ctrl+C (SIGINT) atau kirim SIGTERM untuk berhenti secara graceful.");
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines[lines.size() - 15], "[INFO] Bot siap. Fitur aktif:");
}

TEST_F(AppTest, OwnershipRestoreFailureOnlyWarnsAndNoHumanIsReported) {
  Application app(lifecycle_, log_, clock_);
  AppHooks hooks;
  hooks.loadOwnership = [] { return Status(fail("tabel hilang")); };
  ASSERT_TRUE(app.start(hooks));
  indexOf("[WARN] Gagal muat ownership dari DB: tabel hilang");

  // Clears the first run's lines so that the next check can only match output of the second start,
  // which runs with no hooks at all and must still succeed.
  sink_.clear();
  AppHooks none;
  ASSERT_TRUE(app.start(none));
  indexOf("[INIT] Tidak ada sesi HUMAN aktif.");
}

// Unlike a failed ownership restore, a failed WhatsApp start is fatal: start returns false and the
// servers hook is not reached.
TEST_F(AppTest, WhatsAppFailureStopsStartupBeforeTheServers) {
  Application app(lifecycle_, log_, clock_);
  bool servers = false;
  AppHooks hooks;
  hooks.startWhatsApp = [] { return Status(fail("no network")); };
  hooks.startServers = [&] { servers = true; };
  EXPECT_FALSE(app.start(hooks));
  EXPECT_FALSE(servers);
}

TEST_F(AppTest, ShutdownRunsEightStepsAndClosesResources) {
  Application app(lifecycle_, log_, clock_);
  std::vector<std::string> calls;
  AppHooks hooks;
  hooks.disconnectWhatsApp = [&] { calls.push_back("wa"); };
  hooks.stopDashboard = [&](Deadline) { calls.push_back("dashboard"); };
  hooks.stopAdminAPI = [&](Deadline) { calls.push_back("admin"); };
  hooks.stopCleanupTicker = [&] {
    EXPECT_TRUE(lifecycle_.appToken().stop_requested()) << "the application context is cancelled first";
    calls.push_back("ticker");
  };
  // The store reports a failure here to show that shutdown logs the reason and still goes on to
  // the HTTP cleanup.
  hooks.closeSessionStore = [&] {
    calls.push_back("store");
    return Status(fail("locked"));
  };
  hooks.closeIdleHttp = [&] { calls.push_back("http"); };
  app.shutdown("interrupt", hooks, nullptr);

  EXPECT_TRUE(lifecycle_.isShuttingDown());
  EXPECT_EQ(calls, (std::vector<std::string>{"wa", "dashboard", "admin", "ticker", "store", "http"}));
  // Compares the complete output, so any added, removed or reordered log line breaks this test.
  // The 30s is the budget used when the constructor is given none.
  const std::vector<std::string> want = {
      "",
      "[SHUTDOWN] Sinyal diterima (interrupt). Memulai graceful shutdown...",
      "[SHUTDOWN] (1/8) Penerimaan pesan baru dihentikan.",
      "[SHUTDOWN] (2/8) Batas waktu shutdown: 30s.",
      "[SHUTDOWN] (3/8) Memutus koneksi WhatsApp...",
      "[SHUTDOWN]       Koneksi WhatsApp diputus.",
      "[SHUTDOWN] (4/8) Menghentikan Dashboard...",
      "[SHUTDOWN] (5/8) Menghentikan Admin API...",
      "[SHUTDOWN] (6/8) Menghentikan pekerja background...",
      "[SHUTDOWN] (7/8) Menunggu pekerja aktif selesai...",
      "[SHUTDOWN]       Semua pekerja aktif telah selesai.",
      "[SHUTDOWN]       whatsapp_session.db: gagal ditutup — locked",
      "[SHUTDOWN]       Koneksi HTTP idle (TavloLLM) dibersihkan.",
      "",
      "[SHUTDOWN] Selesai. Bot berhenti dengan aman. 👋",
  };
  EXPECT_EQ(out(), want);
}

TEST_F(AppTest, AWorkerThatNeverEndsCostsOnlyTheBudget) {
  // A budget of 300 ms keeps the test short, since the worker below outlasts whatever budget it is
  // given.
  Application app(lifecycle_, log_, clock_, 300ms);
  std::atomic<bool> release{false};
  lifecycle_.spawnCounted([&] {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  AppHooks hooks;
  app.shutdown("terminated", hooks, nullptr);
  indexOf(
      "[SHUTDOWN]       Timeout tercapai — beberapa pekerja mungkin belum selesai, lanjut menutup resource (DB "
      "ditutup setelah ini, query yang masih berjalan akan gagal).");
  indexOf("[SHUTDOWN]       whatsapp_session.db ditutup.");
  EXPECT_EQ(out().back(), "[SHUTDOWN] Selesai. Bot berhenti dengan aman. 👋");
  // The worker reads release by reference, so it must be let go and waited for before this
  // function's locals are destroyed.
  release = true;
  lifecycle_.activeWorkers().wait();
}

// Only the first fire returns true, which lets a caller tell whether it was the one that
// triggered. Once fired, even a zero wait succeeds.
TEST(OneShotTriggerTest, FiresOnceAndLaterFiresAreHarmless) {
  OneShotTrigger t;
  EXPECT_FALSE(t.fired());
  EXPECT_TRUE(t.fire());
  EXPECT_FALSE(t.fire());
  EXPECT_TRUE(t.fired());
  EXPECT_TRUE(t.waitFor(0ms));
}

TEST(WaitGroupTest, CountsEveryWayOut) {
  WaitGroup wg;
  wg.add(2);
  {
    // The guard does not add to the count; it only takes one off when its scope ends, so the 2
    // added above becomes 1.
    WorkerGuard a(wg);
  }
  EXPECT_EQ(wg.count(), 1);
  // A deadline of now turns the wait into a poll: false while one worker is left, true once the
  // count is 0.
  EXPECT_FALSE(wg.waitUntil(std::chrono::steady_clock::now()));
  wg.done();
  EXPECT_TRUE(wg.waitUntil(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace velmora
