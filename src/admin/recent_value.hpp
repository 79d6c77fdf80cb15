// A value computed on demand and reused while it is younger than a set age, so that monitoring
// clients polling at once cost one round of database counts, not one each. When the value has
// aged, one caller computes the new one while the others are answered with the previous value;
// only when there is no value yet do they wait for that computation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace velmora::admin {

template <class T>
class RecentValue {
 public:
  explicit RecentValue(std::chrono::milliseconds maxAge) : maxAge_(maxAge) {}

  // The kept value when it is young enough (or being renewed by another caller), else compute()'s.
  // A nullopt from compute (the source was unavailable) is passed on and drops the kept value;
  // with a zero age nothing is kept.
  std::optional<T> get(const std::function<std::optional<T>()>& compute) {
    if (maxAge_.count() <= 0) return compute();
    std::unique_lock lock(mu_);
    computed_.wait(lock, [&] { return value_ || !computing_; });
    if (value_ && (computing_ || std::chrono::steady_clock::now() - at_ < maxAge_)) return value_;
    computing_ = true;
    lock.unlock();
    std::optional<T> fresh = compute();
    lock.lock();
    value_ = fresh;
    at_ = std::chrono::steady_clock::now();
    computing_ = false;
    computed_.notify_all();
    return fresh;
  }

 private:
  const std::chrono::milliseconds maxAge_;
  std::mutex mu_;
  std::condition_variable computed_;
  std::optional<T> value_;                    // guarded by mu_
  std::chrono::steady_clock::time_point at_;  // guarded by mu_
  bool computing_ = false;                    // guarded by mu_
};

}  // namespace velmora::admin
