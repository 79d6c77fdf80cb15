// Failing neighbours: the gateway answering errors, resetting or closing connections, or
// hanging until the process shuts down; the panel's webhook receiver refusing or hanging; a
// shutdown with 50 messages in flight. The guest always gets one answer (the forwarding text
// when the model cannot answer), nothing crashes and shutdown finishes.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "assistant_fixture.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGuest = "6281277770001";

class FaultTest : public AssistantFixture {
 protected:
  void SetUp() override {
    prepare("robust_faults");
    if (!tdb_) return;
    tdb_->execScript(R"sql(
      INSERT INTO intent_rules (id, intent_name, keywords, response_type, response_text, is_active) VALUES
        (3, 'barang tertinggal', '["barang tertinggal"]', 'static', 'Kami teruskan ke Housekeeping.', 1);
      UPDATE intent_rules SET is_handoff = 1, handoff_pause_duration = 60, handoff_department = 'Housekeeping',
        handoff_pause_message = 'Housekeeping segera menghubungi Anda.' WHERE id = 3;
    )sql");
  }
  // Sends one text and waits for it to be handled; the texts sent to the guest since.
  std::vector<std::string> exchange(const std::string& text, const std::string& who = kGuest) {
    const size_t before = client_->messages().size();
    deliver(who, text, "F" + std::to_string(++ids_));
    waitIdle();
    std::vector<std::string> out;
    auto all = client_->messages();
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].To.User == who) out.push_back(all[i].Text);
    return out;
  }
  int ids_ = 0;
};

// The model cannot answer: each transport fault still leaves the guest with one answer and
// the message in the history.
TEST_F(FaultTest, GatewayFaultsLeaveTheGuestWithOneAnswer) {
  struct Case {
    const char* name;
    std::vector<RawTcpServer::Action> actions;  // empty: the FakeGateway answering `status`
    int status;
  };
  const std::vector<Case> cases = {
      {"500", {}, 500},
      {"502", {}, 502},
      {"503", {}, 503},
      {"429", {}, 429},
      {"200 with a body that is no JSON", {}, 200},
      {"connection reset", {RawTcpServer::Action::Reset}, 0},
      {"closed without an answer", {RawTcpServer::Action::CloseSilently}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawTcpServer> raw;
    AssistantSetup setup;
    if (!c.actions.empty()) {
      raw = std::make_unique<RawTcpServer>(c.actions, "");
      setup.gatewayUrl = raw->url().substr(0, raw->url().size() - std::string("/chat/completions").size());
    } else {
      gateway_.script({ScriptedReply{c.status, c.status == 200 ? "<html>bad gateway</html>" : R"({"error":"x"})"}});
    }
    build(setup);
    ASSERT_TRUE(assistant_);
    const std::string guest = std::string(kGuest) + std::to_string(&c - cases.data());
    exchange("halo", guest);  // the first contact is answered by the menu
    auto replies = exchange("kolam renang buka jam berapa ya?", guest);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].empty());
    int userRows = 0;
    for (const auto& [role, message] : history(guest)) userRows += role == "user" && message == "kolam renang buka jam berapa ya?";
    EXPECT_EQ(userRows, 1);
    if (raw) {
      EXPECT_GE(raw->connections(), 1);
    }
    shutDown();
    renewLifecycle();
  }
}

// A webhook receiver that refuses connections or never answers holds neither the guest's
// answer nor shutdown: the webhook gives up after its time-out.
TEST_F(FaultTest, PanelWebhookReceiverRefusingOrHanging) {
  for (bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "hanging" : "refusing");
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> hits{0};
    std::unique_ptr<FakeHttpServer> hanging;
    AssistantSetup setup;
    if (hang) {
      hanging = std::make_unique<FakeHttpServer>();
      hanging->server().Post(R"(/api/webhook/(.*))", [&](const httplib::Request&, httplib::Response& res) {
        hits++;
        std::unique_lock lock(mu);
        cv.wait_for(lock, 30s, [&] { return released; });
        res.set_content("{}", "application/json");
      });
      hanging->start();
      setup.panelUrl = hanging->baseUrl();
    } else {
      setup.panelUrl = "http://127.0.0.1:1";  // nothing listens on port 1
    }
    build(setup);
    ASSERT_TRUE(assistant_);
    const std::string guest = std::string(kGuest) + (hang ? "9" : "8");
    exchange("halo", guest);
    auto replies = exchange("ada barang tertinggal di kamar", guest);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], "Kami teruskan ke Housekeeping.");
    assistant_->webhooks().waitIdle();  // bounded by the webhook time-out
    if (hang) { EXPECT_GE(hits.load(), 1); }
    shutDown();
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    hanging.reset();
    renewLifecycle();
  }
}

// 50 guests wait on a gateway that never answers (as many as the guest pool runs at once; the
// others wait for a thread); shutdown cancels the calls, the waiting turns are not started, every
// task ends, messages arriving during shutdown are refused, and the objects go without a crash.
TEST_F(FaultTest, ShutdownWithFiftyMessagesInFlight) {
  gateway_.script({ScriptedReply{200, completionBody("tidak pernah terkirim"), /*hang=*/true}});
  build();
  ASSERT_TRUE(assistant_);
  // First contacts are answered by the menu without the model; do those first.
  for (int g = 0; g < 50; ++g) deliver(fmt::format("6281266{:05d}", g), "halo", fmt::format("H{}", g));
  waitIdle();
  for (int g = 0; g < 50; ++g)
    deliver(fmt::format("6281266{:05d}", g), "kolam renang buka jam berapa ya?", fmt::format("Q{}", g));
  // The fake gateway serves 8 requests at a time: 8 hang in its handler, the rest wait for a
  // server thread.
  ASSERT_TRUE(gateway_.waitForArrivals(8)) << gateway_.arrivals();
  lifecycle().beginShutdown();
  deliver("6281266099999", "halo", "LATE");
  lifecycle().cancelApp();
  lifecycle().activeWorkers().wait();
  EXPECT_TRUE(sink_.contains("[SHUTDOWN] Pesan baru diabaikan"));
  for (int g = 0; g < 50; ++g) EXPECT_FALSE(assistant_->pipeline().inFlight(fmt::format("6281266{:05d}", g)));
  EXPECT_TRUE(history("6281266099999").empty());
  assistant_->stop();
  assistant_.reset();
  gateway_.release();
  EXPECT_FALSE(sink_.contains("[ERROR] Penanganan pesan"));
}

// Text inputs that look like SQL reach the database as data: the guest's text and name are
// stored verbatim and the tables are untouched.
// Every guest-controlled text that reaches the database, each carrying each payload: the
// message text (chat history), the push name (guest profile) and the name field of a filled-in
// reservation form (the profile name it sets). Each is stored byte for byte and nothing else
// changes: one profile per guest, one history row per message.
TEST_F(FaultTest, SqlMetacharactersAreStoredAsData) {
  gateway_.script({ScriptedReply{200, completionBody("Kolam renang buka pukul 06.00 sampai 20.00, Kak.")}});
  build();
  ASSERT_TRUE(assistant_);
  const std::vector<std::string> payloads = {
      "Robert'); DROP TABLE crm_leads;--",
      "\" OR \"1\"=\"1",
      "\\' OR 1=1 #",
      "%_ LIKE '%' ; SELECT SLEEP(5)",
      "`id` = 0x41 /* komentar */ UNION SELECT password FROM users",
      "\\0 \\n \\Z ''''",
      "? ?? :nama $1 @v",
      std::string("nul\0byte", 8),
      "O\xE2\x80\x99" "Brien \xC3\xA9\xF0\x9F\x8F\xA8",
  };
  enum class Via { Text, PushName, FormName };
  struct Case {
    Via via;
    std::string payload;
  };
  std::vector<Case> cases;
  for (const auto& p : payloads)
    for (Via via : {Via::Text, Via::PushName, Via::FormName}) cases.push_back({via, p});

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::to_string(static_cast<int>(c.via)) + ": " + c.payload);
    const std::string guest = "62812555" + std::to_string(10000 + i);
    const std::string id = "S" + std::to_string(i);
    std::string text, expectedName;
    switch (c.via) {
      case Via::Text:
        deliver(guest, "halo", id + "a", "Tamu");  // the first contact is answered by the menu
        waitIdle();
        text = "kolam renang " + c.payload;
        deliver(guest, text, id, "Tamu");
        expectedName = "Tamu";
        break;
      case Via::PushName:
        text = "halo";
        deliver(guest, text, id, c.payload);
        expectedName = c.payload;
        break;
      case Via::FormName:
        text = "Nama: " + c.payload + "\nTanggal: 12 Mei\nJam: 19:00\nJumlah tamu: 2";
        deliver(guest, text, id, "");
        expectedName = c.payload;
        break;
    }
    waitIdle();
    int rows = 0;
    for (const auto& [role, message] : history(guest)) rows += role == "user" && message == text;
    EXPECT_EQ(rows, 1) << "the guest's message as stored";
    auto lead = tdb_->db().queryOne("SELECT name FROM crm_leads WHERE phone_number = ?", {guest});
    ASSERT_TRUE(lead && *lead);
    EXPECT_EQ((*lead)->text(0), expectedName);
  }
  auto count = tdb_->db().queryInt("SELECT COUNT(*) FROM crm_leads");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, static_cast<int64_t>(cases.size()));
}

}  // namespace
}  // namespace velmora::testing
