#include "assistant_harness.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>

namespace velmora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A fresh folder per harness: several harnesses of one process, and several test processes,
// never share one.
fs::path freshFolder() {
  static std::atomic<int> serial{0};
  fs::path dir = fs::temp_directory_path() /
                 ("velmora_assistant_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return dir;
}

std::unique_ptr<Clock> makeClock(AssistantOptions::ClockKind kind) {
  if (kind == AssistantOptions::ClockKind::Fake) return std::make_unique<FakeClock>();
  if (kind == AssistantOptions::ClockKind::Real) return std::make_unique<RealClock>();
  return std::make_unique<NoPauseClock>();
}

}  // namespace

AssistantHarness::AssistantHarness(AssistantOptions options)
    : options_(std::move(options)),
      dir_(freshFolder()),
      clock_(makeClock(options_.clock)),
      log_(options_.logSink ? *options_.logSink : sink_, *clock_),
      lifecycle_(std::make_unique<Lifecycle>(*clock_, options_.guestWork)),
      client_(options_.client ? options_.client : std::make_shared<wa::testing::FakeClient>()) {
  // The settings every user of the harness runs with; the gateway's and the panel's addresses
  // are set by build(). The model names are the ones the tests expect in the gateway requests.
  cfg_.GeminiAPIKey = "test-key";
  cfg_.LiteLLMModelRingan = "lite";
  cfg_.LiteLLMModelKompleks = "flash";
  cfg_.LiteLLMModelPro = "pro";
  cfg_.HumanResponseTimeout = 3min;
  cfg_.SesiChatExpiry = 24h;
  // One gateway attempt, no waits: a failing gateway shows at once as the forwarding text.
  cfg_.AIRetryMaxAttempts = 1;
  cfg_.AIRetryInitialDelay = 0s;
  cfg_.AIRetryMaxDelay = 0s;
  cfg_.OwnerTTLBot = 24h;
  cfg_.OwnerTTLHuman = 8h;
  cfg_.OwnerTTLWaitingHuman = 30min;
  cfg_.OwnerCleanupInterval = 24h;
  // What main reads from PIPELINE_PAUSES when it picks the clock.
  cfg_.PipelinePauses = options_.clock != AssistantOptions::ClockKind::NoPause;
}

AssistantHarness::~AssistantHarness() {
  shutDown();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

FakeClock& AssistantHarness::fakeClock() {
  auto* fake = dynamic_cast<FakeClock*>(clock_.get());
  if (!fake) {
    std::fprintf(stderr, "AssistantHarness::fakeClock: the harness runs on the no-pause clock\n");
    std::abort();
  }
  return *fake;
}

Status AssistantHarness::build(const AssistantPeers& peers) {
  if (!peers.db) return fail("AssistantHarness::build: no database");
  if (assistant_) return fail("AssistantHarness::build: the assistant is built already (shutDown() first)");
  cfg_.LiteLLMBaseURL = peers.gatewayUrl;
  cfg_.LaravelAPIBaseURL = peers.panelUrl;

  wa::WhatsAppSettings wa;
  wa.Backend = "fake";
  wa.SessionDBPath = (dir_ / "whatsapp_session.db").string();
  wa.MediaDir = (dir_ / "wa_media").string();
  wa.PanelBaseURL = peers.panelUrl;
  // Outgoing messages are not paced unless the options say so (the bare settings are unpaced):
  // the pacer's waits are checked on the fake clock in tests/whatsapp, and the load benchmark
  // measures the assistant, not WhatsApp's tolerance.
  wa.SendPacing = options_.sendPacing;
  wa.NewcomerWindow = cfg_.GuestNewcomerWindow;
  wa.ReadReceipts = options_.readReceipts;

  PipelineSettings ps;
  ps.panelWebhookBaseUrl = peers.panelUrl;
  // A webhook receiver that hangs gives up within 1.5 s, so a test waiting for the webhooks
  // (and shutdown) is not held for the default 10 s.
  ps.webhookTimeout = 1500ms;
  if (options_.localState) ps.localStateDbPath = (dir_ / "velmora_state.db").string();
  ps.voiceNotes = voiceNotes_;
  ps.mergeBursts = mergeBursts_;

  std::shared_ptr<wa::Client> client = client_;
  wa::Backend backend{"fake", nullptr, [client](wa::SessionStore&, const wa::Device&) {
                        return Result<std::shared_ptr<wa::Client>>(client);
                      }};
  assistant_ = std::make_unique<Assistant>(
      AssistantEnv{cfg_, log_, *clock_, *lifecycle_, *peers.db, aiConfig_, intentIndex_, panelConfig_, gemini_}, wa,
      ps, std::move(backend));
  if (auto started = assistant_->channel().initWhatsAppClient(); !started) {
    return wrap("AssistantHarness::build: the WhatsApp client did not start: ", started.error());
  }
  lifecycle_->setStartupTime(clock_->now() - 1min);
  return ok();
}

void AssistantHarness::shutDown() {
  if (!assistant_) return;
  lifecycle_->beginShutdown();
  lifecycle_->cancelApp();
  lifecycle_->activeWorkers().wait();
  assistant_->stop();
  assistant_.reset();
}

void AssistantHarness::renewLifecycle() { lifecycle_ = std::make_unique<Lifecycle>(*clock_, options_.guestWork); }

void AssistantHarness::deliver(const std::string& who, const std::string& text, const std::string& id,
                               const std::string& pushName) {
  auto evt = wa::testing::makeTextEvent(who, text, wa::kDefaultUserServer, id);
  evt.Info.PushName = pushName;
  evt.Info.Timestamp = clock_->now();
  client_->raise(evt);
}

}  // namespace velmora::testing
