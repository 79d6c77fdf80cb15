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

// The interrupt and terminate signals of a running process. Until the end of start-up they keep
// the operating system's default handling, so Ctrl+C during a slow start-up (panel fetch,
// database, WhatsApp connect) ends the process at once.
class StopSignals {
 public:
  // Catches SIGINT and SIGTERM from now on and remembers the first for wait(). Application::start
  // calls it before its last line, which tells the operator how to stop.
  static void catchFromNow();
  // Catches SIGINT and SIGTERM (in whichever thread the kernel delivers them; from catchFromNow()
  // on when that was called, so a signal sent in between is not lost) and waits for one
  // of them or the trigger; returns the signal's name ("interrupt", "terminated") or "Manual
  // Restart via API". Afterwards the default handling is back, so a further interrupt during
  // the graceful shutdown ends the process.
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
