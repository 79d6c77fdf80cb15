// Composition root: reads the configuration and the panel's AI configuration, connects the
// database, assembles the assistant, and runs start-up, the wait for a stop request and the
// graceful shutdown.
#include <unistd.h>

#include <cstdio>

#include "app/assistant.hpp"
#include "whatsapp/bridge_client.hpp"
#include "whatsapp/bridge_settings.hpp"

using namespace velmora;

int main() {
  // Interrupt and terminate keep their default handling (the process ends at once) until
  // start-up is complete and StopSignals catches them (see Application::start).
  RealClock wallClock;
  StdioSink sink;
  Logger log(sink, wallClock);

  // Initialisation: configuration, then the panel's AI configuration (which also rebuilds the
  // intent keyword index), then the model client.
  auto config = LoadConfig(log);
  if (!config) return 1;
  const Config& cfg = *config;

  NoPauseClock noPauseClock;
  Clock& clock = cfg.PipelinePauses ? static_cast<Clock&>(wallClock) : static_cast<Clock&>(noPauseClock);
  Lifecycle lifecycle(clock, GuestWorkOptions{cfg.GuestWorkers, cfg.GuestQueueMax});

  // The backend keeps a reference to these settings: they live until main returns.
  const wa::WhatsAppSettings waSettings = wa::loadWhatsAppSettings(cfg, &log);
  auto backend = wa::selectBackend(waSettings, clock, log, [&]() -> Result<wa::Backend> {
    wa::BridgeSettings bridge = wa::loadBridgeSettings(log);
    if (Status s = wa::checkBridgeSettings(bridge); !s) return tl::unexpected(s.error());
    return wa::makeBridgeBackend(waSettings, std::move(bridge), clock, log);
  });
  if (!backend) {
    log.stdlog("[FATAL] {}", backend.error().message);
    return 1;
  }
  PipelineSettings pipelineSettings = loadPipelineSettings(log);

  AiConfigStore aiConfig;
  IntentIndex intentIndex(log);
  PanelConfigFetcher panelConfig(
      PanelClientSettings{cfg.LaravelAPIBaseURL, cfg.InternalAPIToken, cfg.CompanyID}, aiConfig, log);
  panelConfig.setOnLoaded(intentIndex.onLoadedHook());
  panelConfig.fetchAll();

  HttpClient httpClientGemini(std::chrono::seconds(45));

  // Entry point.
  Application app(lifecycle, log, clock);
  app.printBanner();
  auto db = app.connectDatabase(DbOptions{cfg.DBHost, cfg.DBPort, cfg.DBUser, cfg.DBPassword, cfg.DBName});
  if (!db) return 1;

  Assistant assistant(
      AssistantEnv{cfg, log, clock, lifecycle, **db, aiConfig, intentIndex, panelConfig, httpClientGemini},
      waSettings, std::move(pipelineSettings), std::move(*backend));
  AppHooks hooks = assistant.hooks();

  if (!app.start(hooks)) {
    std::fflush(nullptr);
    _exit(1);
  }

  const std::string reason = StopSignals::wait(lifecycle.shutdownChan());
  app.shutdown(reason, hooks, db->get());
  assistant.stop();

  // Workers still running past the budget must not outlive the objects they use.
  if (lifecycle.activeWorkers().count() > 0) {
    std::fflush(nullptr);
    _exit(0);
  }
  return 0;
}
