// The assembled assistant for tests and benchmarks: the same Assistant main builds, around the
// fake WhatsApp client, a database the caller opens, a gateway and a panel the caller points it
// at, and the clock the caller chooses. The flow tests, the robustness tests and the load
// benchmark all assemble it here, so the settings they run with are written once (below, in
// the constructor and build()). No test framework in here: the benchmark links it too; the
// GoogleTest fixture over it is assistant_fixture.hpp.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/assistant.hpp"
#include "core/result.hpp"
#include "fake_clock.hpp"
#include "whatsapp/testing/fake_client.hpp"

namespace velmora::testing {

// What the harness is made of; read once, by the constructor.
struct AssistantOptions {
  enum class ClockKind {
    Fake,     // FakeClock: time moves only when the test says so, pauses return at once
    NoPause,  // real time, fixed conversation pauses return at once (main with PIPELINE_PAUSES=false)
    Real,     // real time with the conversation pauses (main with its defaults; the flood benchmark)
  };
  ClockKind clock = ClockKind::Fake;
  // Keeps the process's local state file (intake journal, webhook outbox) in the working folder,
  // as main does by default. Off: nothing survives a rebuild and webhooks are not journalled.
  bool localState = false;
  // The fake WhatsApp client the backend hands out (a subclass, e.g. one that times its sends);
  // null: a plain FakeClient.
  std::shared_ptr<wa::testing::FakeClient> client;
  // Where the log lines go; null: the harness's own CaptureSink (sink()).
  LogSink* logSink = nullptr;
  // Pacing of outgoing messages. Off unless a user turns it on (the flood benchmark measures
  // what a guest waits with the pacer of a real deployment).
  wa::SendPacingSettings sendPacing;
  // Sizes of the guest pool (the defaults: main's without GUEST_WORKERS and GUEST_QUEUE_MAX).
  GuestWorkOptions guestWork;
  // WA_READ_RECEIPTS: guests' messages marked read once answered (main's default: on).
  bool readReceipts = true;
};

// Whom one build of the assistant talks to.
struct AssistantPeers {
  Database* db = nullptr;  // required
  std::string gatewayUrl;  // the chat-completions base URL, ending in "/v1"
  std::string panelUrl;    // the panel: AI configuration, media, webhooks
};

class AssistantHarness {
 public:
  explicit AssistantHarness(AssistantOptions options = {});
  // Shuts the assistant down (shutDown()) and removes the working folder.
  ~AssistantHarness();
  AssistantHarness(const AssistantHarness&) = delete;
  AssistantHarness& operator=(const AssistantHarness&) = delete;

  // Assembles the assistant as main does, starts its WhatsApp client (the fake one) and dates
  // the process start a minute back, so messages stamped now are not dropped as older than the
  // start. After shutDown() (and renewLifecycle()) it builds a new
  // one. An error when the database is missing or the client does not start.
  Status build(const AssistantPeers& peers);

  // The shutdown order of the process: no new work, cancel what runs, wait for the workers,
  // end the webhook tasks, then the objects go. Nothing happens without an assistant.
  void shutDown();
  // After shutDown(): a fresh process life (lifecycle()) for the next build().
  void renewLifecycle();

  // Delivers one guest text through the client's event handler, stamped now; does not wait.
  void deliver(const std::string& who, const std::string& text, const std::string& id,
               const std::string& pushName = "Tamu");
  // Waits until every message task has ended.
  void waitIdle() { lifecycle().activeWorkers().wait(); }

  // Null before build() and after shutDown(); a test that runs the shutdown steps itself may
  // reset it.
  std::unique_ptr<Assistant>& assistant() { return assistant_; }
  Clock& clock() { return *clock_; }
  // The fake clock; only with ClockKind::Fake (aborts otherwise).
  FakeClock& fakeClock();
  Logger& log() { return log_; }
  // The harness's own sink; empty when AssistantOptions::logSink took the lines.
  CaptureSink& sink() { return sink_; }
  Lifecycle& lifecycle() { return *lifecycle_; }
  // Read by the assistant when it is built and, for the admin API, when that starts: a test may
  // change it in between.
  Config& cfg() { return cfg_; }
  // Guests' voice notes (PipelineSettings::voiceNotes), read by build() like cfg().
  VoiceNoteSettings& voiceNotes() { return voiceNotes_; }
  // PIPELINE_MERGE_BURSTS (PipelineSettings::mergeBursts), read by build() like cfg().
  bool& mergeBursts() { return mergeBursts_; }
  AiConfigStore& aiConfig() { return aiConfig_; }
  IntentIndex& intentIndex() { return intentIndex_; }
  PanelConfigFetcher& panelConfig() { return panelConfig_; }
  HttpClient& gemini() { return gemini_; }
  wa::testing::FakeClient& client() { return *client_; }
  // The working folder: WhatsApp session file, incoming media ("wa_media") and the local state
  // file. Created by the constructor, empty.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  const AssistantOptions options_;
  std::filesystem::path dir_;
  std::unique_ptr<Clock> clock_;
  CaptureSink sink_;
  Logger log_;
  std::unique_ptr<Lifecycle> lifecycle_;
  Config cfg_;
  VoiceNoteSettings voiceNotes_;
  bool mergeBursts_ = true;
  AiConfigStore aiConfig_;
  IntentIndex intentIndex_{log_};
  // The assistant's fetcher of the panel's AI configuration (the admin API reloads through it).
  // It points at a closed port: a test that needs the panel's configuration fetches it from its
  // own panel before build().
  PanelConfigFetcher panelConfig_{PanelClientSettings{"http://127.0.0.1:1", "", 0}, aiConfig_, log_};
  HttpClient gemini_{std::chrono::seconds(45)};
  std::shared_ptr<wa::testing::FakeClient> client_;
  std::unique_ptr<Assistant> assistant_;
};

}  // namespace velmora::testing
