// Process-wide lifecycle values every subsystem consults: the application stop source
// (cancelled at shutdown: background loops and model calls end), the count of active workers
// that shutdown waits for, the shutting-down flag, the one-shot restart trigger and the
// startup time. One instance is created in main and passed by reference.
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
  explicit Lifecycle(const Clock& clock) : clock_(clock) {}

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
  // way out).
  void spawnCounted(std::function<void()> fn);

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
  WorkerPool workers_;
  OneShotTrigger shutdownChan_;
  mutable Mutex startupMu_;
  TimePoint startupTime_ GUARDED_BY(startupMu_){};
};

}  // namespace velmora
