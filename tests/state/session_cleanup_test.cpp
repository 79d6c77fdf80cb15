/*
 * Steps the periodic cleanup loop one period at a time to check its start, its work per tick and
 * the ways it ends. A TickClock holds the loop in its sleep until the test releases a tick, then
 * moves the same fake time that the sessions and the ownership table read. Since the work happens
 * on another thread, a test has to wait until the loop sleeps again before it checks results.
 */
#include "state/session_cleanup.hpp"

#include <condition_variable>

#include <gtest/gtest.h>

#include "state_world.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::StateWorld;

// A clock whose sleeps block until the test releases one tick (or the wait is stopped), so a
// loop can be stepped one period at a time. The time jumps by the slept duration on each tick.
class TickClock : public Clock {
 public:
  explicit TickClock(testing::FakeClock& time) : time_(time) {}
  TimePoint now() const override { return time_.now(); }
  bool sleepFor(Duration d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++sleeping_;
    requested_ = d;
    cv_.notify_all();
    // The result is the predicate's value, so false means that a stop was requested with no tick
    // left to take. The time then stays where it is.
    const bool ticked = cv_.wait(lock, stop, [&] { return released_ > consumed_; });
    --sleeping_;
    cv_.notify_all();
    if (!ticked) return false;
    ++consumed_;
    time_.advance(d);
    return true;
  }
  // Waits until the loop sleeps, then lets one period pass.
  void tick() {
    waitUntilSleeping();
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Waits until the loop sleeps again after every released tick was consumed (its work done).
  void waitUntilSleeping() {
    std::unique_lock lock(mu_);
    // A sleeper alone is not enough: right after tick the loop still counts as sleeping until it
    // wakes. Requiring consumed_ == released_ rules that moment out, so a return means the
    // released period's work is finished.
    cv_.wait(lock, [&] { return sleeping_ > 0 && consumed_ == released_; });
  }
  Duration requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  testing::FakeClock& time_;
  std::mutex mu_;
  // The _any variant is needed because its wait accepts a stop_token.
  std::condition_variable_any cv_;
  int sleeping_ = 0;   // guarded by mu_
  int released_ = 0;   // guarded by mu_
  int consumed_ = 0;   // guarded by mu_
  Duration requested_{};
};

constexpr char kCleanupDb[] = "state_cleanup";
using SessionCleanupTest = testing::StateDbTest<kCleanupDb>;

TEST_F(SessionCleanupTest, EachTickCleansSessionsThenSweepsOwnership) {
  StateWorld w(db());
  TickClock ticks(w.clock);
  SessionCleanup cleanup(w.sessions, w.owners, w.lifecycle, w.log, ticks, 24h);

  w.addLead("62801");
  w.sessions.getOrCreate("62801");  // no turns: dropped at the first tick
  w.owners.forceOwnerHuman("62802");
  w.owners.handleCustomerTurn("62803");

  w.sink.clear();
  cleanup.startSessionCleanup();
  cleanup.startSessionCleanup();  // a second start changes nothing
  EXPECT_EQ(w.sink.lines().front(), "[INIT] Session cleanup routine aktif (setiap 24h0m0s).");
  EXPECT_EQ(w.lifecycle.activeWorkers().count(), 1);
  ticks.waitUntilSleeping();
  EXPECT_EQ(ticks.requested(), 24h) << "the first tick comes one full period after the start";
  EXPECT_TRUE(w.sessions.snapshot("62801")) << "nothing runs at start";

  ticks.tick();
  ticks.waitUntilSleeping();
  EXPECT_FALSE(w.sessions.snapshot("62801"));
  EXPECT_TRUE(w.sink.contains("[CLEANUP] 1 sesi chat dihapus (idle/kosong)."));
  // 62802 has been idle for 24 h, well past the one-hour default for HUMAN, so a single sweep is
  // enough to release it.
  EXPECT_EQ(w.owners.getOwnerState("62802"), "BOT") << "the sweep ran after the cleanup";
  EXPECT_TRUE(w.sink.contains("[TTL] AUTO-EXPIRE: HUMAN -> BOT (idle 24.0h, nomor: 62802)"));
  EXPECT_EQ(w.handoverAktif("62802"), 0);
  EXPECT_TRUE(w.owners.findOwner("62803")) << "a BOT entry idle for exactly 24h is kept";

  ticks.tick();
  ticks.waitUntilSleeping();
  EXPECT_FALSE(w.owners.findOwner("62803")) << "and removed at the next sweep after the limit";

  w.lifecycle.cancelApp();
  // Waiting for the worker ensures that the loop has printed its final line before the last log
  // entry is read.
  w.lifecycle.activeWorkers().wait();
  EXPECT_EQ(w.sink.lines().back(), "[CLEANUP] Session cleanup routine dihentikan (shutdown).");
}

TEST_F(SessionCleanupTest, StoppedTickerRunsNothingAndTheLoopEndsOnShutdown) {
  StateWorld w(db());
  TickClock ticks(w.clock);
  SessionCleanup cleanup(w.sessions, w.owners, w.lifecycle, w.log, ticks, 90min);
  cleanup.startSessionCleanup();
  EXPECT_TRUE(w.sink.contains("[INIT] Session cleanup routine aktif (setiap 1h30m0s)."));
  ticks.waitUntilSleeping();

  w.owners.forceOwnerHuman("62802");
  cleanup.stopCleanupTicker();
  // This moves the time directly and releases no tick. Ten hours would be enough for a sweep to
  // release 62802, so HUMAN shows that none ran.
  w.clock.advance(10h);
  EXPECT_EQ(w.lifecycle.activeWorkers().count(), 1) << "the loop waits for the application to end";
  EXPECT_EQ(w.owners.getOwnerState("62802"), "HUMAN");
  EXPECT_FALSE(w.sink.contains("dihentikan"));

  w.lifecycle.cancelApp();
  w.lifecycle.activeWorkers().wait();
  EXPECT_TRUE(w.sink.contains("[CLEANUP] Session cleanup routine dihentikan (shutdown)."));
  EXPECT_EQ(w.owners.getOwnerState("62802"), "HUMAN");
}

TEST_F(SessionCleanupTest, UnusablePeriodFallsBackToADay) {
  StateWorld w(db());
  for (Duration bad : {Duration::zero(), Duration(-5min)}) {
    SessionCleanup cleanup(w.sessions, w.owners, w.lifecycle, w.log, w.clock, bad);
    EXPECT_EQ(cleanup.interval(), 24h);
  }
}

TEST_F(SessionCleanupTest, DestroyingARunningLoopEndsIt) {
  StateWorld w(db());
  // Declared outside the block so that it outlives the loop that sleeps on it.
  TickClock ticks(w.clock);
  {
    SessionCleanup cleanup(w.sessions, w.owners, w.lifecycle, w.log, ticks, 1h);
    cleanup.startSessionCleanup();
    ticks.waitUntilSleeping();
  }
  // cancelApp was not called: the destructor alone has to end the blocked sleep and see the worker
  // finished before it returns, or the count could still be 1.
  EXPECT_EQ(w.lifecycle.activeWorkers().count(), 0);
}

}  // namespace
}  // namespace velmora
