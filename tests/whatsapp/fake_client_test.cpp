// The recording client other subsystems test against: what it records must match what was sent.
#include "whatsapp/testing/fake_client.hpp"

#include <gtest/gtest.h>

#include "whatsapp/reply.hpp"
#include "whatsapp/whatsapp.hpp"

namespace velmora::wa::testing {
namespace {

TEST(FakeClientTest, RecordsSendsUploadsAndFailures) {
  FakeClient client;
  JID guest = newJID("628111", kHiddenUserServer);
  // The upload is not itself a sent item, but its bytes are kept, so both the document record and
  // the later download can be checked against them.
  auto up = client.upload("PDFBYTES", MediaType::Document);
  ASSERT_TRUE(up);
  DocumentSend doc{*up, "a.pdf", "a.pdf", "cap", "application/pdf", std::nullopt};
  ASSERT_TRUE(client.sendDocument(guest, doc));
  ASSERT_TRUE(client.sendChatPresence(guest, ChatPresence::Composing));
  // Only text sends are set to fail, after the document and presence have gone through. The
  // refused send leaves no record, which is why sent() below holds two entries and not three.
  client.failOn(FakeClient::Op::SendText, "websocket not connected");
  auto failed = client.sendText(guest, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "websocket not connected");

  auto sent = client.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Kind, "document");
  EXPECT_EQ(sent[0].Data, "PDFBYTES");
  EXPECT_EQ(sent[0].Size, 8u);
  EXPECT_EQ(sent[1].Presence, "composing");
  // Presence updates count in sent() but not in messages(), so only the document is left here.
  EXPECT_EQ(client.messages().size(), 1u);

  // The hash is the only field filled in, so it alone must be enough to find the uploaded bytes.
  MediaRef ref;
  ref.FileSHA256 = up->FileSHA256;
  auto bytes = client.downloadMedia(ref);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "PDFBYTES");
}

TEST(FakeClientTest, RaisesEventsThroughTheRegisteredHandler) {
  FakeClient client;
  std::vector<std::string> seen;
  // The handler runs inside raise() on the calling thread, so seen needs no lock and is complete
  // once raise() returns.
  client.setEventHandler([&](const Event& evt) {
    if (auto* m = std::get_if<MessageEvent>(&evt)) seen.push_back(m->Message.text());
    if (std::holds_alternative<DisconnectedEvent>(evt)) seen.push_back("disconnected");
    return true;
  });
  EXPECT_TRUE(client.raise(makeTextEvent("628111", "halo")));
  EXPECT_TRUE(client.raise(DisconnectedEvent{}));
  EXPECT_EQ(seen, (std::vector<std::string>{"halo", "disconnected"}));
}

}  // namespace
}  // namespace velmora::wa::testing
