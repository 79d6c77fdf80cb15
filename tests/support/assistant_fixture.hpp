// The GoogleTest fixture over AssistantHarness: the assembled assistant around the fake WhatsApp
// client, the suite's test database, a fake gateway and a fake panel. A test chooses the clock
// and the other harness options in its constructor, fills its database, starts the panel and
// calls build(); it then drives guests through deliver() and reads what came of it from the
// client, the database, the gateway, the panel and the log. The members below carry the names
// the tests use; they alias the harness's parts.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "assistant_harness.hpp"
#include "fake_gateway.hpp"
#include "fake_http_server.hpp"
#include "test_database.hpp"

namespace velmora::testing {

// Whom one build() talks to; an empty field takes the fixture's own.
struct AssistantSetup {
  std::string gatewayUrl;  // the chat-completions base URL ("…/v1"); empty: the fixture's FakeGateway
  std::string panelUrl;    // empty: the fixture's fake panel
  Database* db = nullptr;  // empty: the suite's test database (tdb_)
};

class AssistantFixture : public ::testing::Test {
 protected:
  // The robustness tests' choice: real time without the conversation pauses (typing delays
  // would only slow the load down).
  static AssistantOptions noPauses() {
    AssistantOptions o;
    o.clock = AssistantOptions::ClockKind::NoPause;
    return o;
  }

  explicit AssistantFixture(AssistantOptions options = noPauses()) : harness_(std::move(options)) {}

  // Creates the suite database `dbName` with the welcome menu, which answers a guest's first
  // contact without the model, and starts the fake panel. Skips (or fails under
  // VELMORA_REQUIRE_DB=1) without a database server, leaving tdb_ null.
  void prepare(const std::string& dbName) {
    VELMORA_REQUIRE_TEST_DB(tdb_, dbName);
    tdb_->execScript(R"sql(
      INSERT INTO intent_rules (id, intent_name, keywords, response_type, response_text, is_active) VALUES
        (1, 'Menu Utama', '["menu","menu utama"]', 'static', 'Halo {namaPanggil}, selamat datang!\n1. Kamar', 1);
    )sql");
    startPanel();
  }

  // Starts the fake panel, receiving every webhook with "{}". A test serving other routes
  // registers them on panel_ and starts it itself instead.
  void startPanel() {
    panel_.server().Post(R"(/api/webhook/(.*))", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    panel_.start();
  }

  // Assembles the assistant (AssistantHarness::build) on the fixture's fakes and database, or
  // on what `setup` names instead.
  void build(const AssistantSetup& setup = {}) {
    ASSERT_TRUE(tdb_ || setup.db);
    AssistantPeers peers;
    peers.db = setup.db ? setup.db : &tdb_->db();
    peers.gatewayUrl = setup.gatewayUrl.empty() ? gateway_.baseUrl() : setup.gatewayUrl;
    peers.panelUrl = setup.panelUrl.empty() ? panel_.baseUrl() : setup.panelUrl;
    auto built = harness_.build(peers);
    ASSERT_TRUE(built) << built.error().message;
  }

  void TearDown() override { shutDown(); }

  // The shutdown order of the process (AssistantHarness::shutDown).
  void shutDown() { harness_.shutDown(); }
  // After shutDown(): a fresh process life for the next build().
  void renewLifecycle() { harness_.renewLifecycle(); }

  // Delivers one guest text through the client's event handler; does not wait.
  void deliver(const std::string& who, const std::string& text, const std::string& id, const std::string& name = "Tamu") {
    harness_.deliver(who, text, id, name);
  }
  void waitIdle() { harness_.waitIdle(); }
  // What a start does with the intake journal: reserves the messages left unanswered, answers
  // them and waits until they are; returns how many were reserved.
  size_t replayJournal() {
    const size_t reserved = assistant_->pipeline().reserveJournalReplay();
    assistant_->pipeline().startJournalReplay();
    waitIdle();
    return reserved;
  }
  // For lines printed by a message task still running: waits up to 10 s for one that carries
  // `fragment`.
  bool waitForLine(const std::string& fragment) {
    for (int i = 0; i < 2000; ++i) {
      if (sink_.contains(fragment)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return sink_.contains(fragment);
  }

  // The history rows of one guest as (role, message), in order.
  std::vector<std::pair<std::string, std::string>> history(const std::string& nomor) {
    return guestHistory(tdb_->db(), nomor);
  }

  Clock& clock() { return harness_.clock(); }
  // Renewed by renewLifecycle(): hold no reference across it.
  Lifecycle& lifecycle() { return harness_.lifecycle(); }

  std::unique_ptr<TestDatabase> tdb_;
  FakeGateway gateway_;
  FakeHttpServer panel_;
  AssistantHarness harness_;
  std::unique_ptr<Assistant>& assistant_ = harness_.assistant();
  const std::filesystem::path& dir_ = harness_.dir();
  CaptureSink& sink_ = harness_.sink();
  Logger& log_ = harness_.log();
  Config& cfg_ = harness_.cfg();
  AiConfigStore& aiConfig_ = harness_.aiConfig();
  IntentIndex& intentIndex_ = harness_.intentIndex();
  wa::testing::FakeClient* const client_ = &harness_.client();
};

}  // namespace velmora::testing
