#include "core/lifecycle.hpp"

namespace velmora {

void WaitGroup::add(int n) {
  MutexLock lock(mu_);
  count_ += n;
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
  return zero_.waitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return count_ == 0; });
}

void WaitGroup::wait() const {
  MutexLock lock(mu_);
  zero_.wait(mu_, [this]() REQUIRES(mu_) { return count_ == 0; });
}

bool OneShotTrigger::fire() {
  MutexLock lock(mu_);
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

void Lifecycle::spawnCounted(std::function<void()> fn) {
  activeWorkers_.add(1);
  try {
    workers_.run([this, fn = std::move(fn)] {
      WorkerGuard guard(activeWorkers_);
      fn();
    });
  } catch (...) {  // no thread could be started: the job never runs
    activeWorkers_.done();
    throw;
  }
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
