#include "core/lifecycle.hpp"

namespace velmora {

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    zero_.notify_all();
  }
}

void WaitGroup::done() { add(-1); }

int WaitGroup::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool WaitGroup::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return zero_.wait_until(lock, deadline, [&] { return count_ == 0; });
}

void WaitGroup::wait() const {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ == 0; });
}

bool OneShotTrigger::fire() {
  std::lock_guard lock(mu_);
  if (fired_) return false;
  fired_ = true;
  cv_.notify_all();
  return true;
}

bool OneShotTrigger::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool OneShotTrigger::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return fired_; });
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
  std::lock_guard lock(startupMu_);
  startupTime_ = t;
}

TimePoint Lifecycle::startupTime() const {
  std::lock_guard lock(startupMu_);
  return startupTime_;
}

}  // namespace velmora
