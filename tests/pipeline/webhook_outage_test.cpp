// The panel's webhook receiver refusing for 60 s while payment confirmations are produced:
// every confirmation reaches the panel exactly once, in order per guest, after it comes back.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "pipeline/webhooks.hpp"
#include "webhook_test_support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakePanel;
using testing::FakeSessions;
using testing::HeldClock;
using testing::TempDbPath;

constexpr int kGuests = 4;
constexpr int kConfirmationsPerGuest = 5;

std::string guestNumber(int g) { return "6281100" + std::to_string(g); }
std::string confirmationName(int g, int k) { return "Tamu" + std::to_string(g) + "x" + std::to_string(k); }

TEST(WebhookOutage, PaymentConfirmationsDuringAMinuteOfRefusalsArriveOnceInOrder) {
  HeldClock clock;  // the retry worker waits until production is over
  CaptureSink sink;
  Logger log(sink, clock);
  FakeSessions sessions;
  TempDbPath file;
  const TimePoint outageEnd = clock.now() + 60s;

  // The panel answers 503 until the outage ends and takes everything afterwards.
  FakePanel panel;
  panel.setResponder([&clock, outageEnd](const FakePanel::Hit&) { return clock.now() < outageEnd ? 503 : 200; });

  PanelWebhooks hooks(WebhookSettings{panel.baseUrl(), "", 0}, sessions, log, clock, file.str());
  // A confirmation from every guest every 12 s, all within the outage.
  for (int k = 0; k < kConfirmationsPerGuest; ++k) {
    for (int g = 0; g < kGuests; ++g) {
      hooks.startHandoff({.nomorWA = guestNumber(g), .profileName = "", .messageText = "Form Reservasi\nNama: " + confirmationName(g, k),
                          .ruleName = "Konfirmasi", .actionType = "restaurant_reservation", .trigger = "",
                          .pauseMinutes = 30, .pauseMessage = "m"});
    }
    hooks.waitIdle();
    clock.advance(12s);
  }
  EXPECT_EQ(hooks.pendingCount(), static_cast<size_t>(kGuests * kConfirmationsPerGuest));
  EXPECT_GE(panel.hits().size(), static_cast<size_t>(kGuests));  // each guest's first was tried and refused

  clock.run();
  ASSERT_TRUE(hooks.waitDelivered(30s));

  // What the panel took: per delivery id how often, per guest which confirmations in what order.
  std::map<std::string, int> accepted;
  std::map<std::string, std::vector<std::string>> taken;
  std::set<std::string> seenIds;
  const auto field = [](const std::string& body, const std::string& key) {
    const auto at = body.find("\"" + key + "\":\"") + key.size() + 4;
    return body.substr(at, body.find('"', at) - at);
  };
  for (const auto& hit : panel.hits()) {
    seenIds.insert(hit.deliveryId);
    if (hit.status != 200) continue;
    ++accepted[hit.deliveryId];
    taken[field(hit.body, "original_wa")].push_back(field(hit.body, "guest_name"));
  }
  EXPECT_EQ(accepted.size(), static_cast<size_t>(kGuests * kConfirmationsPerGuest));
  for (const auto& [id, times] : accepted) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(seenIds.size(), accepted.size());  // no attempt carried an id that was never delivered
  for (int g = 0; g < kGuests; ++g) {
    std::vector<std::string> expected;
    for (int k = 0; k < kConfirmationsPerGuest; ++k) expected.push_back(confirmationName(g, k));
    EXPECT_EQ(taken[guestNumber(g)], expected) << guestNumber(g);
  }
  EXPECT_EQ(sessions.pauses().size(), static_cast<size_t>(kGuests * kConfirmationsPerGuest));
  EXPECT_FALSE(sink.contains("Menyerah"));
}

}  // namespace
}  // namespace velmora
