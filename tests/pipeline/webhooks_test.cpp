#include "pipeline/webhooks.hpp"

#include <condition_variable>

#include <gtest/gtest.h>

#include "core/lifecycle.hpp"
#include "fake_clock.hpp"
#include "fake_http_server.hpp"
#include "state/crm_repository.hpp"
#include "test_database.hpp"

namespace velmora {
namespace {

using testing::FakeClock;
using testing::FakeHttpServer;

// A panel that records every webhook body in its handler (before answering) and can be told
// to hold its answers until released.
class FakePanel {
 public:
  struct Hit {
    std::string path;
    std::string contentType;
    std::string body;
  };

  FakePanel() {
    server_.server().Post(R"(/api/webhook/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      hits_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
      arrived_.notify_all();
      released_.wait(lock, [this] { return !holding_; });
      res.status = status_;
      res.set_content("{\"ok\":true}", "application/json");
    });
    server_.start();
  }
  ~FakePanel() {
    release();
    server_.stop();
  }

  std::string baseUrl() const { return server_.baseUrl(); }
  std::vector<Hit> hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }
  void setStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    released_.notify_all();
  }
  void waitForHits(size_t n) {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return hits_.size() >= n; });
  }

 private:
  FakeHttpServer server_;
  std::mutex mu_;
  std::condition_variable arrived_, released_;
  std::vector<Hit> hits_;  // guarded by mu_
  int status_ = 200;       // guarded by mu_
  bool holding_ = false;   // guarded by mu_
};

class FakeSessions : public HandoffSessions {
 public:
  std::optional<std::vector<TurnChat>> session;
  Result<std::vector<TurnChat>> stored = fail("sql: no rows in result set");
  struct Pause {
    std::string nomorWA;
    int64_t minutes;
    std::string message;
  };
  std::vector<Pause> pauses;
  int storedLoads = 0;

  std::optional<std::vector<TurnChat>> snapshot(const std::string&) override { return session; }
  Result<std::vector<TurnChat>> loadStoredTurns(const std::string&) override {
    ++storedLoads;
    return stored;
  }
  void pause(const std::string& nomorWA, int64_t minutes, const std::string& message) override {
    pauses.push_back({nomorWA, minutes, message});
  }
};

class WebhooksTest : public ::testing::Test {
 protected:
  FakePanel panel_;
  FakePanel intentPanel_;  // the configured panel base URL, a different server
  FakeSessions sessions_;
  CaptureSink sink_;
  FakeClock clock_;
  Logger log_{sink_, clock_};

  std::unique_ptr<PanelWebhooks> make(int64_t companyId = 4, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return std::make_unique<PanelWebhooks>(
        WebhookSettings{panel_.baseUrl(), intentPanel_.baseUrl(), companyId, timeout}, sessions_, log_);
  }
};

TEST(WebhookBody, SortedCompactAndFullyEscaped) {
  EXPECT_EQ(encodeWebhookBody({{"z", "1"}, {"a", "x\"y\\z\n\r\t<b>&\x01\x1f"}}),
            R"({"a":"x\"y\\z\n\r\t\u003cb\u003e\u0026\u0001\u001f","z":"1"})");
  EXPECT_EQ(encodeWebhookBody({{"k", "caf\xC3\xA9 \xE2\x80\xA8 \xFF!"}}), "{\"k\":\"caf\xC3\xA9 \\u2028 \xEF\xBF\xBD!\"}");
  EXPECT_EQ(encodeWebhookBody({}), "{}");
}

TEST_F(WebhooksTest, EscalationReminderIsOneLineWithQuoteEscaped) {
  auto hooks = make();
  hooks->startEscalationReminder("628111", "Halo \"kak\"\nmasih ditunggu");
  hooks->waitIdle();
  const auto hits = panel_.hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "/api/webhook/escalation-reminder");
  EXPECT_EQ(hits[0].contentType, "application/json");
  EXPECT_EQ(hits[0].body, R"({"message":"Halo \"kak\" masih ditunggu","phone_number":"628111"})");
  EXPECT_TRUE(sink_.lines().empty());  // neither success nor failure is logged
}

TEST_F(WebhooksTest, IntentHandoffGoesToConfiguredPanel) {
  auto hooks = make(0);
  hooks->startIntentHandoff("628111", "", "Keluhan Kamar", "Housekeeping", "handuk");
  hooks->waitIdle();
  ASSERT_EQ(intentPanel_.hits().size(), 1u);
  EXPECT_TRUE(panel_.hits().empty());
  const auto hit = intentPanel_.hits()[0];
  EXPECT_EQ(hit.path, "/api/webhook/general-handoff");
  EXPECT_EQ(hit.body,
            R"({"company_id":"0","original_wa":"628111","phone_number":"628111",)"
            R"j("rule_name":"Keluhan Kamar (Housekeeping)","trigger":"handuk","wa_name":""})j");
  EXPECT_EQ(sink_.lines(), (std::vector<std::string>{"[WEBHOOK] Intent Handoff notification sent for 628111. Status: 200"}));
}

TEST_F(WebhooksTest, GeneralHandoffPostsRuleThenPauses) {
  panel_.setStatus(500);
  auto hooks = make(0);
  hooks->startHandoff({.nomorWA = "628111", .profileName = "Rina", .messageText = "mau bicara dengan staf",
                       .ruleName = "Bicara Staf", .actionType = "general", .trigger = "staf",
                       .pauseMinutes = 45, .pauseMessage = "Tunggu ya"});
  hooks->waitIdle();
  const auto hits = panel_.hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "/api/webhook/general-handoff");
  EXPECT_EQ(hits[0].body,
            R"({"company_id":"0","original_wa":"628111","phone_number":"628111",)"
            R"("rule_name":"Bicara Staf","trigger":"staf","wa_name":"Rina"})");
  EXPECT_TRUE(sink_.contains("[WEBHOOK] General handoff sent for 628111 (Bicara Staf). Status: 500"));
  ASSERT_EQ(sessions_.pauses.size(), 1u);
  EXPECT_EQ(sessions_.pauses[0].minutes, 45);
  EXPECT_EQ(sessions_.pauses[0].message, "Tunggu ya");
}

const char* kForm = "*Nama:* Budi\n*Tanggal:* 12 Mei\nJam: 19:00\nJumlah tamu: 4\nPromo: Hemat";

TEST_F(WebhooksTest, PaymentConfirmationUsesFormTwoMessagesBack) {
  sessions_.session = std::vector<TurnChat>{{"user", "Nama: Lama\nTanggal: 1 Mei"},
                                            {"model", "konfirmasi"},
                                            {"user", kForm},
                                            {"model", "KONFIRMASI DAN PEMBAYARAN\nNama: x\nTanggal: y"},
                                            {"user", "ok"},
                                            {"model", "baik"}};
  auto hooks = make(4);
  hooks->startHandoff({.nomorWA = "628111", .profileName = "Kak", .messageText = "10",
                       .ruleName = "Konfirmasi Pembayaran Restoran", .actionType = "restaurant_reservation",
                       .trigger = "", .pauseMinutes = 30, .pauseMessage = "Mohon ditunggu"});
  hooks->waitIdle();
  const auto hits = panel_.hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "/api/webhook/payment-confirmation");
  EXPECT_EQ(hits[0].body,
            R"({"company_id":"4","guest_count":"4","guest_name":"Budi","original_wa":"628111",)"
            R"("phone_number":"628111","promo":"Hemat","reservation_date":"12 Mei","reservation_time":"19:00",)"
            R"("wa_name":"Kak"})");
  EXPECT_EQ(sessions_.storedLoads, 0);
  EXPECT_TRUE(sink_.contains("[WEBHOOK] Payment confirmation sent for 628111. Status: 200"));
  ASSERT_EQ(sessions_.pauses.size(), 1u);
}

TEST_F(WebhooksTest, PaymentConfirmationFallsBackToStoredHistoryThenMessage) {
  sessions_.session = std::vector<TurnChat>{};  // a session without turns
  sessions_.stored = std::vector<TurnChat>{{"user", "Nama: Sari\nNo WA: 0812\nWaktu: 18.00"}, {"model", "ok"}};
  auto hooks = make(4);
  HandoffNotice notice{.nomorWA = "628222", .profileName = "Sari P", .messageText = "bayar",
                       .ruleName = "Bayar", .actionType = "restaurant_reservation", .trigger = "bayar",
                       .pauseMinutes = 30, .pauseMessage = ""};
  hooks->runHandoff(notice);
  EXPECT_EQ(panel_.hits().back().body,
            R"({"company_id":"4","guest_count":"","guest_name":"Sari","original_wa":"628222",)"
            R"("phone_number":"0812","promo":"","reservation_date":"","reservation_time":"18.00","wa_name":"Sari P"})");

  // Neither session nor history holds a form: the current message is tried.
  sessions_.session.reset();
  sessions_.stored = fail("sql: no rows in result set");
  notice.messageText = "Form Reservasi\nNama: Dodi";
  hooks->runHandoff(notice);
  EXPECT_EQ(panel_.hits().back().body,
            R"({"company_id":"4","guest_count":"","guest_name":"Dodi","original_wa":"628222",)"
            R"("phone_number":"628222","promo":"","reservation_date":"","reservation_time":"","wa_name":"Sari P"})");

  notice.messageText = "10";
  hooks->runHandoff(notice);
  EXPECT_EQ(panel_.hits().back().body,
            R"({"company_id":"4","guest_count":"","guest_name":"Sari P","original_wa":"628222",)"
            R"("phone_number":"628222","promo":"","reservation_date":"","reservation_time":"","wa_name":"Sari P"})");
  EXPECT_EQ(sessions_.pauses.size(), 3u);
}

TEST_F(WebhooksTest, ComplaintLogsStatusOrFailure) {
  auto hooks = make();
  hooks->startComplaint("628111", "Rina", "AC <rusak> & bocor", "Mohon maaf");
  hooks->waitIdle();
  ASSERT_EQ(panel_.hits().size(), 1u);
  EXPECT_EQ(panel_.hits()[0].path, "/api/webhook/complaint");
  EXPECT_EQ(panel_.hits()[0].body,
            R"({"complaint_text":"AC \u003crusak\u003e \u0026 bocor","original_wa":"628111",)"
            R"("phone_number":"628111","reply_text":"Mohon maaf","wa_name":"Rina"})");
  EXPECT_TRUE(sink_.contains("[WEBHOOK KOMPLAIN] Berhasil dikirim untuk 628111. Status: 200"));

  // A panel that is not listening: the failure line, and nothing else.
  FakeHttpServer closed;
  const int port = closed.start();
  closed.stop();
  PanelWebhooks offline(WebhookSettings{"http://127.0.0.1:" + std::to_string(port), "", 0}, sessions_, log_);
  sink_.clear();
  offline.sendComplaint("628111", "Rina", "kecewa", "maaf");
  ASSERT_EQ(sink_.lines().size(), 1u);
  EXPECT_TRUE(sink_.lines()[0].starts_with("[WEBHOOK KOMPLAIN] Gagal kirim webhook: ")) << sink_.lines()[0];
}

TEST_F(WebhooksTest, UnreachablePanelStillPausesSilently) {
  FakeHttpServer closed;
  const int port = closed.start();
  closed.stop();
  PanelWebhooks offline(WebhookSettings{"http://127.0.0.1:" + std::to_string(port), "", 0}, sessions_, log_);
  offline.runHandoff({.nomorWA = "628111", .profileName = "", .messageText = "x", .ruleName = "R",
                      .actionType = "general", .trigger = "x", .pauseMinutes = 30, .pauseMessage = "m"});
  EXPECT_TRUE(sink_.lines().empty());
  EXPECT_EQ(sessions_.pauses.size(), 1u);
}

// A panel that never answers holds a task only until the request time-out.
TEST_F(WebhooksTest, HangingPanelIsCutOffByTimeout) {
  panel_.hold();
  auto hooks = make(0, std::chrono::milliseconds(200));
  hooks->runHandoff({.nomorWA = "628111", .profileName = "", .messageText = "x", .ruleName = "R",
                     .actionType = "general", .trigger = "x", .pauseMinutes = 30, .pauseMessage = "m"});
  EXPECT_TRUE(sink_.lines().empty());
  EXPECT_EQ(sessions_.pauses.size(), 1u);
  panel_.release();
}

// Stopping (and destroying) the sender cancels requests in flight, so no task outlives it.
TEST_F(WebhooksTest, StopCancelsTasksInFlightAndRefusesNewOnes) {
  panel_.hold();
  auto hooks = make();
  hooks->startHandoff({.nomorWA = "628111", .profileName = "", .messageText = "x", .ruleName = "R",
                       .actionType = "general", .trigger = "x", .pauseMinutes = 30, .pauseMessage = "m"});
  panel_.waitForHits(1);
  hooks->stop();  // returns although the panel still holds its answer
  EXPECT_EQ(sessions_.pauses.size(), 1u);
  hooks->startComplaint("628111", "", "x", "y");
  hooks->waitIdle();
  hooks.reset();
  panel_.release();
  EXPECT_EQ(panel_.hits().size(), 1u);
}

// The handoff task against the real session store: a guest without a session has the form
// looked up in the stored history, and no pause is applied.
TEST(WebhooksWithSessionStore, FormFromStoredHistory) {
  std::unique_ptr<testing::TestDatabase> tdb;
  VELMORA_REQUIRE_TEST_DB(tdb, "pipeline_webhooks");
  CaptureSink sink;
  FakeClock clock;
  Logger log(sink, clock);
  Lifecycle lifecycle(clock);
  CrmRepository crm(tdb->db(), lifecycle, clock, log, CompanyScope{});
  SesiChatStore store(crm, clock, log, std::chrono::hours(24));
  ASSERT_TRUE(crm.getOrCreateProfilTamu("628333"));
  ASSERT_TRUE(crm.recordChatHistory("628333", "user", "Nama: Wati\nTanggal: 2 Juni"));
  ASSERT_TRUE(crm.recordChatHistory("628333", "model", "konfirmasi"));

  FakePanel panel;
  SesiChatHandoffSessions sessions(store);
  PanelWebhooks hooks(WebhookSettings{panel.baseUrl(), "", 0}, sessions, log);
  hooks.runHandoff({.nomorWA = "628333", .profileName = "", .messageText = "10", .ruleName = "Konfirmasi",
                    .actionType = "restaurant_reservation", .trigger = "", .pauseMinutes = 30, .pauseMessage = "m"});
  ASSERT_EQ(panel.hits().size(), 1u);
  EXPECT_EQ(panel.hits()[0].body,
            R"({"company_id":"0","guest_count":"","guest_name":"Wati","original_wa":"628333",)"
            R"("phone_number":"628333","promo":"","reservation_date":"2 Juni","reservation_time":"","wa_name":""})");
  EXPECT_FALSE(store.snapshot("628333"));  // no session was created, so none was paused

  // With a session, the task pauses it.
  auto lookup = store.getOrCreate("628333");
  ASSERT_TRUE(lookup.sesi);
  hooks.runHandoff({.nomorWA = "628333", .profileName = "", .messageText = "10", .ruleName = "Konfirmasi",
                    .actionType = "restaurant_reservation", .trigger = "", .pauseMinutes = 15, .pauseMessage = "m"});
  std::lock_guard lock(lookup.sesi->Mu);
  EXPECT_TRUE(lookup.sesi->IsPaused);
  EXPECT_EQ(lookup.sesi->PauseExpiry, clock.now() + std::chrono::minutes(15));
  EXPECT_EQ(lookup.sesi->PauseMessage, "m");
}

}  // namespace
}  // namespace velmora
