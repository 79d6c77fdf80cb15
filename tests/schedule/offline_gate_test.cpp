/*
 * Drives the offline gate with hand-built message events and checks what a guest, the queue table
 * and the chat history see while the bot is closed. Each test starts on a closed Saturday night
 * with emptied tables; moving the clock decides whether the gate lets a message through or takes
 * it. A taken message flows from text extraction to the history and queue, then to a notice that
 * is skipped if a recent one is found in the history. Messages within a test therefore build on
 * each other, and their order matters.
 */
#include "schedule/offline_gate.hpp"

#include <gtest/gtest.h>

#include "schedule_world.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::utc;
using wa::testing::makeTextEvent;

class OfflineGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database is opened by the first test that runs and reused by the later ones. That is why
    // the tables must be emptied here: exact counts such as one queue row would otherwise include
    // rows left by an earlier test.
    if (!tdb_) {
      VELMORA_REQUIRE_TEST_DB(tdb_, "schedule_offline_gate");
    }
    tdb_->truncateAll();
    w_ = std::make_unique<testing::ScheduleWorld>(tdb_->db());
    gate_ = std::make_unique<OfflineGate>(w_->jamKerja, w_->queue, w_->crm, w_->client, w_->clock, w_->lifecycle,
                                          w_->log);
    w_->scheduleWeekdays();
    w_->clock.set(utc(2026, 1, 3, 15, 0));  // Saturday 22:00 WIB: closed
  }

  // The push name is passed explicitly because the notice greets the guest with it; an empty
  // string gives the case of a guest without a display name.
  wa::MessageEvent textFrom(const std::string& nomor, const std::string& text, const std::string& pushName) {
    wa::MessageEvent evt = makeTextEvent(nomor, text);
    evt.Info.PushName = pushName;
    return evt;
  }

  static inline std::unique_ptr<testing::TestDatabase> tdb_;
  // Members are destroyed in reverse order, so the gate goes before the world whose queue, client
  // and clock it was built with. Keep this declaration order.
  std::unique_ptr<testing::ScheduleWorld> w_;
  std::unique_ptr<OfflineGate> gate_;
};

TEST_F(OfflineGateTest, OnlineMessagesPassThroughUntouched) {
  w_->clock.set(utc(2026, 1, 5, 3, 0));  // Monday 10:00 WIB
  w_->addLead("628111");
  // False means the gate did not take the message. The checks below cover each possible trace,
  // including the log, so an open-hours message must leave none.
  EXPECT_FALSE(gate_->prosesJikaOffline(textFrom("628111", "halo", "Budi"), "628111"));
  EXPECT_TRUE(w_->client.sent().empty());
  EXPECT_TRUE(w_->queueRows().empty());
  EXPECT_TRUE(w_->history("628111").empty());
  EXPECT_EQ(w_->sink.text(), "");
}

TEST_F(OfflineGateTest, GuestIsQueuedAndToldOnce) {
  w_->addLead("628111", "Budi");
  ASSERT_TRUE(gate_->prosesJikaOffline(textFrom("628111", "Ada kamar untuk besok?", "Budi"), "628111"));

  const auto sent = w_->client.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Kind, "presence");
  EXPECT_EQ(sent[0].Presence, "composing");
  EXPECT_EQ(sent[1].Kind, "text");
  EXPECT_EQ(sent[1].To.toString(), "628111@s.whatsapp.net");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // rest of the notice may change freely.
  EXPECT_EQ(sent[1].Text.rfind("Halo Kak Budi, terima kasih", 0), 0u);
  EXPECT_NE(sent[1].Text.find("(Buka pukul 09:00 - 16:00 WIB)"), std::string::npos);
  // The wait is recorded by the test clock, so the comparison demands exactly one pause of two
  // seconds.
  EXPECT_EQ(w_->clock.sleeps(), std::vector<Duration>{2s}) << "the typing wait before the notice";

  auto history = w_->history("628111");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], std::make_pair(std::string("user"), std::string("Ada kamar untuk besok?")));
  EXPECT_EQ(history[1].first, "model");
  EXPECT_EQ(history[1].second, sent[1].Text);
  EXPECT_EQ(w_->sink.lines(),
            (std::vector<std::string>{
                "[SCHEDULE] Bot sedang OFFLINE (WIB, operasional 09:00 - 16:00). Pesan dari 628111 masuk antrian.",
                "[SCHEDULE] Auto-reply offline terkirim ke 628111."}));

  // Minutes later: stored and counted, no second notice.
  w_->clock.advance(5min);
  w_->client.clearSent();
  ASSERT_TRUE(gate_->prosesJikaOffline(textFrom("628111", "Dan parkirnya?", "Budi"), "628111"));
  EXPECT_TRUE(w_->client.sent().empty());
  // Two entries from the first exchange plus this guest message make three; a fourth would mean
  // that a second notice was recorded.
  EXPECT_EQ(w_->history("628111").size(), 3u);
  auto rows = w_->queueRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].messageCount, 2);
  EXPECT_EQ(rows[0].status, "pending");

  // Five hours later the notice goes again.
  w_->clock.advance(5h);
  // It is now 20:05 UTC, 03:05 on Sunday in WIB, so the bot is still closed while the first notice
  // is more than five hours old. The sent list was cleared before the second message, so the
  // single message counted below is the new notice.
  ASSERT_TRUE(gate_->prosesJikaOffline(textFrom("628111", "Halo?", "Budi"), "628111"));
  EXPECT_EQ(w_->client.messages().size(), 1u);
}

TEST_F(OfflineGateTest, FirstTimeGuestIsKeptForTheDispatcher) {
  ASSERT_TRUE(gate_->prosesJikaOffline(textFrom("628555", "Info harga kamar", ""), "628555"));
  EXPECT_EQ(w_->history("628555").size(), 2u) << "the guest row is created so the message is stored";
  EXPECT_EQ(w_->queueRows().size(), 1u);
  // The greeting already contains one "Kak", and the fallback for an empty name is "Kak" too,
  // hence the doubled word.
  EXPECT_EQ(w_->client.messages().at(0).Text.rfind("Halo Kak Kak,", 0), 0u) << "no display name";

  w_->client.clearSent();
  ASSERT_TRUE(gate_->prosesJikaOffline(textFrom("628555", "Halo", ""), "628555"));
  EXPECT_TRUE(w_->client.messages().empty()) << "the first notice is found, so no second one";
}

TEST_F(OfflineGateTest, SilentQueueAndFailedNotice) {
  w_->addLead("628111");
  w_->setSetting(kSettingScheduleAutoReply, "0");
  // Switching off the auto-reply silences only the notice: the message is still taken and queued.
  ASSERT_TRUE(gate_->prosesJikaOffline(textFrom("628111", "halo", "Budi"), "628111"));
  EXPECT_TRUE(w_->client.sent().empty());
  EXPECT_EQ(w_->queueRows().size(), 1u);

  w_->setSetting(kSettingScheduleAutoReply, "1");
  w_->client.failOn(wa::testing::FakeClient::Op::SendText);
  // No notice was recorded for the first message, so the recent-notice check does not hold this
  // one back and the failing send is reached. The gate still returns true, because the message
  // itself was taken.
  ASSERT_TRUE(gate_->prosesJikaOffline(textFrom("628111", "halo lagi", "Budi"), "628111"));
  auto history = w_->history("628111");
  // The two entries are "halo" and "halo lagi", both from the guest. Recording the failed notice
  // would make later messages look as if the guest had already been told.
  ASSERT_EQ(history.size(), 2u) << "a failed notice is not recorded";
  EXPECT_EQ(history[1].first, "user");
  EXPECT_FALSE(w_->sink.contains("Auto-reply offline terkirim"));
}

TEST_F(OfflineGateTest, WhatCountsAsTheGuestsWords) {
  struct Case {
    const char* name;
    wa::MessageContent content;
    const char* want;
  };
  wa::MessageContent captioned;
  captioned.ImageMessage = wa::ImageContent{"Kamar ini masih ada?", {}};
  wa::MessageContent bare;
  bare.ImageMessage = wa::ImageContent{};
  wa::MessageContent doc;
  // The caption is the first field and is empty here, so this case isolates the title; the
  // captioned document below fills both.
  doc.DocumentMessage = wa::DocumentContent{"", "Daftar tamu", "tamu.pdf", {}};
  wa::MessageContent sticker;
  sticker.OtherKind = "sticker";
  wa::MessageContent docCaptioned;
  docCaptioned.DocumentMessage = wa::DocumentContent{"Mohon dicek daftar ini", "Daftar tamu", "tamu.pdf", {}};
  wa::MessageContent extended;
  extended.ExtendedTextMessage = wa::ExtendedText{"balasan kutipan", std::nullopt};
  wa::MessageContent conversation;
  conversation.Conversation = "Ada kamar untuk besok?";
  // Only the conversation or extended text is the guest's text here; captions and titles are not.
  const Case cases[] = {
      {"image caption", captioned, ""},   {"photo without caption", bare, ""},
      {"document title", doc, ""},        {"document caption", docCaptioned, ""},
      {"sticker", sticker, ""},           {"extended text", extended, "balasan kutipan"},
      {"conversation", conversation, "Ada kamar untuk besok?"},
  };
  // Content without usable text yields an empty string, which the gate treats as nothing to store
  // or queue.
  for (const auto& c : cases) EXPECT_EQ(teksPesanOffline(c.content), c.want) << c.name;

  // A sticker at night: nothing to store or queue, but the guest is still told.
  wa::MessageEvent evt = makeTextEvent("628111", "");
  evt.Message = sticker;
  ASSERT_TRUE(gate_->prosesJikaOffline(evt, "628111"));
  EXPECT_TRUE(w_->queueRows().empty());
  EXPECT_EQ(w_->client.messages().size(), 1u);

  // A known guest's captioned photo and document: neither is stored as the guest's text nor
  // queued; the notice goes once, as for any message.
  w_->addLead("628222", "Sari");
  w_->client.clearSent();
  wa::MessageEvent media = makeTextEvent("628222", "");
  // Both events come from the same guest with no time between them, so the photo triggers the
  // notice and the document finds it in the history. That gives one history entry and one sent
  // message for two events.
  for (const wa::MessageContent& content : {captioned, docCaptioned}) {
    media.Message = content;
    ASSERT_TRUE(gate_->prosesJikaOffline(media, "628222"));
  }
  EXPECT_TRUE(w_->queueRows().empty());
  const auto history = w_->history("628222");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].first, "model") << "only the notice";
  EXPECT_EQ(w_->client.messages().size(), 1u);
  // A text after them is stored and queued, counted as the first message.
  media.Message = conversation;
  ASSERT_TRUE(gate_->prosesJikaOffline(media, "628222"));
  const auto rows = w_->queueRows();
  ASSERT_EQ(rows.size(), 1u);
  // A count of 1 shows that the photo and document left no trace in the queue. The guest's text is
  // also the last history entry, so no further notice followed it.
  EXPECT_EQ(rows[0].messageCount, 1);
  EXPECT_EQ(w_->history("628222").back(), std::make_pair(std::string("user"), std::string("Ada kamar untuk besok?")));
}

}  // namespace
}  // namespace velmora
