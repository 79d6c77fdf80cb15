// The intake journal on a real SQLite file: what is accepted survives the process (a new
// connection reads it back whole), done entries are not handed back and are trimmed, and a
// message accepted twice (a redelivery) stays one entry.

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "pipeline/intake_journal.hpp"
#include "temp_db_path.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

wa::MessageEvent guestText(const std::string& chat, std::string_view server, const std::string& id, const std::string& text) {
  wa::MessageEvent e;
  e.Info.Chat = wa::newJID(chat, server);
  e.Info.Sender = e.Info.Chat;
  e.Info.ID = id;
  e.Info.PushName = "Rina";
  e.Info.Timestamp = TimePoint(std::chrono::seconds(1767225600));
  e.Message.Conversation = text;
  return e;
}

class IntakeJournalTest : public ::testing::Test {
 protected:
  // Each call makes a new connection to the same path, which is how a test plays the next process
  // start.
  std::unique_ptr<IntakeJournal> open() {
    auto j = IntakeJournal::open(path_, clock_);
    EXPECT_TRUE(j) << j.error().message;
    return j ? std::move(*j) : nullptr;
  }

  testing::TempDbPath file_;
  // Initialised from file_, so file_ must stay declared before it.
  const std::string& path_ = file_.str();
  testing::FakeClock clock_;
};

TEST_F(IntakeJournalTest, AcceptedMessagesSurviveAReopenUntilMarkedDone) {
  auto lidGuest = guestText("99887766554433", wa::kHiddenUserServer, "L1", "kamar deluxe ada?");
  lidGuest.Info.SenderAlt = wa::newJID("6281200000002", wa::kDefaultUserServer);
  auto photo = guestText("6281200000001", wa::kDefaultUserServer, "P1", "");
  photo.Message.Conversation.reset();
  // The explicit length 3 keeps the NUL inside the key; a journal that stored it as a C string
  // would give back just k.
  photo.Message.ImageMessage = wa::ImageContent{"bukti", wa::MediaRef{wa::MediaType::Image, "https://mmg/x", "/v/x",
                                                                      std::string("k\0y", 3), "sha", "enc", 2048, "image/jpeg"}};
  {
    // The block closes the first connection, so what is read after it can come only from the file.
    auto j = open();
    ASSERT_TRUE(j->accept(guestText("6281200000001", wa::kDefaultUserServer, "A1", "halo"), "6281200000001"));
    clock_.advance(1s);
    ASSERT_TRUE(j->accept(lidGuest, "6281200000002"));
    clock_.advance(1s);
    ASSERT_TRUE(j->accept(photo, "6281200000001"));
    // A redelivery of the same message is not a second entry.
    ASSERT_TRUE(j->accept(guestText("6281200000001", wa::kDefaultUserServer, "A1", "halo"), "6281200000001"));
    // markDone gets a newly built event, so the entry is found by its content and not by the
    // object once passed to accept.
    ASSERT_TRUE(j->markDone({guestText("6281200000001", wa::kDefaultUserServer, "A1", "halo")}));
  }
  auto j = open();
  auto open1 = j->unfinished();
  ASSERT_TRUE(open1);
  // Three distinct messages were accepted and A1 is done, which leaves L1 and then P1, in the
  // order of acceptance. A redelivery stored as a new entry would make it three.
  ASSERT_EQ(open1->size(), 2u);
  const auto& first = (*open1)[0];
  EXPECT_EQ(first.nomorWA, "6281200000002");
  EXPECT_EQ(first.evt.Info.Chat.toString(), "99887766554433@lid");
  EXPECT_EQ(first.evt.Info.SenderAlt.toString(), "6281200000002@s.whatsapp.net");
  EXPECT_EQ(first.evt.Message.text(), "kamar deluxe ada?");
  EXPECT_EQ(first.evt.Info.Timestamp, lidGuest.Info.Timestamp);
  const auto& second = (*open1)[1];
  ASSERT_TRUE(second.evt.Message.ImageMessage);
  EXPECT_EQ(second.evt.Message.ImageMessage->Caption, "bukti");
  EXPECT_EQ(second.evt.Message.ImageMessage->Media.MediaKey, std::string("k\0y", 3));
  EXPECT_EQ(second.evt.Message.ImageMessage->Media.FileLength, 2048u);
  EXPECT_EQ(second.replays, 0);

  // Marking a replay does not finish the entry: it is still first in the next unfinished() call,
  // with its count gone from 0 to 1.
  ASSERT_TRUE(j->markReplayed(first));
  EXPECT_EQ(j->unfinished()->at(0).replays, 1);
}

TEST_F(IntakeJournalTest, DoneEntriesAreTrimmedOnceOldEnough) {
  auto j = open();
  std::vector<wa::MessageEvent> done;
  // All three share the ID D and differ in the chat, so the ID alone cannot be what tells entries
  // apart.
  for (int i = 0; i < 3; ++i) done.push_back(guestText("628120000000" + std::to_string(i), wa::kDefaultUserServer, "D", "x"));
  for (const auto& e : done) ASSERT_TRUE(j->accept(e, e.Info.Chat.User));
  ASSERT_TRUE(j->markDone(done));
  // The entries were done at the current time, which is later than a cutoff 1 s back, so none is
  // removed.
  EXPECT_EQ(*j->trim(clock_.now() - 1s), 0);
  clock_.advance(2h);
  // Two hours on, the cutoff lies 1 h after the time they were done, so all three go.
  EXPECT_EQ(*j->trim(clock_.now() - 1h), 3);
  EXPECT_TRUE(j->unfinished()->empty());
}

}  // namespace
}  // namespace velmora
