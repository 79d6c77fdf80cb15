// A value computed on demand and reused while it is younger than a set age, so that monitoring
// clients polling at once cost one round of database counts, not one each. When the value has
// aged, one caller computes the new one while the others are answered with the previous value;
// only when there is no value yet do they wait for that computation.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/mutex.hpp"

namespace velmora::admin {

template <class T>
class RecentValue {
 public:
  explicit RecentValue(std::chrono::milliseconds maxAge) : maxAge_(maxAge) {}

  // The kept value when it is young enough (or being renewed by another caller), else compute()'s.
  // A nullopt from compute (the source was unavailable) is passed on and drops the kept value;
  // with a zero age nothing is kept. Thread-safe; compute runs without the lock held.
  std::optional<T> get(const std::function<std::optional<T>()>& compute) EXCLUDES(mu_) {
    if (maxAge_.count() <= 0) return compute();
    MutexLock lock(mu_);
    computed_.wait(mu_, [this]() REQUIRES(mu_) { return value_ || !computing_; });
    if (value_ && (computing_ || std::chrono::steady_clock::now() - at_ < maxAge_)) return value_;
    computing_ = true;
    lock.unlock();
    std::optional<T> fresh = compute();
    lock.lock();
    value_ = fresh;
    at_ = std::chrono::steady_clock::now();
    computing_ = false;
    computed_.notifyAll();
    return fresh;
  }

 private:
  const std::chrono::milliseconds maxAge_;
  Mutex mu_;
  CondVar computed_;
  std::optional<T> value_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point at_ GUARDED_BY(mu_);
  bool computing_ GUARDED_BY(mu_) = false;
};

}  // namespace velmora::admin
