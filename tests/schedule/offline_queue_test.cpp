/*
 * Calls the offline queue directly, without the gate, and reads the table back to check each step
 * in a row's life. A row is opened or refreshed as pending, picked up in a batch, marked
 * processing, and then completed, cancelled or returned to pending. The recent-notice check is
 * tested here as well, though it reads the chat history instead of the queue. Times come from a
 * settable clock that starts at 15:00 UTC, so the expected stamps follow from the advances made in
 * each test.
 */
#include "schedule/offline_queue.hpp"

#include <gtest/gtest.h>

#include "schedule_world.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::utc;

class OfflineQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tdb_) {
      VELMORA_REQUIRE_TEST_DB(tdb_, "schedule_offline_queue");
    }
    // The database is shared by all tests of this fixture, and many checks address rows by
    // position, so leftovers would shift the indexes as well as the counts.
    tdb_->truncateAll();
    w_ = std::make_unique<testing::ScheduleWorld>(tdb_->db());
    w_->clock.set(utc(2026, 1, 3, 15, 0));
  }
  static inline std::unique_ptr<testing::TestDatabase> tdb_;
  std::unique_ptr<testing::ScheduleWorld> w_;
};

TEST_F(OfflineQueueTest, OnePendingRowPerNumberCountsMessages) {
  ASSERT_TRUE(w_->queue.tambahAtauUpdateAntrianOffline("628111", "Budi"));
  auto rows = w_->queueRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].phone, "628111");
  EXPECT_EQ(rows[0].originalWA, "628111");
  EXPECT_EQ(rows[0].senderName, "Budi");
  EXPECT_EQ(rows[0].status, "pending");
  EXPECT_EQ(rows[0].messageCount, 1);
  EXPECT_EQ(rows[0].lastMessageAt, "2026-01-03T15:00:00Z");

  w_->clock.advance(10min);
  // An empty name must still count the message and refresh its time; only the stored name stays as
  // it was.
  ASSERT_TRUE(w_->queue.tambahAtauUpdateAntrianOffline("628111", ""));
  w_->clock.advance(1min);
  ASSERT_TRUE(w_->queue.tambahAtauUpdateAntrianOffline("628111", "Budi S"));
  ASSERT_TRUE(w_->queue.tambahAtauUpdateAntrianOffline("628222", ""));

  rows = w_->queueRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].messageCount, 3);
  EXPECT_EQ(rows[0].senderName, "Budi S") << "an empty name keeps the stored one, a new one replaces it";
  // The start at 15:00 plus advances of 10 and 1 minutes gives 15:11, so the stamp follows the
  // latest message, not the first.
  EXPECT_EQ(rows[0].lastMessageAt, "2026-01-03T15:11:00Z");
  EXPECT_EQ(rows[1].phone, "628222");
  EXPECT_EQ(rows[1].senderName, "");
}

// original_wa holds the guest's number whatever chat the guest wrote from; the chat is kept in
// the local chat store and comes back with the pending row.
TEST_F(OfflineQueueTest, OriginalWaHoldsTheNumberAndTheChatIsKeptLocally) {
  struct Case {
    const char* name;
    const char* nomor;
    const char* chat;
  };
  const Case cases[] = {
      {"phone-number chat", "628111", "628111@s.whatsapp.net"},
      {"linked identity, phone number known", "6281299990002", "99887766554433@lid"},
      {"linked identity only", "123456789012", "123456789012@lid"},
  };
  // The queue receives the number and the chat separately. In the second case they share no
  // digits, so the chat could not be rebuilt from the number and has to be remembered.
  for (const auto& c : cases) ASSERT_TRUE(w_->queue.tambahAtauUpdateAntrianOffline(c.nomor, "Budi", c.chat));
  // A second message refreshes the pending row and keeps the number there.
  ASSERT_TRUE(w_->queue.tambahAtauUpdateAntrianOffline("123456789012", "", "123456789012@lid"));

  const auto rows = w_->queueRows();
  ASSERT_EQ(rows.size(), std::size(cases));
  auto batch = w_->queue.ambilAntrianPending();
  ASSERT_TRUE(batch.has_value()) << batch.error().message;
  ASSERT_EQ(batch->size(), std::size(cases));
  // One index serves the cases, the table rows and the batch, which works because the rows were
  // inserted in case order and the batch is returned in id order.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(rows[i].phone, cases[i].nomor);
    EXPECT_EQ(rows[i].originalWA, cases[i].nomor);
    EXPECT_EQ((*batch)[i].OriginalWA, cases[i].nomor);
    EXPECT_EQ((*batch)[i].Chat, cases[i].chat);
  }
  EXPECT_EQ(rows[2].messageCount, 2);

  // A row nobody kept a chat for (queued by another process, or before chats were kept).
  w_->addQueueRow("628777", "pending", std::nullopt, "628777@s.whatsapp.net");
  batch = w_->queue.ambilAntrianPending();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->back().Chat, "");
  EXPECT_EQ(batch->back().OriginalWA, "628777@s.whatsapp.net");
}

TEST_F(OfflineQueueTest, RowsBeyondPendingAreLeftAlone) {
  const int64_t processing = w_->addQueueRow("628111", "processing", "Budi");
  const int64_t done = w_->addQueueRow("628111", "completed", "Budi");
  // Only a pending row absorbs new messages. Adding to the processing row could lose this message,
  // since that row may be completed by a reply that never took it into account.
  ASSERT_TRUE(w_->queue.tambahAtauUpdateAntrianOffline("628111", "Budi"));
  auto rows = w_->queueRows();
  ASSERT_EQ(rows.size(), 3u) << "a message while the row is being dispatched opens a new pending row";
  EXPECT_EQ(w_->queueRow(processing).messageCount, 1);
  EXPECT_EQ(w_->queueRow(done).messageCount, 1);
  EXPECT_EQ(rows[2].status, "pending");

  w_->lifecycle.beginShutdown();
  // During shutdown the call reports success but writes nothing, so a true result alone does not
  // prove that a row exists.
  EXPECT_TRUE(w_->queue.tambahAtauUpdateAntrianOffline("628333", "Sari")) << "no error while shutting down";
  EXPECT_EQ(w_->queueRows().size(), 3u) << "and nothing written";
}

TEST_F(OfflineQueueTest, RecentNoticeWindow) {
  const int64_t lead = w_->addLead("628111");
  const TimePoint now = w_->clock.now();
  struct Case {
    const char* name;
    const char* role;
    const char* text;
    Duration ago;
    bool want;
  };
  // A notice is recognised by its wording in entries with the model role, and it counts for four
  // hours. With the clock at 15:00, an entry from 11:00 still counts because the limit is
  // inclusive, while one from 10:00 does not.
  const Case cases[] = {
      {"default notice 3 hours ago", "model", "Mohon maaf, di luar jam operasional (Buka ...)", 3h, true},
      {"default notice 5 hours ago", "model", "Mohon maaf, di luar jam operasional (Buka ...)", 5h, false},
      {"just inside the window", "model", "bot sedang offline", 4h, true},
      {"custom text without the phrases", "model", "Kami tutup, sampai besok!", 1min, false},
      {"the phrase from the guest", "user", "kalian di luar jam operasional ya?", 1min, false},
  };
  for (const auto& c : cases) {
    // Each case needs a history of its own: the three-hour-old notice from the first case would
    // otherwise make the five-hour case true.
    ASSERT_TRUE(tdb_->db().exec("DELETE FROM crm_customer_histories"));
    w_->addHistory(lead, c.role, c.text, now - c.ago);
    EXPECT_EQ(w_->queue.sudahKirimPesanOfflineBaru("628111"), c.want) << c.name;
  }
  EXPECT_FALSE(w_->queue.sudahKirimPesanOfflineBaru("628999")) << "no guest row";
  // This fresh entry would match in normal running, so the false result below can only come from
  // the shutdown.
  w_->addHistory(lead, "model", "sedang offline", now);
  w_->lifecycle.beginShutdown();
  EXPECT_FALSE(w_->queue.sudahKirimPesanOfflineBaru("628111")) << "in doubt the notice goes again";
}

TEST_F(OfflineQueueTest, PendingBatchInIdOrderSkippingOtherStatuses) {
  // Index 3 is completed, which leaves 11 pending rows; the row without a phone number, added
  // next, makes 12. That exceeds the default batch of 10, so both the limit and the skipping are
  // exercised.
  for (int i = 0; i < 12; ++i) w_->addQueueRow("62811" + std::to_string(i), i == 3 ? "completed" : "pending");
  w_->addQueueRow(std::nullopt, "pending", std::nullopt, "628999");
  auto batch = w_->queue.ambilAntrianPending();
  ASSERT_TRUE(batch.has_value()) << batch.error().message;
  ASSERT_EQ(batch->size(), 10u);
  EXPECT_EQ(batch->front().PhoneNumber, "628110");
  EXPECT_EQ((*batch)[3].PhoneNumber, "628114") << "the completed row is not picked";
  // Strictly rising ids mean the oldest rows are served first and no row appears twice.
  for (size_t i = 1; i < batch->size(); ++i) EXPECT_LT((*batch)[i - 1].ID, (*batch)[i].ID);
  auto all = w_->queue.ambilAntrianPending(50);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 12u);
  // The last row has a NULL phone number, which also reads as empty, so original_wa is the only
  // number left to identify the guest.
  EXPECT_EQ(all->back().PhoneNumber, "");
  EXPECT_EQ(all->back().OriginalWA, "628999");
  EXPECT_EQ(all->back().SenderName, "") << "NULL reads as empty";
}

TEST_F(OfflineQueueTest, StatusChangesStampTheRow) {
  const int64_t id = w_->addQueueRow("628111", "pending");
  w_->clock.advance(1min);
  ASSERT_TRUE(w_->queue.tandaiProcessing(id));
  EXPECT_EQ(w_->queueRow(id).status, "processing");
  EXPECT_EQ(w_->queueRow(id).updatedAt, "2026-01-03T15:01:00Z");
  ASSERT_TRUE(w_->queue.kembalikanKePending(id));
  EXPECT_EQ(w_->queueRow(id).status, "pending");
  // Completing works straight from pending; the row need not be marked processing again. The clock
  // has not moved since the advance, so the dispatch time is also 15:01.
  ASSERT_TRUE(w_->queue.tandaiCompletedDenganBalasan(id, "Halo Budi"));
  auto row = w_->queueRow(id);
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.lastReply, "Halo Budi");
  EXPECT_EQ(row.dispatchedAt, "2026-01-03T15:01:00Z");

  const int64_t other = w_->addQueueRow("628222", "pending");
  ASSERT_TRUE(w_->queue.tandaiCompleted(other));
  // Completing without a reply stamps the dispatch time but leaves the reply NULL, which keeps it
  // distinct from an empty reply.
  EXPECT_EQ(w_->queueRow(other).lastReply, std::nullopt);
  EXPECT_TRUE(w_->queueRow(other).dispatchedAt.has_value());
  ASSERT_TRUE(w_->queue.tandaiCancelled(other));
  EXPECT_EQ(w_->queueRow(other).status, "cancelled");
}

TEST_F(OfflineQueueTest, RowsStuckInProcessingReturnToPending) {
  const TimePoint now = w_->clock.now();
  const int64_t old = w_->addQueueRow("628111", "processing", std::nullopt, std::nullopt, now - 20min);
  const int64_t fresh = w_->addQueueRow("628222", "processing", std::nullopt, std::nullopt, now - 5min);
  const int64_t done = w_->addQueueRow("628333", "completed", std::nullopt, std::nullopt, now - 2h);
  // Clearing the stamp leaves the status as the only thing that protects this completed row from
  // being recovered.
  ASSERT_TRUE(tdb_->db().exec("UPDATE bot_offline_queues SET updated_at = NULL WHERE id = ?", {done}));
  const int64_t noStamp = w_->addQueueRow("628444", "processing");
  ASSERT_TRUE(tdb_->db().exec("UPDATE bot_offline_queues SET updated_at = NULL WHERE id = ?", {noStamp}));

  // The limit lies between 5 and 20 minutes, so it separates the two stamped rows. A processing
  // row without a stamp has no known age and is treated as stuck, which brings the count to 2.
  auto moved = w_->queue.pulihkanAntrianTertahan(kBatasAntrianTertahan);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(*moved, 2);
  EXPECT_EQ(w_->queueRow(old).status, "pending");
  EXPECT_EQ(w_->queueRow(noStamp).status, "pending");
  EXPECT_EQ(w_->queueRow(fresh).status, "processing") << "a pass may still be working on it";
  EXPECT_EQ(w_->queueRow(done).status, "completed");

  // Without a limit, age is ignored and each processing row goes back. Only the five-minute-old
  // one is left by now, hence 1. This suits a moment when no dispatch can be under way, because it
  // would also take back rows still being worked on.
  moved = w_->queue.pulihkanAntrianTertahan(std::nullopt);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(w_->queueRow(fresh).status, "pending");
}

}  // namespace
}  // namespace velmora
