// A pool of threads for independent jobs (one guest's turn, one background write).
//
// Unbounded (maxThreads 0), a job never waits behind another: it goes to an idle thread, or a new
// thread is started for it. Bounded, at most maxThreads run at once and a job beyond that waits
// until a thread is free. Either way a thread that finishes its job takes the next waiting one, or
// stays idle for a while to take the next one, so a steady stream of jobs reuses threads instead of
// creating one per job; threads above `maxIdle`, or idle longer than `idleTimeout`, end.
//
// Waiting jobs sit in two lanes (WorkLane), each first in, first out. When both lanes have jobs
// waiting, a free thread takes from the lane it did not take from last: a flood in one lane
// delays a job of the other by at most one of its own jobs. At most `maxQueued` jobs wait over
// both lanes; a job that finds the queue full (or finds no thread and none can be started) runs on
// the calling thread before run() returns, so nothing handed to the pool is ever dropped and
// whoever hands in more work than the pool takes is held back instead of growing the queue.
//
// Destroying the pool drops the jobs still waiting (never started), wakes idle threads and joins
// every thread that ends within `kExitGrace`, so once a pool with no job left running is gone,
// none of its threads is still exiting. A job that is still running after the grace is not waited
// for: its thread is detached and ends after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora {

// The two classes of waiting work a bounded pool keeps apart, so that a flood of one cannot
// push the other's jobs behind all of it.
enum class WorkLane : uint8_t {
  Regular,   // guests the process has known for a while, the journal's replay, background writes
  Newcomer,  // guests first heard from only a short while ago
};

// The lane of the job running on the calling thread: set by the pool around each job it runs
// (on its threads, and on the caller's when the job runs there). Regular on any other thread.
WorkLane currentWorkLane();

// Sets currentWorkLane() on this thread for its own lifetime (then restores the previous one).
class WorkLaneScope {
 public:
  explicit WorkLaneScope(WorkLane lane);
  ~WorkLaneScope();
  WorkLaneScope(const WorkLaneScope&) = delete;
  WorkLaneScope& operator=(const WorkLaneScope&) = delete;

 private:
  WorkLane previous_;
};

struct WorkerPoolOptions {
  // The most threads at once; 0: no bound (a job never waits).
  size_t maxThreads = 0;
  // The most jobs waiting for a thread (bounded pools; an unbounded one queues only when a thread
  // cannot be started).
  size_t maxQueued = 10000;
  // Idle threads kept beyond this end at once; an idle thread ends after idleTimeout.
  size_t maxIdle = 256;
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
};

// The pool's figures at one moment, and its peaks since it was made.
struct WorkerPoolStats {
  size_t threads = 0;          // alive, busy or idle
  size_t idle = 0;             // of those, waiting for a job
  size_t queued = 0;           // jobs waiting for a thread, both lanes
  size_t queuedNewcomers = 0;  // of those, in the newcomer lane
  size_t peakThreads = 0;
  size_t peakQueued = 0;
  uint64_t ranOnCaller = 0;    // jobs run on the calling thread (queue full, or no thread)
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  static constexpr std::chrono::seconds kExitGrace{1};

  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Where run() put a job.
  enum class Placement {
    Thread,  // an idle thread or a new one took it
    Queued,  // it waits for a busy thread to free up
    Caller,  // it ran on the calling thread, before run() returned
  };

  // Hands `job` to the pool in `lane` (see the file comment for the order jobs are taken in).
  Placement run(std::function<void()> job, WorkLane lane = WorkLane::Regular);

  WorkerPoolStats stats() const;
  // Threads now alive (busy or idle) and idle ones.
  size_t threads() const;
  size_t idle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora
