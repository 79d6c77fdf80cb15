// A clock for tests: time moves only when told, and sleeps advance it at once (recording
// how long the code asked to wait).
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "core/clock.hpp"

namespace velmora::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1767225600)))  // 2026-01-01T00:00:00Z
      : now_(start) {}
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleepFor(Duration d, std::stop_token stop) override {
    std::function<void(Duration)> hook;
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      if (stop.stop_requested()) return false;
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
      hook = onSleep_;
    }
    if (hook) hook(d);
    return true;
  }
  // Called after each sleep with its length, on the sleeping thread and outside the clock's
  // lock: a test acts at the moment the code waits (empty: none).
  void onSleep(std::function<void(Duration)> hook) {
    std::lock_guard lock(mu_);
    onSleep_ = std::move(hook);
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  void set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::vector<Duration> sleeps_;
  std::function<void(Duration)> onSleep_;
};

}  // namespace velmora::testing
