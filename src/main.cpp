// Composition root: builds the process-wide objects in order, wires the subsystems together
// and runs start-up, the wait for a stop request and the graceful shutdown.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "core/ai_config.hpp"
#include "core/app.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/http_client.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"

using namespace velmora;

int main() {
  // Before any thread exists, so every thread inherits the blocked stop signals.
  StopSignals::block();

  RealClock wallClock;
  StdioSink sink;
  Logger log(sink, wallClock);

  // Initialisation: configuration, then the panel's AI configuration, then the model client.
  auto config = LoadConfig(log);
  if (!config) return 1;
  const Config& cfg = *config;

  NoPauseClock noPauseClock;
  Clock& clock = cfg.PipelinePauses ? static_cast<Clock&>(wallClock) : static_cast<Clock&>(noPauseClock);
  Lifecycle lifecycle(clock);

  AiConfigStore aiConfig;
  PanelConfigFetcher panelConfig(
      PanelClientSettings{cfg.LaravelAPIBaseURL, cfg.InternalAPIToken, cfg.CompanyID}, aiConfig, log);
  panelConfig.fetchAll();

  HttpClient httpClientGemini(std::chrono::seconds(45));

  // Entry point.
  Application app(lifecycle, log, clock);
  app.printBanner();
  auto db = app.connectDatabase(DbOptions{cfg.DBHost, cfg.DBPort, cfg.DBUser, cfg.DBPassword, cfg.DBName});
  if (!db) return 1;
  Database& database = **db;
  (void)database;

  AppHooks hooks;
  hooks.closeIdleHttp = [&] { httpClientGemini.closeIdleConnections(); };

  if (!app.start(hooks)) {
    std::fflush(nullptr);
    _exit(1);
  }

  const std::string reason = StopSignals::wait(lifecycle.shutdownChan());
  app.shutdown(reason, hooks, &database);

  // Workers still running past the budget must not outlive the objects they use.
  if (lifecycle.activeWorkers().count() > 0) {
    std::fflush(nullptr);
    _exit(0);
  }
  return 0;
}
