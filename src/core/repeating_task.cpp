/*
 * Runs a function periodically on a lifecycle thread whose sleep either of two stop tokens can cut
 * short; start() and stop() share the thread handle under one mutex.
 */
#include "core/repeating_task.hpp"

#include <utility>

namespace velmora {

void RepeatingTask::start(Lifecycle& lifecycle, Duration interval, std::function<void()> fn) {
  MutexLock lock(mu_);
  if (thread_.joinable()) return;
  thread_ = lifecycle.startBackgroundLoop([interval, fn = std::move(fn)](std::stop_token self, std::stop_token app) {
    std::stop_source wake;
    std::stop_callback onApp(app, [&] { wake.request_stop(); });
    std::stop_callback onSelf(self, [&] { wake.request_stop(); });
    RealClock wall;
    while (wall.sleepFor(interval, wake.get_token())) fn();
  });
}

void RepeatingTask::stop() {
  // Takes the handle over so that the join happens without holding mu_.
  std::jthread thread;
  {
    MutexLock lock(mu_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

}  // namespace velmora
