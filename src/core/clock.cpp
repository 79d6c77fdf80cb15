#include "core/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace velmora {

bool RealClock::sleepFor(Duration d, std::stop_token stop) {
  if (d <= Duration::zero()) return !stop.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // wait_for with a stop token returns true only when the predicate holds, i.e. on stop.
  bool stopped = cv.wait_for(lock, stop, d, [] { return false; });
  return !stopped && !stop.stop_requested();
}

}  // namespace velmora
