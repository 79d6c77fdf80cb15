// Which guest messages are marked read, when, and in how many calls: the assistant's own logic
// in front of the backend's markRead (the recording fake stands in for it).
#include "whatsapp/read_receipts.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "whatsapp/testing/fake_client.hpp"

namespace velmora::wa {
namespace {

using testing::FakeClient;
using testing::makeTextEvent;

struct Marked {
  std::string chat;
  std::vector<std::string> ids;
  bool operator==(const Marked&) const = default;
};

std::vector<Marked> marks(const FakeClient& client) {
  std::vector<Marked> out;
  for (const auto& r : client.reads()) out.push_back({r.Chat.toString(), r.IDs});
  return out;
}

class ReadReceiptsTest : public ::testing::Test {
 protected:
  velmora::testing::FakeClock clock_;
  CaptureSink sink_;
  Logger log_{sink_, clock_};
  FakeClient client_;
};

TEST_F(ReadReceiptsTest, AnsweredMessagesAndThoseLeftBeforeThemAreMarkedPerChat) {
  ReadReceipts receipts(client_, log_, true);
  const auto a1 = makeTextEvent("628111", "halo", kDefaultUserServer, "A1");
  const auto a2 = makeTextEvent("628111", "ada kamar?", kDefaultUserServer, "A2");
  // The same guest writing from its linked identity: a chat of its own.
  const auto a3 = makeTextEvent("99887766", "jam berapa?", kHiddenUserServer, "A3");
  const auto b1 = makeTextEvent("628222", "halo", kDefaultUserServer, "B1");

  // Silent turns (the chat is with staff) are only remembered.
  receipts.received("628111", a1.Info);
  receipts.received("628111", a1.Info);  // delivered again
  receipts.received("628222", b1.Info);
  EXPECT_TRUE(client_.reads().empty());

  // A burst answered: every message it covered, and the one left before, in one call per chat.
  receipts.answered("628111", {a2, a3});
  EXPECT_EQ(marks(client_), (std::vector<Marked>{{"628111@s.whatsapp.net", {"A1", "A2"}}, {"99887766@lid", {"A3"}}}));

  // Staff take the other guest's chat: its remembered message is marked; the first guest has
  // none left.
  client_.clearSent();
  receipts.takenByStaff("628222");
  receipts.takenByStaff("628111");
  EXPECT_EQ(marks(client_), (std::vector<Marked>{{"628222@s.whatsapp.net", {"B1"}}}));
}

TEST_F(ReadReceiptsTest, OffMarksNothingAndAFailureOnlyLogs) {
  const auto a1 = makeTextEvent("628111", "halo", kDefaultUserServer, "A1");
  ReadReceipts off(client_, log_, false);
  off.received("628111", a1.Info);
  off.answered("628111", {a1});
  off.takenByStaff("628111");
  EXPECT_TRUE(client_.reads().empty());

  ReadReceipts on(client_, log_, true);
  client_.failOn(FakeClient::Op::Read, "tidak terhubung ke WhatsApp");
  on.answered("628111", {a1});
  EXPECT_TRUE(client_.reads().empty());
  EXPECT_TRUE(sink_.contains("[WARN] Tanda dibaca untuk 1 pesan tamu 628111 tidak terkirim: tidak terhubung ke WhatsApp"));
  // Taken out when tried: a failed mark is not repeated at the next answer.
  client_.clearFailures();
  on.answered("628111", {makeTextEvent("628111", "?", kDefaultUserServer, "A2")});
  EXPECT_EQ(marks(client_), (std::vector<Marked>{{"628111@s.whatsapp.net", {"A2"}}}));
}

TEST_F(ReadReceiptsTest, RemembersABoundedNumberPerGuest) {
  ReadReceipts receipts(client_, log_, true);
  for (size_t i = 0; i < ReadReceipts::kMaxPerGuest + 5; ++i)
    receipts.received("628111", makeTextEvent("628111", "x", kDefaultUserServer, "M" + std::to_string(i)).Info);
  receipts.takenByStaff("628111");
  const auto reads = client_.reads();
  ASSERT_EQ(reads.size(), 1u);
  const auto& ids = reads[0].IDs;
  ASSERT_EQ(ids.size(), ReadReceipts::kMaxPerGuest);
  EXPECT_EQ(ids.front(), "M5");  // the newest are kept
}

}  // namespace
}  // namespace velmora::wa
