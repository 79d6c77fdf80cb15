#include "core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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
  WorkerPool pool(2, 100ms);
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

}  // namespace
}  // namespace velmora
