#include "pipeline/webhooks.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/lifecycle.hpp"
#include "core/time_format.hpp"
#include "pipeline/pipeline_settings.hpp"
#include "fake_clock.hpp"
#include "fake_http_server.hpp"
#include "state/crm_repository.hpp"
#include "test_database.hpp"
#include "webhook_test_support.hpp"

namespace velmora {
namespace {

using testing::FakeClock;
using testing::FakeHttpServer;
using testing::FakePanel;
using testing::FakeSessions;
using testing::HeldClock;
using testing::TempDbPath;
using namespace std::chrono_literals;

class WebhooksTest : public ::testing::Test {
 protected:
  std::set<std::string> seenIds_;  // ids the panel has seen (its responder's, under its lock)
  FakePanel panel_;
  FakePanel intentPanel_;  // the configured panel base URL, a different server
  FakeSessions sessions_;
  CaptureSink sink_;
  HeldClock clock_;        // retries wait until a test lets time run
  Logger log_{sink_, clock_};

  WebhookSettings settings(int64_t companyId = 4, std::chrono::milliseconds timeout = 10s) {
    return WebhookSettings{panel_.baseUrl(), intentPanel_.baseUrl(), companyId, timeout};
  }
  std::unique_ptr<PanelWebhooks> make(int64_t companyId = 4, std::chrono::milliseconds timeout = 10s) {
    return make(settings(companyId, timeout));
  }
  std::unique_ptr<PanelWebhooks> make(const WebhookSettings& s, const std::string& outbox = ":memory:") {
    return std::make_unique<PanelWebhooks>(s, sessions_, log_, clock_, outbox);
  }
  // The panel refuses each notice's first attempt (503) and hangs on every retry of a general
  // hand-over: no answer at all, for longer than the client's time-out, until the webhooks stop.
  void refuseFirstAttemptsAndHangHandoffRetries() {
    panel_.setResponder([this](const FakePanel::Hit& hit) { return seenIds_.insert(hit.deliveryId).second ? 503 : 200; });
    panel_.holdWhen([](const FakePanel::Hit& hit) {
      return hit.path == "/api/webhook/general-handoff" && hit.status == 200;  // a retry: hangs
    });
  }
};

HandoffNotice paymentNotice(const std::string& nomorWA, const std::string& nama) {
  return {.nomorWA = nomorWA, .profileName = "", .messageText = "Form Reservasi\nNama: " + nama,
          .ruleName = "Konfirmasi Pembayaran", .actionType = "restaurant_reservation", .trigger = "",
          .pauseMinutes = 30, .pauseMessage = "m"};
}

HandoffNotice generalNotice(const std::string& nomorWA, const std::string& rule) {
  return {.nomorWA = nomorWA, .profileName = "", .messageText = "x", .ruleName = rule, .actionType = "general",
          .trigger = "x", .pauseMinutes = 30, .pauseMessage = "m"};
}

bool isDeliveryId(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(WebhookBody, SortedCompactAndFullyEscaped) {
  EXPECT_EQ(encodeWebhookBody({{"z", "1"}, {"a", "x\"y\\z\n\r\t<b>&\x01\x1f"}}),
            R"({"a":"x\"y\\z\n\r\t\u003cb\u003e\u0026\u0001\u001f","z":"1"})");
  EXPECT_EQ(encodeWebhookBody({{"k", "caf\xC3\xA9 \xE2\x80\xA8 \xFF!\b\f"}}),
            "{\"k\":\"caf\xC3\xA9 \\u2028 \\ufffd!\\b\\f\"}");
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
  EXPECT_TRUE(isDeliveryId(hits[0].deliveryId)) << hits[0].deliveryId;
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
  // The first attempt's line only; the retry waits for its pause.
  EXPECT_EQ(sink_.lines(), (std::vector<std::string>{"[WEBHOOK] General handoff sent for 628111 (Bicara Staf). Status: 500"}));
  ASSERT_EQ(sessions_.pauses().size(), 1u);
  EXPECT_EQ(sessions_.pauses()[0].minutes, 45);
  EXPECT_EQ(sessions_.pauses()[0].message, "Tunggu ya");
  EXPECT_EQ(hooks->pendingCount(), 1u);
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
  ASSERT_EQ(sessions_.pauses().size(), 1u);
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
  EXPECT_EQ(sessions_.pauses().size(), 3u);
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

  // A panel that is not listening: the failure line, and nothing else. (The constructor without
  // clock and outbox still serves today's callers.)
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
  EXPECT_EQ(sessions_.pauses().size(), 1u);
}

// A panel that never answers holds a task only until the request time-out.
TEST_F(WebhooksTest, HangingPanelIsCutOffByTimeout) {
  panel_.hold();
  auto hooks = make(0, std::chrono::milliseconds(200));
  hooks->runHandoff({.nomorWA = "628111", .profileName = "", .messageText = "x", .ruleName = "R",
                     .actionType = "general", .trigger = "x", .pauseMinutes = 30, .pauseMessage = "m"});
  EXPECT_TRUE(sink_.lines().empty());
  EXPECT_EQ(sessions_.pauses().size(), 1u);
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
  EXPECT_EQ(sessions_.pauses().size(), 1u);
  hooks->startComplaint("628111", "", "x", "y");
  hooks->waitIdle();
  hooks.reset();
  panel_.release();
  EXPECT_EQ(panel_.hits().size(), 1u);
}

// A notice the panel does not take is sent again after 2 s, 4 s, 8 s, ... with the same body and
// delivery id every time; the first attempt keeps its line, each later one has its own.
TEST_F(WebhooksTest, RetriesWithGrowingPausesAndOneDeliveryId) {
  panel_.script({503, 500, 429, 408, 200});
  auto hooks = make();
  clock_.run();
  const TimePoint start = clock_.now();
  hooks->startHandoff(paymentNotice("628111", "Budi"));
  hooks->waitIdle();
  ASSERT_TRUE(hooks->waitDelivered(10s));

  const auto hits = panel_.hits();
  ASSERT_EQ(hits.size(), 5u);
  for (const auto& hit : hits) {
    EXPECT_EQ(hit.deliveryId, hits[0].deliveryId);
    EXPECT_EQ(hit.body, hits[0].body);
  }
  EXPECT_TRUE(isDeliveryId(hits[0].deliveryId));
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{2s, 4s, 8s, 16s}));
  EXPECT_EQ(clock_.now() - start, 30s);
  EXPECT_EQ(sink_.lines(), (std::vector<std::string>{
                               "[WEBHOOK] Payment confirmation sent for 628111. Status: 503",
                               "[WEBHOOK] Kirim ulang payment confirmation untuk 628111 (percobaan 2): Status: 500",
                               "[WEBHOOK] Kirim ulang payment confirmation untuk 628111 (percobaan 3): Status: 429",
                               "[WEBHOOK] Kirim ulang payment confirmation untuk 628111 (percobaan 4): Status: 408",
                               "[WEBHOOK] Kirim ulang payment confirmation untuk 628111 (percobaan 5): Status: 200",
                           }));
  EXPECT_EQ(sessions_.pauses().size(), 1u);  // the pause came once, after the first attempt
  EXPECT_EQ(hooks->pendingCount(), 0u);
}

// Which answers end a notice: 2xx delivers it, a 4xx other than 408/429 drops it with a line,
// anything else is tried again.
TEST_F(WebhooksTest, AnswerDecidesBetweenDeliveredDroppedAndRetried) {
  struct Case {
    int status;
    size_t attempts;  // panel hits when the second attempt would answer 200
    const char* dropLine;
  };
  const Case cases[] = {
      {200, 1, nullptr},
      {204, 1, nullptr},
      {400, 1, "[WEBHOOK] Panel menolak complaint untuk 628111 (Status: 400); tidak dikirim ulang"},
      {404, 1, "[WEBHOOK] Panel menolak complaint untuk 628111 (Status: 404); tidak dikirim ulang"},
      {422, 1, "[WEBHOOK] Panel menolak complaint untuk 628111 (Status: 422); tidak dikirim ulang"},
      {408, 2, nullptr},
      {429, 2, nullptr},
      {500, 2, nullptr},
      {503, 2, nullptr},
      {302, 2, nullptr},
  };
  clock_.run();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakePanel panel;
    panel.script({c.status, 200});
    sink_.clear();
    PanelWebhooks hooks(WebhookSettings{panel.baseUrl(), "", 0}, sessions_, log_, clock_, ":memory:");
    hooks.sendComplaint("628111", "Rina", "AC rusak", "maaf");
    ASSERT_TRUE(hooks.waitDelivered(10s));
    EXPECT_EQ(panel.hits().size(), c.attempts);
    const auto lines = sink_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], fmt::format("[WEBHOOK KOMPLAIN] Berhasil dikirim untuk 628111. Status: {}", c.status));
    if (c.dropLine) {
      EXPECT_EQ(lines, (std::vector<std::string>{lines[0], c.dropLine}));
    } else if (c.attempts == 2) {
      EXPECT_EQ(lines.back(), "[WEBHOOK] Kirim ulang complaint untuk 628111 (percobaan 2): Status: 200");
    }
  }
}

// A refusal on a later attempt drops the notice too, and the guest's next notice goes on.
TEST_F(WebhooksTest, RefusalOnRetryDropsAndFreesTheGuest) {
  panel_.script({503, 422});
  auto hooks = make();
  hooks->sendEscalationReminder("628111", "halo");
  hooks->sendEscalationReminder("628111", "halo lagi");
  EXPECT_EQ(panel_.hits().size(), 1u);  // the second waits behind the first
  clock_.run();
  ASSERT_TRUE(hooks->waitDelivered(10s));
  const auto hits = panel_.hits();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[1].deliveryId, hits[0].deliveryId);
  EXPECT_NE(hits[2].deliveryId, hits[0].deliveryId);
  EXPECT_EQ(hits[2].body, R"({"message":"halo lagi","phone_number":"628111"})");
  EXPECT_EQ(sink_.lines(),
            (std::vector<std::string>{
                "[WEBHOOK] Kirim ulang escalation reminder untuk 628111 (percobaan 2): Status: 422",
                "[WEBHOOK] Panel menolak escalation reminder untuk 628111 (Status: 422); tidak dikirim ulang",
            }));
}

// A guest's later notice of a kind waits until the earlier one of that kind is delivered, and
// is then sent (with its own first-attempt line); another guest's notice goes through meanwhile.
TEST_F(WebhooksTest, OrderPerGuestAndKindWhileOtherGuestsPass) {
  panel_.setResponder([](const FakePanel::Hit& hit) {
    return hit.body.find("\"628111\"") != std::string::npos ? 503 : 200;  // guest 628111's panel side is down
  });
  auto hooks = make();
  hooks->runHandoff(paymentNotice("628111", "Budi"));   // refused
  hooks->startHandoff(paymentNotice("628111", "Sari"));
  hooks->startComplaint("628222", "Sari", "bising", "maaf");
  hooks->waitIdle();

  auto hits = panel_.hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_NE(hits[0].body.find("Budi"), std::string::npos);
  EXPECT_EQ(hits[1].path, "/api/webhook/complaint");  // the other guest is not held up
  EXPECT_EQ(hooks->pendingCount(), 2u);
  EXPECT_EQ(sessions_.pauses().size(), 2u);  // the queued handoff paused at once

  panel_.setResponder([](const FakePanel::Hit&) { return 200; });
  clock_.run();
  ASSERT_TRUE(hooks->waitDelivered(10s));
  hits = panel_.hits();
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[2].deliveryId, hits[0].deliveryId);
  EXPECT_NE(hits[3].body.find("Sari"), std::string::npos);
  const auto lines = sink_.lines();
  const std::vector<std::string> expected{
      "[WEBHOOK] Payment confirmation sent for 628111. Status: 503",
      "[WEBHOOK KOMPLAIN] Berhasil dikirim untuk 628222. Status: 200",
      "[WEBHOOK] Kirim ulang payment confirmation untuk 628111 (percobaan 2): Status: 200",
      "[WEBHOOK] Payment confirmation sent for 628111. Status: 200",
  };
  EXPECT_EQ(lines, expected);
}

// One notice of each kind for guest `nomor`, told apart by `tag` in its body.
struct KindCase {
  std::string_view kind;  // as stored in the outbox
  bool toIntentPanel;     // sent to the configured panel base URL rather than the local panel
  std::function<void(PanelWebhooks&, const std::string& nomor, const std::string& tag, const std::string& causeId)>
      start;
};

const std::vector<KindCase>& kindCases() {
  using S = const std::string&;
  static const std::vector<KindCase> cases = {
      {"escalation_reminder", false,
       [](PanelWebhooks& h, S nomor, S tag, S cause) { h.startEscalationReminder(nomor, tag, cause); }},
      {"intent_handoff", true,
       [](PanelWebhooks& h, S nomor, S tag, S cause) { h.startIntentHandoff(nomor, "", tag, "FO", "x", cause); }},
      {"general_handoff", false,
       [](PanelWebhooks& h, S nomor, S tag, S cause) {
         HandoffNotice n = generalNotice(nomor, tag);
         n.causeId = cause;
         h.startHandoff(n);
       }},
      {"payment_confirmation", false,
       [](PanelWebhooks& h, S nomor, S tag, S cause) {
         HandoffNotice n = paymentNotice(nomor, tag);
         n.causeId = cause;
         h.startHandoff(n);
       }},
      {"complaint", false,
       [](PanelWebhooks& h, S nomor, S tag, S cause) { h.startComplaint(nomor, "", tag, "maaf", cause); }},
  };
  return cases;
}

std::vector<FakePanel::Hit> hitsTagged(const std::vector<FakePanel::Hit>& hits, const std::string& tag) {
  std::vector<FakePanel::Hit> out;
  for (const auto& hit : hits)
    if (hit.body.find(tag) != std::string::npos) out.push_back(hit);
  return out;
}

// For every kind: while a guest's notice waits for its retry, the guest's next notice of the
// same kind waits behind it, and the guest's notice of another kind goes through at once.
TEST_F(WebhooksTest, OrderKeptWithinAKindWhileOtherKindsPass) {
  const auto& cases = kindCases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const KindCase& k = cases[i];
    const KindCase& other = cases[(i + 1) % cases.size()];
    SCOPED_TRACE(k.kind);
    FakePanel local;
    FakePanel intent;
    bool firstRefused = false;
    const auto oncePerFirst = [&firstRefused](const FakePanel::Hit& hit) {
      if (hit.body.find("Pertama") == std::string::npos || firstRefused) return 200;
      firstRefused = true;
      return 503;
    };
    local.setResponder(oncePerFirst);
    intent.setResponder(oncePerFirst);
    HeldClock clock;
    PanelWebhooks hooks(WebhookSettings{local.baseUrl(), intent.baseUrl(), 0}, sessions_, log_, clock, ":memory:");
    k.start(hooks, "628111", "Pertama", "");
    hooks.waitIdle();
    k.start(hooks, "628111", "Kedua", "");
    other.start(hooks, "628111", "Lain", "");
    hooks.waitIdle();
    FakePanel& kindPanel = k.toIntentPanel ? intent : local;
    FakePanel& otherPanel = other.toIntentPanel ? intent : local;
    EXPECT_EQ(hitsTagged(kindPanel.hits(), "Pertama").size(), 1u);
    EXPECT_TRUE(hitsTagged(kindPanel.hits(), "Kedua").empty());
    ASSERT_EQ(hitsTagged(otherPanel.hits(), "Lain").size(), 1u);
    EXPECT_EQ(hitsTagged(otherPanel.hits(), "Lain")[0].status, 200);

    clock.run();
    ASSERT_TRUE(hooks.waitDelivered(10s));
    std::vector<std::string> order;
    for (const auto& hit : kindPanel.hits()) {
      if (hit.body.find("Pertama") != std::string::npos) order.push_back("Pertama " + std::to_string(hit.status));
      if (hit.body.find("Kedua") != std::string::npos) order.push_back("Kedua " + std::to_string(hit.status));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Pertama 503", "Pertama 200", "Kedua 200"}));
  }
}

// The guest's general handoffs refused by the local panel and the intent handoff by the
// configured panel (nothing listens there), for hours: the guest's escalation reminder,
// complaint and payment confirmation still reach the panel on their first attempts, while the
// handoffs go on being retried.
TEST_F(WebhooksTest, HandoffsFailingForHoursHoldBackNoneOfTheGuestsOtherNotices) {
  FakeHttpServer gone;
  gone.start();
  WebhookSettings s = settings();
  s.panelBaseUrl = gone.baseUrl();
  gone.stop();
  panel_.setResponder(
      [](const FakePanel::Hit& hit) { return hit.path == "/api/webhook/general-handoff" ? 503 : 200; });
  auto hooks = make(s);
  const TimePoint start = clock_.now();
  hooks->startHandoff(generalNotice("628111", "Bicara Staf"));
  hooks->startHandoff(generalNotice("628111", "Minta Teknisi"));
  hooks->startIntentHandoff("628111", "", "Keluhan Kamar", "Housekeeping", "handuk");
  hooks->waitIdle();
  // Six hours of retries, every one failing. Time runs in steps of the longest pause, each
  // step's attempts ended before the next: attempts run beside the worker, and a clock let run
  // in one go would race past the hours while an attempt is still on its way.
  for (TimePoint until = start + 5min; until <= start + 6h; until += 5min) {
    clock_.runUntil(until);
    clock_.waitHeld();
    hooks->waitIdle();
  }
  ASSERT_EQ(hooks->pendingCount(), 3u);
  ASSERT_GT(panel_.hits().size(), 70u);  // every five minutes at the most, each
  EXPECT_TRUE(sink_.contains("[WEBHOOK] Kirim ulang intent handoff untuk 628111 (percobaan 2): "));

  sink_.clear();
  const TimePoint later = clock_.now();
  const size_t before = panel_.hits().size();
  hooks->startEscalationReminder("628111", "halo, masih ada orang?");
  hooks->startComplaint("628111", "Rina", "AC rusak", "maaf");
  hooks->startHandoff(paymentNotice("628111", "Rina"));
  hooks->waitIdle();
  EXPECT_EQ(clock_.now(), later);  // nothing waited for time to pass
  std::vector<std::string> delivered;
  const auto hits = panel_.hits();
  for (size_t i = before; i < hits.size(); ++i)
    if (hits[i].status == 200) delivered.push_back(hits[i].path);
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, (std::vector<std::string>{"/api/webhook/complaint", "/api/webhook/escalation-reminder",
                                                 "/api/webhook/payment-confirmation"}));
  EXPECT_TRUE(sink_.contains("[WEBHOOK KOMPLAIN] Berhasil dikirim untuk 628111. Status: 200"));
  EXPECT_TRUE(sink_.contains("[WEBHOOK] Payment confirmation sent for 628111. Status: 200"));
  EXPECT_EQ(hooks->pendingCount(), 3u);  // the handoffs, still being retried
}

// The panel hangs on a guest's general handoff from its second attempt on (no answer at all, for
// longer than the client's time-out) while that retry is under way. Retries of other kinds and
// other guests, and a first attempt the worker makes, do not wait for it: the guest's escalation
// reminders (the second queued behind the first; the panel refuses each notice's first attempt)
// and another guest's complaint reach the panel while the hand-over still hangs. The hanging attempt ends with stop(), not with its time-out.
TEST_F(WebhooksTest, HangingPanelUrlHoldsBackNoOtherKindOrGuest) {
  refuseFirstAttemptsAndHangHandoffRetries();
  auto hooks = make(0, std::chrono::minutes(10));
  clock_.run();
  hooks->startHandoff(generalNotice("628111", "Bicara Staf"));
  panel_.waitForHits(2);  // refused once, then retried: that retry hangs

  hooks->startEscalationReminder("628111", "halo");
  hooks->startEscalationReminder("628111", "halo lagi");
  hooks->startComplaint("628222", "Sari", "bising", "maaf");
  const auto delivered = [](const std::vector<FakePanel::Hit>& hits, const std::string& path, const std::string& tag) {
    return std::any_of(hits.begin(), hits.end(), [&](const FakePanel::Hit& hit) {
      return hit.path == path && hit.status == 200 && hit.body.find(tag) != std::string::npos;
    });
  };
  // Well within the time-out: a few seconds cover a loaded machine; the retry pauses pass at once.
  const bool all = panel_.waitUntil(
      [&](const std::vector<FakePanel::Hit>& hits) {
        return delivered(hits, "/api/webhook/escalation-reminder", "\"halo\"") &&
               delivered(hits, "/api/webhook/escalation-reminder", "halo lagi") &&
               delivered(hits, "/api/webhook/complaint", "628222");
      },
      10s);
  EXPECT_TRUE(all) << "the other notices waited for the hanging hand-over";
  // Their answers are read and settled just after the panel recorded them.
  for (int i = 0; i < 1000 && hooks->pendingCount() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hooks->pendingCount(), 1u);  // only the hand-over is left

  const auto hits = panel_.hits();
  EXPECT_EQ(hitsTagged(hits, "Bicara Staf").size(), 2u);  // its retry still hangs
  std::vector<std::string> reminders;
  for (const auto& hit : hits)
    if (hit.path == "/api/webhook/escalation-reminder")
      reminders.push_back((hit.body.find("halo lagi") != std::string::npos ? "halo lagi " : "halo ") +
                          std::to_string(hit.status));
  EXPECT_EQ(reminders, (std::vector<std::string>{"halo 503", "halo 200", "halo lagi 503", "halo lagi 200"}));
  hooks->stop();  // cancels the hanging attempt (a 10-minute time-out would outlast the test)
  EXPECT_EQ(hooks->pendingCount(), 1u);  // kept for the next process
}

// Retries run side by side only so far. While the panel hangs on general handoffs, a guest's
// later handoff still waits for the earlier one's hanging retry, even once that one has failed
// past the head-of-line bound and a slot of the kind is free, exactly as when a single thread
// made every retry; and at most two of the kind are under way at once (a third guest's waits for
// a slot). Another kind's retry meanwhile gets through, after every handoff that was due before
// it and could have gone.
TEST_F(WebhooksTest, HangingRetriesOfAKindAreBoundedAndKeepTheirOrder) {
  refuseFirstAttemptsAndHangHandoffRetries();
  auto hooks = make(0, std::chrono::minutes(10));
  clock_.run();
  const auto handoffs = [](const std::vector<FakePanel::Hit>& hits, int status) {
    return std::count_if(hits.begin(), hits.end(), [status](const FakePanel::Hit& hit) {
      return hit.path == "/api/webhook/general-handoff" && hit.status == status;
    });
  };
  const auto complaintDelivered = [this](const std::string& nomor) {
    return panel_.waitUntil(
        [&nomor](const std::vector<FakePanel::Hit>& hits) {
          return std::any_of(hits.begin(), hits.end(), [&nomor](const FakePanel::Hit& hit) {
            return hit.path == "/api/webhook/complaint" && hit.status == 200 && hit.body.find(nomor) != std::string::npos;
          });
        },
        10s);
  };

  hooks->startHandoff(generalNotice("628111", "Tamu A1"));
  hooks->startHandoff(generalNotice("628111", "Tamu A2"));  // behind A1
  ASSERT_TRUE(panel_.waitUntil(
      [&](const std::vector<FakePanel::Hit>& hits) { return handoffs(hits, 503) == 1 && handoffs(hits, 200) == 1; },
      10s));  // A1 refused, then its retry hanging
  clock_.advance(1min);  // A1 has been failing past the head-of-line bound
  hooks->startComplaint("628444", "Sari", "bising", "maaf");
  ASSERT_TRUE(complaintDelivered("628444"));
  EXPECT_TRUE(hitsTagged(panel_.hits(), "Tamu A2").empty());

  hooks->startHandoff(generalNotice("628222", "Tamu B1"));
  hooks->startHandoff(generalNotice("628333", "Tamu C1"));
  ASSERT_TRUE(panel_.waitUntil(
      [&](const std::vector<FakePanel::Hit>& hits) { return handoffs(hits, 503) == 3 && handoffs(hits, 200) >= 2; },
      10s));  // B1 and C1 refused; one of their retries takes the second slot
  hooks->startComplaint("628555", "Rina", "AC rusak", "maaf");
  ASSERT_TRUE(complaintDelivered("628555"));
  const auto hits = panel_.hits();
  EXPECT_EQ(handoffs(hits, 200), 2);
  EXPECT_TRUE(hitsTagged(hits, "Tamu A2").empty());
  hooks->stop();
}

// A notice failing for the head-of-line bound (30 s) stops holding back the later notices of its
// guest and kind: a later one goes out when the bound is reached, or at once when it comes after
// that. The failing one is still retried until it is given up.
TEST_F(WebhooksTest, NoticeFailingPastTheBoundNoLongerHoldsBackItsKind) {
  struct Case {
    Duration laterStartsAfter;  // from the failing notice's first attempt
    Duration laterSentAfter;
  };
  const Case cases[] = {{0s, 30s}, {29s, 30s}, {30s, 30s}, {31s, 31s}, {4min, 4min}};
  for (const Case& c : cases) {
    SCOPED_TRACE(formatDuration(c.laterStartsAfter));
    HeldClock clock;
    FakePanel panel;
    panel.stampWith(clock);
    panel.setResponder(
        [](const FakePanel::Hit& hit) { return hit.body.find("Rusak") != std::string::npos ? 503 : 200; });
    WebhookSettings s{panel.baseUrl(), "", 0};
    s.retryMaxAge = 5min;
    sink_.clear();
    PanelWebhooks hooks(s, sessions_, log_, clock, ":memory:");
    const TimePoint start = clock.now();
    hooks.startHandoff(generalNotice("628111", "Rusak"));
    hooks.waitIdle();
    clock.advance(c.laterStartsAfter);
    hooks.startHandoff(generalNotice("628111", "Baik"));
    hooks.waitIdle();
    clock.run();
    ASSERT_TRUE(hooks.waitDelivered(10s));

    const auto hits = panel.hits();
    const auto later = std::find_if(hits.begin(), hits.end(),
                                    [](const auto& hit) { return hit.body.find("Baik") != std::string::npos; });
    ASSERT_NE(later, hits.end());
    EXPECT_EQ(later->at - start, c.laterSentAfter);
    EXPECT_EQ(later->status, 200);
    EXPECT_EQ(hitsTagged(hits, "Baik").size(), 1u);
    EXPECT_TRUE(std::any_of(later + 1, hits.end(),
                            [](const auto& hit) { return hit.body.find("Rusak") != std::string::npos; }));
    EXPECT_EQ(sink_.lines().back(),
              "[WEBHOOK] Menyerah mengirim general handoff untuk 628111 setelah 5m0s: Status: 503");
  }
}

// waitIdle also covers the first attempt of a notice that waited for an earlier one of its
// guest and kind still on its first attempt (the worker makes it once the earlier one is
// delivered).
TEST_F(WebhooksTest, WaitIdleCoversANoticeQueuedBehindAFirstAttempt) {
  panel_.hold();
  auto hooks = make();
  hooks->startHandoff(generalNotice("628111", "Bicara Staf"));
  panel_.waitForHits(1);                                        // the handoff is on its first attempt
  hooks->runHandoff(generalNotice("628111", "Minta Teknisi"));  // queued behind it, returns at once
  EXPECT_EQ(panel_.hits().size(), 1u);
  panel_.release();
  hooks->waitIdle();
  ASSERT_EQ(panel_.hits().size(), 2u);
  EXPECT_NE(panel_.hits()[1].body.find("Minta Teknisi"), std::string::npos);
  EXPECT_EQ(sink_.lines(), (std::vector<std::string>{
                               "[WEBHOOK] General handoff sent for 628111 (Bicara Staf). Status: 200",
                               "[WEBHOOK] General handoff sent for 628111 (Minta Teknisi). Status: 200",
                           }));
  EXPECT_TRUE(clock_.sleeps().empty());
}

// The order is the order the notices were started in, even when the earlier notice's task is
// still building its body when the later one is ready.
TEST_F(WebhooksTest, OrderFollowsStartNotTaskTiming) {
  sessions_.holdSnapshots(1);
  auto hooks = make();
  hooks->startHandoff(paymentNotice("628111", "Budi"));  // its task waits in the snapshot
  sessions_.waitHeld(1);
  hooks->runHandoff(paymentNotice("628111", "Dodi"));        // ready first, but started second
  hooks->sendComplaint("628222", "Sari", "bising", "maaf");  // another guest: not held up
  ASSERT_EQ(panel_.hits().size(), 1u);
  EXPECT_NE(panel_.hits()[0].body.find("628222"), std::string::npos);
  sessions_.releaseSnapshots();
  hooks->waitIdle();
  ASSERT_TRUE(hooks->waitDelivered(10s));
  const auto hits = panel_.hits();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_NE(hits[1].body.find("Budi"), std::string::npos);
  EXPECT_NE(hits[2].body.find("Dodi"), std::string::npos);
  EXPECT_TRUE(clock_.sleeps().empty());  // nothing failed, so nothing waited
}

// A notice still failing at the give-up age is dropped with its own line; the last try falls on
// the age itself.
TEST_F(WebhooksTest, GivesUpAtMaxAge) {
  intentPanel_.setStatus(503);
  WebhookSettings s = settings();
  s.retryMaxAge = 1min;
  auto hooks = make(s);
  clock_.run();
  hooks->startIntentHandoff("628111", "", "Keluhan", "FO", "x");
  hooks->waitIdle();
  ASSERT_TRUE(hooks->waitDelivered(10s));
  // Attempts at 0, 2, 6, 14, 30 and 60 s.
  EXPECT_EQ(intentPanel_.hits().size(), 6u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{2s, 4s, 8s, 16s, 30s}));
  EXPECT_EQ(sink_.lines().back(), "[WEBHOOK] Menyerah mengirim intent handoff untuk 628111 setelah 1m0s: Status: 503");
  EXPECT_EQ(hooks->pendingCount(), 0u);
}

// The pauses stop growing at the cap.
TEST_F(WebhooksTest, PausesAreCapped) {
  panel_.script({503, 503, 503, 503, 503, 200});
  WebhookSettings s = settings();
  s.retryMaxPause = 10s;
  auto hooks = make(s);
  clock_.run();
  hooks->sendComplaint("628111", "", "x", "y");
  ASSERT_TRUE(hooks->waitDelivered(10s));
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{2s, 4s, 8s, 10s, 10s}));
}

// What is left in the outbox file when the sender goes (mid-retry) is sent by the next sender on
// the same file, with the same delivery id, to the panel its settings name; once delivered,
// nothing is sent a third time.
TEST_F(WebhooksTest, PendingNoticeSurvivesARestart) {
  TempDbPath file;
  panel_.setStatus(503);
  auto first = make(settings(), file.str());
  first->startHandoff(paymentNotice("628111", "Budi"));
  first->startHandoff(paymentNotice("628111", "Dodi"));  // queued behind, never attempted
  first->waitIdle();
  EXPECT_EQ(first->pendingCount(), 2u);
  first.reset();  // the worker was waiting for its next try
  ASSERT_EQ(panel_.hits().size(), 1u);
  EXPECT_EQ(std::filesystem::status(file.str()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  FakePanel moved;  // the panel came back at another address
  sink_.clear();
  HeldClock later;  // a new process: its own clock, time running
  later.run();
  const WebhookSettings now{moved.baseUrl(), intentPanel_.baseUrl(), 4, 10s};
  PanelWebhooks second(now, sessions_, log_, later, file.str());
  ASSERT_TRUE(second.waitDelivered(10s));
  const auto hits = moved.hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, "/api/webhook/payment-confirmation");
  EXPECT_EQ(hits[0].deliveryId, panel_.hits()[0].deliveryId);
  EXPECT_EQ(hits[0].body, panel_.hits()[0].body);
  EXPECT_NE(hits[1].body.find("Dodi"), std::string::npos);
  EXPECT_EQ(sink_.lines(), (std::vector<std::string>{
                               "[WEBHOOK] 2 webhook tersisa di outbox akan dikirim ulang",
                               "[WEBHOOK] Kirim ulang payment confirmation untuk 628111 (percobaan 2): Status: 200",
                               "[WEBHOOK] Payment confirmation sent for 628111. Status: 200",
                           }));

  PanelWebhooks third(now, sessions_, log_, later, file.str());
  EXPECT_EQ(third.pendingCount(), 0u);
  EXPECT_EQ(moved.hits().size(), 2u);
  EXPECT_EQ(panel_.hits().size(), 1u);
}

// The delivery id of a notice a guest message caused is the same whenever that message causes it
// again (a new sender, as after a crash the journal replays the message), and differs for
// another message or another kind; a notice without a causing message gets a random id.
TEST_F(WebhooksTest, DeliveryIdFollowsTheCausingMessage) {
  std::set<std::string> byKind;
  for (const KindCase& k : kindCases()) {
    SCOPED_TRACE(k.kind);
    const auto idFrom = [&](const std::string& causeId) {
      FakePanel local;
      FakePanel intent;
      PanelWebhooks hooks(WebhookSettings{local.baseUrl(), intent.baseUrl(), 0}, sessions_, log_, clock_, ":memory:");
      k.start(hooks, "628111", "x", causeId);
      hooks.waitIdle();
      const auto hits = (k.toIntentPanel ? intent : local).hits();
      return hits.size() == 1 ? hits[0].deliveryId : std::string("no single hit");
    };
    const std::string id = idFrom("3EB0A1");
    EXPECT_TRUE(isDeliveryId(id)) << id;
    EXPECT_EQ(idFrom("3EB0A1"), id);
    EXPECT_NE(idFrom("3EB0A2"), id);
    const std::string random = idFrom("");
    EXPECT_TRUE(isDeliveryId(random)) << random;
    EXPECT_NE(idFrom(""), random);
    byKind.insert(id);
  }
  EXPECT_EQ(byKind.size(), kindCases().size());
}

// A message replayed after a crash while its notice still waits in the outbox does not queue
// the notice a second time: the waiting one is sent, once. A handoff still pauses the guest.
TEST_F(WebhooksTest, ReplayedNoticeStillWaitingIsNotQueuedTwice) {
  TempDbPath file;
  panel_.setStatus(503);
  HandoffNotice notice = paymentNotice("628111", "Budi");
  notice.causeId = "3EB0C7";
  auto first = make(settings(), file.str());
  first->startHandoff(notice);
  first->waitIdle();
  first.reset();  // the process ends with the confirmation waiting for its retry
  ASSERT_EQ(panel_.hits().size(), 1u);
  const std::string id = panel_.hits()[0].deliveryId;

  panel_.setStatus(200);
  sink_.clear();
  auto second = make(settings(), file.str());
  second->startHandoff(notice);  // the replayed message starts it again
  second->waitIdle();
  EXPECT_EQ(second->pendingCount(), 1u);
  EXPECT_EQ(sink_.lines(),
            (std::vector<std::string>{
                "[WEBHOOK] 1 webhook tersisa di outbox akan dikirim ulang",
                "[WEBHOOK] Ulangan payment confirmation untuk 628111 tidak dikirim: webhook yang sama (" + id +
                    ") masih menunggu di outbox",
            }));
  EXPECT_EQ(sessions_.pauses().size(), 2u);
  clock_.run();
  ASSERT_TRUE(second->waitDelivered(10s));
  const auto hits = panel_.hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].deliveryId, id);
  EXPECT_EQ(hits[1].status, 200);
}

// WEBHOOK_HEAD_OF_LINE_MAX sets the head-of-line bound; a value that is not a duration, or is
// negative, keeps the 30 s default.
TEST(WebhookSettingsFromEnv, HeadOfLineBound) {
  struct Case {
    const char* value;  // nullptr: unset
    Duration bound;
  };
  const Case cases[] = {{nullptr, 30s}, {"2m", 2min}, {"0s", 0s}, {"segera", 30s}, {"-5s", 30s}};
  CaptureSink sink;
  FakeClock clock;
  Logger log(sink, clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("WEBHOOK_HEAD_OF_LINE_MAX", c.value, 1);
    } else {
      ::unsetenv("WEBHOOK_HEAD_OF_LINE_MAX");
    }
    EXPECT_EQ(loadPipelineSettings(log).webhookHeadOfLineMax, c.bound);
  }
  ::unsetenv("WEBHOOK_HEAD_OF_LINE_MAX");
  EXPECT_TRUE(sink.contains("WEBHOOK_HEAD_OF_LINE_MAX", LogStream::Err));
}

// An outbox file that cannot be opened costs durability, not the notices.
TEST_F(WebhooksTest, UnopenableOutboxFallsBackToMemory) {
  auto hooks = make(settings(), "/nonexistent-folder/velmora_state.db");
  ASSERT_FALSE(sink_.lines().empty());
  EXPECT_TRUE(sink_.lines()[0].starts_with("[WARN] Outbox webhook /nonexistent-folder/velmora_state.db tidak bisa dibuka"))
      << sink_.lines()[0];
  panel_.script({503, 200});
  clock_.run();
  hooks->sendComplaint("628111", "", "x", "y");
  ASSERT_TRUE(hooks->waitDelivered(10s));
  EXPECT_EQ(panel_.hits().size(), 2u);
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
