// An elastic pool of threads for short, independent jobs (one guest message, one background
// write). A job never waits behind another: it goes to a thread that is idle, or a new thread
// is started for it. A thread that finishes its job stays idle for a while to take the next one,
// so a steady stream of messages reuses threads instead of creating one per message; threads
// above `maxIdle`, or idle longer than `idleTimeout`, end.
//
// Destroying the pool wakes idle threads and joins every thread that ends within `kExitGrace`, so
// once a pool with no job left running is gone, none of its threads is still exiting. A job that
// is still running after the grace is not waited for: its thread is detached and ends after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velmora {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxIdle = 256, std::chrono::milliseconds idleTimeout = std::chrono::seconds(60));
  static constexpr std::chrono::seconds kExitGrace{1};

  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on an idle thread, or on a new one when none is idle. Throws std::system_error when
  // no thread can be started (the job is then dropped without running).
  void run(std::function<void()> job);

  // Threads now alive (busy or idle) and idle ones; for tests and monitoring.
  size_t threads() const;
  size_t idle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora
