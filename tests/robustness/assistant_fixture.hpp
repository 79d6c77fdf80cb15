// The assembled assistant around a fake WhatsApp client, the test database, a fake gateway and
// a fake panel, with a clock whose pipeline pauses return at once (typing delays would only
// slow the load down). Every test of this binary drives the wired pipeline through it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/gateway_support.hpp"
#include "app/assistant.hpp"
#include "fake_http_server.hpp"
#include "test_database.hpp"
#include "whatsapp/testing/fake_client.hpp"

namespace velmora::testing {

// How the fixture's gateway and panel behave; set before build().
struct AssistantSetup {
  std::string gatewayUrl;  // empty: the fixture's FakeGateway
  std::string panelUrl;    // empty: the fixture's FakeHttpServer
  Database* db = nullptr;  // empty: the suite's test database
};

class AssistantFixture : public ::testing::Test {
 protected:
  // Creates the suite database and starts the fake panel; the assistant is built by build().
  void prepare(const std::string& dbName) {
    VELMORA_REQUIRE_TEST_DB(tdb_, dbName);
    // The welcome menu answers a guest's first contact without the model.
    tdb_->execScript(R"sql(
      INSERT INTO intent_rules (id, intent_name, keywords, response_type, response_text, is_active) VALUES
        (1, 'Menu Utama', '["menu","menu utama"]', 'static', 'Halo {namaPanggil}, selamat datang!\n1. Kamar', 1);
    )sql");
    prepareFolderAndPanel(dbName);
  }

  // A fresh working folder (session file, media) and the fake panel receiving webhooks.
  void prepareFolderAndPanel(const std::string& name) {
    dir_ = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    panel_.server().Post(R"(/api/webhook/(.*))", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    panel_.start();
  }

  void build(const AssistantSetup& setup = {}) {
    ASSERT_TRUE(tdb_ || setup.db);
    Database& db = setup.db ? *setup.db : tdb_->db();
    cfg_.GeminiAPIKey = "test-key";
    cfg_.LiteLLMBaseURL = setup.gatewayUrl.empty() ? gateway_.baseUrl() : setup.gatewayUrl;
    cfg_.LiteLLMModelRingan = "lite";
    cfg_.LiteLLMModelKompleks = "flash";
    cfg_.LiteLLMModelPro = "pro";
    const std::string panelUrl = setup.panelUrl.empty() ? panel_.baseUrl() : setup.panelUrl;
    cfg_.LaravelAPIBaseURL = panelUrl;
    cfg_.HumanResponseTimeout = std::chrono::minutes(3);
    cfg_.SesiChatExpiry = std::chrono::hours(24);
    cfg_.AIRetryMaxAttempts = 1;
    cfg_.AIRetryInitialDelay = std::chrono::seconds(0);
    cfg_.AIRetryMaxDelay = std::chrono::seconds(0);
    cfg_.OwnerTTLBot = std::chrono::hours(24);
    cfg_.OwnerTTLHuman = std::chrono::hours(8);
    cfg_.OwnerTTLWaitingHuman = std::chrono::minutes(30);
    cfg_.OwnerCleanupInterval = std::chrono::hours(24);

    wa::WhatsAppSettings wa;
    wa.Backend = "fake";
    wa.SessionDBPath = (dir_ / "whatsapp_session.db").string();
    wa.MediaDir = (dir_ / "wa_media").string();
    wa.PanelBaseURL = panelUrl;
    PipelineSettings ps;
    ps.panelWebhookBaseUrl = panelUrl;
    ps.webhookTimeout = std::chrono::milliseconds(1500);

    wa::Backend backend{"fake", nullptr, [this](wa::SessionStore&, const wa::Device&) {
                          return Result<std::shared_ptr<wa::Client>>(std::shared_ptr<wa::Client>(client_));
                        }};
    assistant_ = std::make_unique<Assistant>(
        AssistantEnv{cfg_, log_, clock_, lifecycle(), db, aiConfig_, intentIndex_, panelConfig_, gemini_},
        wa, ps, std::move(backend));
    ASSERT_TRUE(assistant_->channel().initWhatsAppClient());
    lifecycle().setStartupTime(clock_.now() - std::chrono::minutes(1));
  }

  void TearDown() override {
    shutDown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The shutdown order of the process: no new work, cancel what runs, wait for the workers,
  // end the webhook tasks, then the objects go.
  void shutDown() {
    if (!assistant_) return;
    lifecycle().beginShutdown();
    lifecycle().cancelApp();
    lifecycle().activeWorkers().wait();
    assistant_->stop();
    assistant_.reset();
  }
  // After shutDown(): a fresh process life for the next build().
  void renewLifecycle() { lifecycleOwner_ = std::make_unique<Lifecycle>(clock_); }

  // Delivers one guest text through the client's event handler; does not wait.
  void deliver(const std::string& who, const std::string& text, const std::string& id, const std::string& name = "Tamu") {
    auto evt = wa::testing::makeTextEvent(who, text, "s.whatsapp.net", id);
    evt.Info.PushName = name;
    evt.Info.Timestamp = clock_.now();
    client_->raise(evt);
  }
  void waitIdle() { lifecycle().activeWorkers().wait(); }

  // The history rows of one guest as (role, message), in order.
  std::vector<std::pair<std::string, std::string>> history(const std::string& nomor) {
    return guestHistory(tdb_->db(), nomor);
  }

  std::unique_ptr<TestDatabase> tdb_;
  std::filesystem::path dir_;
  NoPauseClock clock_;
  CaptureSink sink_;
  Logger log_{sink_, clock_};
  std::unique_ptr<Lifecycle> lifecycleOwner_ = std::make_unique<Lifecycle>(clock_);
  Lifecycle& lifecycle() { return *lifecycleOwner_; }
  Config cfg_;
  FakeGateway gateway_;
  FakeHttpServer panel_;
  AiConfigStore aiConfig_;
  IntentIndex intentIndex_{log_};
  PanelConfigFetcher panelConfig_{PanelClientSettings{"http://127.0.0.1:1", "", 0}, aiConfig_, log_};
  HttpClient gemini_{std::chrono::seconds(45)};
  std::shared_ptr<wa::testing::FakeClient> client_ = std::make_shared<wa::testing::FakeClient>();
  std::unique_ptr<Assistant> assistant_;
};

}  // namespace velmora::testing
