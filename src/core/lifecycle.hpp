// Process-wide lifecycle values every subsystem consults: the application stop source
// (cancelled at shutdown: background loops and model calls end), the count of active workers
// that shutdown waits for, the threads those workers run on, the shutting-down flag, the
// one-shot restart trigger and the startup time. One instance is created in main and passed by
// reference.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "core/worker_pool.hpp"

namespace velmora {

// The most guest jobs waiting for a thread of the guest pool (GUEST_QUEUE_MAX).
inline constexpr size_t kDefaultGuestQueueMax = 10000;

// The default size of the guest pool (GUEST_WORKERS): 16 threads per core, at least 64. A
// guest's turn mostly waits (the 2.5 s typing pause and the model for seconds, the send pacer)
// rather than computes, so the pool is sized for the waits, not for the cores: a model turn of
// 2.5 s + 10 s holds its thread 12.5 s, and 64 of them still answer 5 guests a second, above the
// send pacer's ceiling of 3 (16 threads, 1.3 a second, were fewer than the pacer lets out). A
// thread costs about 30-40 kB of memory.
size_t defaultGuestWorkers();

// Sizes of the pool guest work runs on; 0 takes the default.
struct GuestWorkOptions {
  size_t workers = 0;   // threads at most (defaultGuestWorkers())
  size_t queueMax = 0;  // jobs waiting for one at most (kDefaultGuestQueueMax)
};

// A counter that can be waited on until it reaches zero. Thread-safe.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  int count() const;
  // Waits until the count is zero or the deadline passes; true when it reached zero.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;
  void wait() const;

 private:
  mutable Mutex mu_;
  mutable CondVar zero_;
  int count_ GUARDED_BY(mu_) = 0;
};

// Lowers a WaitGroup on every way out of a scope.
class WorkerGuard {
 public:
  explicit WorkerGuard(WaitGroup& wg) : wg_(&wg) {}
  WorkerGuard(WorkerGuard&& o) noexcept : wg_(o.wg_) { o.wg_ = nullptr; }
  WorkerGuard(const WorkerGuard&) = delete;
  ~WorkerGuard() {
    if (wg_) wg_->done();
  }

 private:
  WaitGroup* wg_;
};

// A trigger that fires once; later fires change nothing and never fail. Thread-safe.
class OneShotTrigger {
 public:
  // True for the call that fired it, false for every later call.
  bool fire();
  bool fired() const;
  // Waits until fired or the timeout passes; true when fired.
  bool waitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

class Lifecycle {
 public:
  explicit Lifecycle(const Clock& clock, const GuestWorkOptions& guests = {});

  bool isShuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }
  // Sets the flag (once; never cleared).
  void beginShutdown() { shuttingDown_.store(true, std::memory_order_release); }

  // The application context: cancelled at shutdown step 6.
  std::stop_token appToken() const { return appStop_.get_token(); }
  void cancelApp() { appStop_.request_stop(); }

  WaitGroup& activeWorkers() { return activeWorkers_; }

  // The restart request of the admin API (fires once).
  OneShotTrigger& shutdownChan() { return shutdownChan_; }

  // Runs fn on a worker thread of its own (an idle pooled one or a new one; it never waits
  // behind another job), counted in activeWorkers (raised before it starts, lowered on every
  // way out). For short internal work that must not wait behind guests (a staff message, the
  // release of a hand-over row); when no thread can be started it runs on the calling thread.
  void spawnCounted(std::function<void()> fn);

  // Runs fn on the bounded guest pool, counted in activeWorkers like spawnCounted (a job still
  // waiting is counted too, so shutdown waits for it). At most GuestWorkOptions::workers jobs run
  // at once; later ones wait in `lane`, and the two lanes take turns when both wait (see
  // worker_pool.hpp). When even the waiting queue is full, fn runs on the calling thread before
  // this returns (Placement::Caller): nothing is dropped, and the caller, the one handing in
  // more work than the pool takes, is held back meanwhile.
  WorkerPool::Placement spawnGuestWork(WorkLane lane, std::function<void()> fn);
  // The guest pool's figures (monitoring, benchmarks, tests).
  WorkerPoolStats guestPoolStats() const { return guests_.stats(); }

  // Starts a background loop on a thread of its own, counted in activeWorkers from before it
  // starts until it returns: loop(self, app) gets the thread's own stop token (requested when the
  // returned thread is stopped or destroyed) and the application token.
  template <typename Loop>
  std::jthread startBackgroundLoop(Loop loop) {
    activeWorkers_.add(1);
    return std::jthread([this, loop = std::move(loop), app = appToken()](std::stop_token self) mutable {
      WorkerGuard guard(activeWorkers_);
      loop(self, app);
    });
  }

  void setStartupTime(TimePoint t);
  TimePoint startupTime() const;

  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
  std::atomic<bool> shuttingDown_{false};
  std::stop_source appStop_;
  WaitGroup activeWorkers_;
  WorkerPool workers_;  // unbounded: short internal tasks
  WorkerPool guests_;   // bounded: guest work
  OneShotTrigger shutdownChan_;
  mutable Mutex startupMu_;
  TimePoint startupTime_ GUARDED_BY(startupMu_){};
};

}  // namespace velmora
