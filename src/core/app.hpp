// The process's start-up and graceful shutdown, step by step, with their console lines.
// Subsystems plug in through AppHooks (filled by main); a hook left empty is skipped, so the
// sequence can be exercised in tests with only the parts under test.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/result.hpp"

namespace velmora {

using Deadline = std::chrono::steady_clock::time_point;

struct AppHooks {
  // Startup step 4: the background loops (each prints its own "[INIT]" line).
  std::function<void()> startBackgroundLoops;
  // Startup step 5: restore staff-owned conversations; then count those in state "HUMAN".
  std::function<Status()> loadOwnership;
  std::function<int()> countHumanOwners;
  // Startup step 7: create and connect the WhatsApp client. An error is fatal (exit 1); the
  // hook prints its own "[FATAL]" line.
  std::function<Status()> startWhatsApp;
  // Startup step 8: admin API and monitoring page (each decides by its own setting).
  std::function<void()> startServers;

  // Shutdown steps 3 to 6.
  std::function<void()> disconnectWhatsApp;
  std::function<void(Deadline)> stopDashboard;
  std::function<void(Deadline)> stopAdminAPI;
  std::function<void()> stopCleanupTicker;
  // Shutdown step 8: close the WhatsApp session store (empty hook: there is no store) and the
  // model client's idle connections.
  std::function<Status()> closeSessionStore;
  std::function<void()> closeIdleHttp;
};

// Blocks SIGINT and SIGTERM in the calling thread (call first in main, before any thread is
// started, so every thread inherits the mask) and later waits for them synchronously.
class StopSignals {
 public:
  static void block();
  // Waits for SIGINT, SIGTERM or the trigger; returns the signal's name ("interrupt",
  // "terminated") or "Manual Restart via API". Afterwards the signals are unblocked in this
  // thread, so a further interrupt gets the default handling.
  static std::string wait(const OneShotTrigger& trigger);
};

class Application {
 public:
  static constexpr Duration kShutdownTimeout = std::chrono::seconds(30);

  Application(Lifecycle& lifecycle, Logger& log, const Clock& clock, Duration shutdownTimeout = kShutdownTimeout)
      : lifecycle_(lifecycle), log_(log), clock_(clock), shutdownTimeout_(shutdownTimeout) {}

  // Startup step 1.
  void printBanner();
  // Startup step 3: connects the panel database; prints the fatal line on failure.
  Result<std::unique_ptr<Database>> connectDatabase(const DbOptions& options);
  // Startup steps 4 to 10. Returns an error when a fatal step failed (caller exits 1).
  Status start(AppHooks& hooks);
  // Shutdown steps 1 to 8 with one shared budget; `db` may be null.
  void shutdown(const std::string& reason, AppHooks& hooks, Database* db);

 private:
  Lifecycle& lifecycle_;
  Logger& log_;
  const Clock& clock_;
  const Duration shutdownTimeout_;
};

}  // namespace velmora
