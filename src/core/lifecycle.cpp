/*
 * Tracks work in flight, latches a one-time signal and hands jobs to two pools. Ordinary and guest
 * jobs raise the same counter before they are handed over, and a guard inside the job lowers it,
 * so waiting for that counter to reach zero covers both kinds.
 */
#include "core/lifecycle.hpp"

#include <algorithm>

namespace velmora {

void WaitGroup::add(int n) {
  MutexLock lock(mu_);
  count_ += n;
  // Clamped so that a surplus done() leaves 0 rather than -1, which would keep the waiters' test
  // for zero false.
  if (count_ <= 0) {
    count_ = 0;
    zero_.notifyAll();
  }
}

void WaitGroup::done() { add(-1); }

int WaitGroup::count() const {
  MutexLock lock(mu_);
  return count_;
}

bool WaitGroup::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(mu_);
  // Returns true at once when the count is already zero, and false if it is still above zero at
  // the deadline.
  return zero_.waitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return count_ == 0; });
}

void WaitGroup::wait() const {
  MutexLock lock(mu_);
  zero_.wait(mu_, [this]() REQUIRES(mu_) { return count_ == 0; });
}

bool OneShotTrigger::fire() {
  MutexLock lock(mu_);
  // Only the call that sets the flag returns true; the flag also lets a later waitFor see a signal
  // fired before it began.
  if (fired_) return false;
  fired_ = true;
  cv_.notifyAll();
  return true;
}

bool OneShotTrigger::fired() const {
  MutexLock lock(mu_);
  return fired_;
}

bool OneShotTrigger::waitFor(std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  return cv_.waitFor(mu_, timeout, [this]() REQUIRES(mu_) { return fired_; });
}

size_t defaultGuestWorkers() {
  const size_t cores = std::thread::hardware_concurrency();  // 0 when unknown
  // With 8 cores this gives 128; with 4 or fewer, or an unknown count, 64.
  return std::max<size_t>(64, 16 * cores);
}

namespace {
WorkerPoolOptions guestPoolOptions(const GuestWorkOptions& o) {
  const size_t workers = o.workers > 0 ? o.workers : defaultGuestWorkers();
  // Idle threads are kept up to the bound (for a minute), so a steady stream reuses them.
  return WorkerPoolOptions{.maxThreads = workers,
                           .maxQueued = o.queueMax > 0 ? o.queueMax : kDefaultGuestQueueMax,
                           .maxIdle = workers};
}
}  // namespace

Lifecycle::Lifecycle(const Clock& clock, const GuestWorkOptions& guests)
    : clock_(clock), guests_(guestPoolOptions(guests)) {}

void Lifecycle::spawnCounted(std::function<void()> fn) {
  // Raised before the hand-over, or a waiter could see zero while the job is still queued.
  activeWorkers_.add(1);
  // Lowered by the guard wherever the job runs, on a pool thread or here.
  (void)workers_.run([this, fn = std::move(fn)] {
    WorkerGuard guard(activeWorkers_);
    fn();
  });
}

WorkerPool::Placement Lifecycle::spawnGuestWork(WorkLane lane, std::function<void()> fn) {
  activeWorkers_.add(1);
  return guests_.run(
      [this, fn = std::move(fn)] {
        WorkerGuard guard(activeWorkers_);
        fn();
      },
      lane);
}

void Lifecycle::setStartupTime(TimePoint t) {
  MutexLock lock(startupMu_);
  startupTime_ = t;
}

TimePoint Lifecycle::startupTime() const {
  MutexLock lock(startupMu_);
  return startupTime_;
}

}  // namespace velmora
