/*
 * Sends ownership texts through the real reply sender into a fake client, to check that a chat
 * address given as a string is parsed into the right recipient and that a bad address is logged
 * instead of sent.
 */
#include "state/ownership_messaging.hpp"

#include <gtest/gtest.h>

#include "core/http_client.hpp"
#include "state_world.hpp"
#include "whatsapp/settings.hpp"
#include "whatsapp/testing/fake_client.hpp"

namespace velmora {
namespace {

constexpr char kMessagingDb[] = "state_messaging";
using OwnershipMessagingTest = testing::StateDbTest<kMessagingDb>;

// The hand-over notice and the closing text reach the chat through the real reply sender.
TEST_F(OwnershipMessagingTest, TextsGoToTheParsedChatAddress) {
  testing::StateWorld w(db());
  wa::testing::FakeClient client;
  wa::WhatsAppSettings settings;
  HttpClient http(std::chrono::seconds(5));
  wa::MediaFetcher media(settings, http);
  wa::ReplySender sender(client, media, w.log);
  // Only fo has a number here; other keys give an empty string, and the notice must still go out
  // with 62811 on its Guest Services line.
  OwnershipMessaging m = ownershipMessagingVia(sender, w.log, [](const std::string& key) {
    return key == "fo" ? std::string("62811") : std::string();
  });
  OwnershipTable owners(w.clock, w.log, w.lifecycle, w.handover, w.sessions, w.crm, w.aiConfig, {}, m);

  owners.aktifkanHandoverOwner("628111", "628111@s.whatsapp.net");
  owners.forceOwnerBot("1234", "1234@lid");
  owners.forceOwnerBot("628111", "bukan:alamat@");

  auto sent = client.messages();
  // Three calls but two messages, because the malformed address ends in the error line checked
  // below.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].To, wa::newJID("628111", "s.whatsapp.net"));
  EXPECT_NE(sent[0].Text.find("🏨 Guest Services: https://wa.me/62811\n"), std::string::npos);
  EXPECT_EQ(sent[1].To, wa::newJID("1234", "lid"));
  EXPECT_EQ(sent[1].Text.rfind("Terima kasih telah menghubungi", 0), 0u);
  EXPECT_TRUE(w.sink.contains("[ERROR] Gagal kirim ke bukan:alamat@: ")) << w.sink.text();
  w.settle();
}

}  // namespace
}  // namespace velmora
