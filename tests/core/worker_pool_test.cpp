#include "core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/lifecycle.hpp"
#include "fake_clock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Polls pred until it holds or two seconds pass.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPoolTest, AJobNeverWaitsBehindABusyOne) {
  WorkerPool pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> firstDone{false};
  pool.run([&, released] {
    released.wait();
    firstDone = true;
  });
  std::promise<void> second;
  pool.run([&] { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(firstDone);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return firstDone.load(); }));
}

TEST(WorkerPoolTest, AFinishedThreadTakesTheNextJob) {
  WorkerPool pool;
  std::promise<std::thread::id> first;
  pool.run([&] { first.set_value(std::this_thread::get_id()); });
  auto firstId = first.get_future().get();
  ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  std::promise<std::thread::id> second;
  pool.run([&] { second.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(second.get_future().get(), firstId);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(WorkerPoolTest, IdleThreadsBeyondTheLimitOrTheTimeoutEnd) {
  WorkerPool pool(WorkerPoolOptions{.maxIdle = 2, .idleTimeout = 100ms});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 5; ++i)
    pool.run([&, released] {
      ++started;
      released.wait();
    });
  ASSERT_TRUE(eventually([&] { return started == 5; }));
  EXPECT_EQ(pool.threads(), 5u);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 2 && pool.idle() == 2; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

TEST(WorkerPoolTest, DestroyingThePoolLetsARunningJobFinish) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> finished;
  {
    WorkerPool pool;
    pool.run([] {});
    pool.run([&, released] {
      released.wait();
      finished.set_value();
    });
  }
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(2s), std::future_status::ready);
}

// A thread's exit runs thread-local destructors (OpenSSL hooks its per-thread clean-up there). They
// must be over once the pool is gone, or they race the process's own exit clean-up.
std::atomic<int> exitsFinished{0};
struct SlowThreadExit {
  ~SlowThreadExit() {
    std::this_thread::sleep_for(50ms);
    ++exitsFinished;
  }
};

TEST(WorkerPoolTest, ThreadsHaveFinishedExitingOnceThePoolIsGone) {
  exitsFinished = 0;
  {
    WorkerPool pool;
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i)
      pool.run([&] {
        thread_local SlowThreadExit exitHook;
        (void)exitHook;
        std::this_thread::sleep_for(20ms);
        ++ran;
      });
    ASSERT_TRUE(eventually([&] { return ran == 3 && pool.idle() == pool.threads(); }));
  }
  EXPECT_EQ(exitsFinished.load(), 3);
}

// Jobs that each wait for the test to let them finish, recording which have started.
class GatedJobs {
 public:
  explicit GatedJobs(size_t n) : released_(n, false) {}

  std::function<void()> job(size_t i) {
    return [this, i] {
      std::unique_lock lock(mu_);
      started_.push_back(i);
      ++running_;
      peakRunning_ = std::max(peakRunning_, running_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_[i]; });
      --running_;
      ++finished_;
      cv_.notify_all();
    };
  }
  void release(size_t i) {
    std::lock_guard lock(mu_);
    released_[i] = true;
    cv_.notify_all();
  }
  // Waits until `n` jobs have started; false after ten seconds.
  bool waitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
  }
  bool waitFinished(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return finished_ >= n; });
  }
  std::vector<size_t> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  size_t peakRunning() {
    std::lock_guard lock(mu_);
    return peakRunning_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> released_;
  std::vector<size_t> started_;
  size_t running_ = 0, peakRunning_ = 0, finished_ = 0;
};

// A bounded pool runs at most `bound` jobs at once, and the jobs beyond it start in the order
// they were handed in, one each time a running job ends: the first `bound` start at once, then
// releasing the oldest running job starts exactly the next waiting one.
TEST(WorkerPoolTest, BoundHoldsAndWaitingJobsStartInOrder) {
  struct Case {
    size_t bound;
    size_t jobs;
  };
  const Case cases[] = {{1, 4}, {2, 5}, {3, 3}, {4, 9}, {8, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bound " << c.bound << ", jobs " << c.jobs);
    GatedJobs gated(c.jobs);
    WorkerPool pool(WorkerPoolOptions{.maxThreads = c.bound});
    std::vector<WorkerPool::Placement> placed;
    for (size_t i = 0; i < c.jobs; ++i) placed.push_back(pool.run(gated.job(i)));
    const size_t first = std::min(c.bound, c.jobs);
    ASSERT_TRUE(gated.waitStarted(first));
    for (size_t i = 0; i < c.jobs; ++i)
      EXPECT_EQ(placed[i], i < first ? WorkerPool::Placement::Thread : WorkerPool::Placement::Queued) << "job " << i;
    EXPECT_EQ(pool.stats().queued, c.jobs - first);
    std::vector<size_t> firstStarted = gated.started();
    EXPECT_EQ(std::set<size_t>(firstStarted.begin(), firstStarted.end()).size(), first);
    for (size_t k = first; k < c.jobs; ++k) {
      gated.release(k - first);
      ASSERT_TRUE(gated.waitStarted(k + 1));
      EXPECT_EQ(gated.started()[k], k) << "the oldest waiting job starts next";
    }
    for (size_t i = 0; i < c.jobs; ++i) gated.release(i);
    ASSERT_TRUE(gated.waitFinished(c.jobs));
    EXPECT_EQ(gated.peakRunning(), first);
    EXPECT_LE(pool.stats().peakThreads, c.bound);
  }
}

// With the one thread busy, jobs queued in the two lanes start in this order: when both lanes
// wait, the lane the last waiting job did not come from goes next (the regular lane first);
// within a lane, first in first out. So a flood in one lane delays the other lane's job by at
// most one of its own.
TEST(WorkerPoolTest, LanesTakeTurnsWhenBothWait) {
  struct Case {
    std::string queued;    // lanes in the order handed in: R regular, N newcomer
    std::string expected;  // the order they start in, by position in `queued`
  };
  const Case cases[] = {
      {"NNNNNR", "501234"},  // a newcomer flood, then a regular guest: first
      {"RRRRN", "04123"},    // a regular flood, then a newcomer: second
      {"NNRR", "2031"},
      {"NNN", "012"},
      {"RRR", "012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued);
    const size_t n = c.queued.size();
    GatedJobs gated(n + 1);
    WorkerPool pool(WorkerPoolOptions{.maxThreads = 1});
    ASSERT_EQ(pool.run(gated.job(n), WorkLane::Regular), WorkerPool::Placement::Thread);
    ASSERT_TRUE(gated.waitStarted(1));
    for (size_t i = 0; i < n; ++i)
      EXPECT_EQ(pool.run(gated.job(i), c.queued[i] == 'N' ? WorkLane::Newcomer : WorkLane::Regular),
                WorkerPool::Placement::Queued);
    EXPECT_EQ(pool.stats().queuedNewcomers, static_cast<size_t>(std::count(c.queued.begin(), c.queued.end(), 'N')));
    for (size_t i = 0; i <= n; ++i) gated.release(i);
    ASSERT_TRUE(gated.waitFinished(n + 1));
    std::string order;
    for (size_t i : gated.started())
      if (i < n) order += static_cast<char>('0' + i);
    EXPECT_EQ(order, c.expected);
  }
}

// A job knows its lane (the send pacer reads it); off the pool it is the regular one.
TEST(WorkerPoolTest, AJobSeesItsLane) {
  WorkerPool pool(WorkerPoolOptions{.maxThreads = 2});
  for (WorkLane lane : {WorkLane::Newcomer, WorkLane::Regular}) {
    std::promise<WorkLane> seen;
    pool.run([&] { seen.set_value(currentWorkLane()); }, lane);
    EXPECT_EQ(seen.get_future().get(), lane);
  }
  EXPECT_EQ(currentWorkLane(), WorkLane::Regular);
}

// When the waiting queue is full the job runs on the calling thread, in its lane, before run()
// returns: nothing is dropped and the queue stays at its bound.
TEST(WorkerPoolTest, AFullQueueRunsTheJobOnTheCaller) {
  GatedJobs gated(3);
  WorkerPool pool(WorkerPoolOptions{.maxThreads = 1, .maxQueued = 2});
  EXPECT_EQ(pool.run(gated.job(0)), WorkerPool::Placement::Thread);
  ASSERT_TRUE(gated.waitStarted(1));
  EXPECT_EQ(pool.run(gated.job(1)), WorkerPool::Placement::Queued);
  EXPECT_EQ(pool.run(gated.job(2), WorkLane::Newcomer), WorkerPool::Placement::Queued);

  std::thread::id ranOn;
  WorkLane laneThere = WorkLane::Regular;
  EXPECT_EQ(pool.run(
                [&] {
                  ranOn = std::this_thread::get_id();
                  laneThere = currentWorkLane();
                },
                WorkLane::Newcomer),
            WorkerPool::Placement::Caller);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(laneThere, WorkLane::Newcomer);
  EXPECT_EQ(currentWorkLane(), WorkLane::Regular) << "the caller's own lane is back";
  WorkerPoolStats st = pool.stats();
  EXPECT_EQ(st.queued, 2u);
  EXPECT_EQ(st.peakQueued, 2u);
  EXPECT_EQ(st.ranOnCaller, 1u);
  for (size_t i = 0; i < 3; ++i) gated.release(i);
  EXPECT_TRUE(gated.waitFinished(3));
}

// Destroying a pool lets the running job finish and drops the jobs still waiting, unstarted.
TEST(WorkerPoolTest, DestroyingABoundedPoolDropsWaitingJobs) {
  // Shared with the job, whose thread outlives the pool (it is detached after the grace).
  auto release = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto ranLater = std::make_shared<std::atomic<int>>(0);
  std::future<void> finishedFuture = finished->get_future();
  {
    WorkerPool pool(WorkerPoolOptions{.maxThreads = 1});
    pool.run([released = release->get_future().share(), started, finished] {
      started->set_value();
      released.wait();
      finished->set_value();
    });
    started->get_future().wait();
    for (int i = 0; i < 3; ++i) pool.run([ranLater] { ++*ranLater; });
  }
  release->set_value();
  EXPECT_EQ(finishedFuture.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ranLater->load(), 0);
}

// Guest work beyond the bound waits, counted: shutdown's wait for the active workers covers the
// waiting jobs too, and they all run once the busy one ends. Short internal tasks
// (spawnCounted) never wait behind guest work.
TEST(LifecycleTest, QueuedGuestWorkIsCountedAndOtherTasksDoNotWaitBehindIt) {
  testing::FakeClock clock;
  Lifecycle lifecycle(clock, GuestWorkOptions{.workers = 1, .queueMax = 10});
  GatedJobs gated(4);
  for (size_t i = 0; i < 4; ++i)
    lifecycle.spawnGuestWork(i % 2 ? WorkLane::Newcomer : WorkLane::Regular, gated.job(i));
  ASSERT_TRUE(gated.waitStarted(1));
  EXPECT_EQ(lifecycle.activeWorkers().count(), 4);
  EXPECT_EQ(lifecycle.guestPoolStats().queued, 3u);

  std::promise<void> task;
  lifecycle.spawnCounted([&] { task.set_value(); });
  EXPECT_EQ(task.get_future().wait_for(10s), std::future_status::ready);

  lifecycle.beginShutdown();
  EXPECT_FALSE(lifecycle.activeWorkers().waitUntil(std::chrono::steady_clock::now() + 20ms))
      << "the waiting guest jobs are still counted";
  for (size_t i = 0; i < 4; ++i) gated.release(i);
  EXPECT_TRUE(lifecycle.activeWorkers().waitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(gated.started().size(), 4u);
}

// Past the waiting queue's bound guest work runs on the caller, still counted while it runs.
TEST(LifecycleTest, GuestWorkBeyondTheQueueRunsOnTheCaller) {
  testing::FakeClock clock;
  Lifecycle lifecycle(clock, GuestWorkOptions{.workers = 1, .queueMax = 1});
  GatedJobs gated(2);
  lifecycle.spawnGuestWork(WorkLane::Regular, gated.job(0));
  ASSERT_TRUE(gated.waitStarted(1));
  lifecycle.spawnGuestWork(WorkLane::Regular, gated.job(1));
  int countWhileRunning = -1;
  EXPECT_EQ(lifecycle.spawnGuestWork(WorkLane::Newcomer,
                                     [&] { countWhileRunning = lifecycle.activeWorkers().count(); }),
            WorkerPool::Placement::Caller);
  EXPECT_EQ(countWhileRunning, 3);
  EXPECT_EQ(lifecycle.activeWorkers().count(), 2);
  gated.release(0);
  gated.release(1);
  lifecycle.activeWorkers().wait();
}

}  // namespace
}  // namespace velmora
