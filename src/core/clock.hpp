// Time and waiting, injected everywhere. Production code never reads the wall clock or sleeps
// directly: tests pass a fake clock whose sleeps return at once, benchmarks one without pauses,
// and every wait ends early when its stop token is triggered (shutdown).
#pragma once

#include <chrono>
#include <stop_token>

namespace velmora {

using Duration = std::chrono::nanoseconds;           // signed 64-bit nanoseconds
using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Current wall-clock time.
  virtual TimePoint now() const = 0;
  // Waits for d, or less when stop is requested. True when the full wait elapsed,
  // false when it was interrupted. Thread-safe.
  virtual bool sleepFor(Duration d, std::stop_token stop) = 0;
  // Fixed pauses of the conversation flow (typing waits, pacing) go through here so a
  // benchmark clock can skip them while keeping real time; defaults to sleepFor.
  virtual bool pause(Duration d, std::stop_token stop) { return sleepFor(d, stop); }
};

// The real clock: system time, interruptible sleeps.
class RealClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
  bool sleepFor(Duration d, std::stop_token stop) override;
};

// Real time and real waits, but the conversation-flow pauses return at once.
// Used by benchmarks and fast end-to-end runs (setting PIPELINE_PAUSES=off).
class NoPauseClock : public RealClock {
 public:
  bool pause(Duration, std::stop_token stop) override { return !stop.stop_requested(); }
};

}  // namespace velmora
