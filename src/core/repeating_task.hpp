// A function run every interval of real time on a counted background thread of the lifecycle
// (Lifecycle::startBackgroundLoop), until stop() or the application's stop. The wait is real
// time whatever clock the caller runs on: what is due is for the function to read from its own
// clock. Thread-safe; destroying the task stops it.
#pragma once

#include <functional>
#include <thread>

#include "core/clock.hpp"
#include "core/lifecycle.hpp"
#include "core/mutex.hpp"

namespace velmora {

class RepeatingTask {
 public:
  RepeatingTask() = default;
  ~RepeatingTask() { stop(); }
  RepeatingTask(const RepeatingTask&) = delete;
  RepeatingTask& operator=(const RepeatingTask&) = delete;

  // Starts the thread (once; later calls do nothing): `fn` runs after each `interval`.
  void start(Lifecycle& lifecycle, Duration interval, std::function<void()> fn);
  // Ends the thread and waits for it (a run in progress finishes first). Idempotent.
  void stop();

 private:
  Mutex mu_;
  std::jthread thread_ GUARDED_BY(mu_);
};

}  // namespace velmora
