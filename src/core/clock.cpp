#include "core/clock.hpp"

#include "core/mutex.hpp"

namespace velmora {

bool RealClock::sleepFor(Duration d, std::stop_token stop) {
  if (d <= Duration::zero()) return !stop.stop_requested();
  Mutex m;
  CondVar cv;
  MutexLock lock(m);
  // waitFor with a stop token returns true only when the predicate holds, i.e. on stop.
  bool stopped = cv.waitFor(m, stop, d, [] { return false; });
  return !stopped && !stop.stop_requested();
}

}  // namespace velmora
