/*
 * Checks who owns a conversation, the bot or the staff, as guest messages, staff replies, manual
 * commands, menu requests and the periodic sweep move an entry between BOT, HUMAN and
 * WAITING_HUMAN. A table of scenarios replays timed events and compares the entry in memory, the
 * log and the handover_sessions row as it goes. The remaining tests cover side effects such as the
 * notice and closing text, clean-up order, shutdown, and rebuilding the map from stored rows.
 * Memory and row can differ, since a failed write does not undo the state change.
 */
#include "state/ownership.hpp"

#include <optional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state_world.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::StateWorld;

constexpr char kOwnershipDb[] = "state_ownership";
using OwnershipTest = testing::StateDbTest<kOwnershipDb>;

constexpr const char* kNomor = "628111";
constexpr const char* kAbsent = "-";  // expected state meaning "no entry in the map"

enum class Ev { Guest, Staff, ForceHuman, ForceBot, Menu, Sweep };

// A step moves the clock, clears the log, fires the event and then checks, so advance counts from
// the previous step and log can only match a line printed in this one. An empty answer leaves the
// result unchecked.
struct Step {
  Duration advance;             // moved on the fake clock before the event
  Ev ev;
  std::optional<bool> answer;   // handleCustomerTurn / kembalikanKeBotViaMenu result
  const char* state;            // entry state afterwards, or kAbsent
  const char* log;              // fragment of the line the event prints ("" for none expected)
  int aktif;                    // handover row afterwards: 1, 0, or -1 for no row
};

// Steps build on each other within a scenario, while every scenario starts with cleared tables and
// a fresh StateWorld.
struct Scenario {
  const char* name;
  int64_t timeoutHandover;      // panel setting in seconds; 0 = never fetched
  std::vector<Step> steps;
};

// The two time limits treat their edge differently. A waiting guest who writes at 120 s and 150 s
// stays in WAITING_HUMAN, and the message at exactly 180 s returns the chat to the bot. The sweep
// needs more than its limit: with timeout_handover 600 an entry idle for 10 min stays and is
// released one second later, and a BOT entry likewise survives exactly 24 h. With 0 the sweep uses
// one hour, so 59 min keeps HUMAN and 61 min releases it. A staff reply restarts the 180 s; a
// further guest message does not.
const Scenario kScenarios[] = {
    {"waiting guest returns to the bot after three minutes",
     0,
     {
         {0s, Ev::ForceHuman, {}, "HUMAN", "[MANUAL] BOT -> HUMAN (nomor: 628111)", 1},
         {0s, Ev::Guest, false, "WAITING_HUMAN", "[OWNER] HUMAN -> WAITING_HUMAN (nomor: 628111)", 1},
         {2min, Ev::Guest, false, "WAITING_HUMAN", "[OWNER] WAITING_HUMAN masih aktif (120s / 180s, nomor: 628111)", 1},
         {30s, Ev::Guest, false, "WAITING_HUMAN", "masih aktif (150s / 180s", 1},  // no clock restart
         {30s, Ev::Guest, true, "BOT", "[OWNER] WAITING_HUMAN -> BOT (timeout 180s, nomor: 628111)", 0},
         {0s, Ev::Guest, true, "BOT", "", 0},
     }},
    {"a staff reply restarts the response clock",
     0,
     {
         {0s, Ev::ForceHuman, {}, "HUMAN", "", 1},
         {0s, Ev::Guest, false, "WAITING_HUMAN", "", 1},
         {2min, Ev::Staff, {}, "HUMAN", "[OWNER] Guest Services membalas → WAITING_HUMAN -> HUMAN (nomor: 628111)", 1},
         {0s, Ev::Guest, false, "WAITING_HUMAN", "HUMAN -> WAITING_HUMAN", 1},
         {2min, Ev::Guest, false, "WAITING_HUMAN", "masih aktif (120s / 180s", 1},
         {1min, Ev::Guest, true, "BOT", "timeout 180s", 0},
     }},
    {"a staff reply alone makes the conversation HUMAN without a row",
     0,
     {
         {0s, Ev::Staff, {}, "HUMAN", "[OWNER] Guest Services membalas → BOT -> HUMAN (nomor: 628111)", -1},
         {0s, Ev::Guest, false, "WAITING_HUMAN", "", -1},
     }},
    {"sweep releases staff ownership after the one-hour default",
     0,
     {
         {0s, Ev::ForceHuman, {}, "HUMAN", "", 1},
         {59min, Ev::Sweep, {}, "HUMAN", "", 1},
         {2min, Ev::Sweep, {}, "BOT", "[TTL] AUTO-EXPIRE: HUMAN -> BOT (idle 1.0h, nomor: 628111)", 0},
     }},
    {"sweep limit follows timeout_handover",
     600,
     {
         {0s, Ev::ForceHuman, {}, "HUMAN", "", 1},
         {0s, Ev::Guest, false, "WAITING_HUMAN", "", 1},
         {10min, Ev::Sweep, {}, "WAITING_HUMAN", "", 1},  // exactly at the limit: not yet
         {1s, Ev::Sweep, {}, "BOT", "[TTL] WAITING_HUMAN -> BOT (expired 10m, nomor: 628111)", 0},
     }},
    {"BOT entries are removed after 24 idle hours",
     0,
     {
         {0s, Ev::Guest, true, "BOT", "", -1},
         {24h, Ev::Sweep, {}, "BOT", "", -1},
         {1s, Ev::Sweep, {}, kAbsent, "[TTL] BOT entry dihapus (idle 24h, nomor: 628111)", -1},
     }},
    {"asking for the menu hands a staff conversation back at once",
     0,
     {
         {0s, Ev::Menu, false, kAbsent, "", -1},  // an absent entry stays absent
         {0s, Ev::Guest, true, "BOT", "", -1},
         {0s, Ev::Menu, false, "BOT", "", -1},
         {0s, Ev::ForceHuman, {}, "HUMAN", "", 1},
         {0s, Ev::Guest, false, "WAITING_HUMAN", "", 1},
         {0s, Ev::Menu, true, "BOT",
          "[OWNER] Tamu memilih kembali ke menu ('menu') -> Kembalikan ke StateBot (nomor: 628111)", 0},
         {0s, Ev::Guest, true, "BOT", "", 0},
     }},
    {"!selesai returns any state to the bot and releases the row",
     0,
     {
         {0s, Ev::ForceHuman, {}, "HUMAN", "", 1},
         {0s, Ev::ForceBot, {}, "BOT", "[MANUAL] HUMAN -> BOT (nomor: 628111)", 0},
         {0s, Ev::ForceBot, {}, "BOT", "[MANUAL] BOT -> BOT (nomor: 628111)", 0},
     }},
    {"a second handover re-activates the row",
     0,
     {
         {0s, Ev::ForceHuman, {}, "HUMAN", "", 1},
         {0s, Ev::ForceBot, {}, "BOT", "", 0},
         {0s, Ev::ForceHuman, {}, "HUMAN", "[MANUAL] BOT -> HUMAN", 1},
     }},
};

TEST_F(OwnershipTest, TransitionsFollowTheTable) {
  for (const Scenario& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    // Rows left by the previous scenario would break the steps that expect -1.
    clearTables();
    StateWorld w(db());
    w.aiConfig.update([&](DynamicAiConfig& c) { c.Whatsapp.TimeoutHandover = sc.timeoutHandover; });
    int i = 0;
    for (const Step& st : sc.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      w.clock.advance(st.advance);
      w.sink.clear();
      std::optional<bool> answer;
      switch (st.ev) {
        case Ev::Guest: answer = w.owners.handleCustomerTurn(kNomor); break;
        case Ev::Staff: w.owners.handleGuestServiceMessage(kNomor); break;
        case Ev::ForceHuman: w.owners.forceOwnerHuman(kNomor); break;
        case Ev::ForceBot: w.owners.forceOwnerBot(kNomor, "628111@s.whatsapp.net"); break;
        case Ev::Menu: answer = w.owners.kembalikanKeBotViaMenu(kNomor, "menu"); break;
        case Ev::Sweep: w.owners.applyConversationOwnerTTL(); break;
      }
      w.settle();
      if (st.answer) {
        EXPECT_EQ(answer, st.answer);
      }
      auto entry = w.owners.findOwner(kNomor);
      if (std::string(st.state) == kAbsent) {
        EXPECT_FALSE(entry.has_value());
      } else {
        // A missing entry ends the whole test here, so later scenarios are not run; it also guards
        // the dereference below.
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->State, st.state);
      }
      // An empty fragment skips the check; it does not assert that the event was silent.
      if (*st.log) {
        EXPECT_TRUE(w.sink.contains(st.log)) << w.sink.text();
      }
      EXPECT_EQ(w.handoverAktif(kNomor), st.aktif);
    }
  }
}

TEST_F(OwnershipTest, ReadingTheStateCreatesNothing) {
  StateWorld w(db());
  // BOT is the default answer for a number without an entry. Reading must not insert one, or mere
  // lookups would fill the map and distort the counts.
  EXPECT_EQ(w.owners.getOwnerState("62899"), "BOT");
  EXPECT_FALSE(w.owners.findOwner("62899").has_value());
  EXPECT_EQ(w.owners.countByState().total(), 0);
}

TEST_F(OwnershipTest, EntryTimesFollowTheirEvents) {
  StateWorld w(db());
  const TimePoint t0 = w.clock.now();
  w.owners.forceOwnerHuman(kNomor);
  w.clock.advance(1min);
  w.owners.handleCustomerTurn(kNomor);
  w.clock.advance(1min);
  w.owners.handleCustomerTurn(kNomor);
  // HUMAN at t0, WAITING_HUMAN at one minute, a further guest message at two. The last one moves
  // LastCustomerMessage and LastTouched but not WaitingSince, otherwise a guest who keeps writing
  // would never reach the waiting timeout.
  auto o = w.owners.findOwner(kNomor);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->LastHumanReply, t0);
  EXPECT_EQ(o->WaitingSince, t0 + 1min) << "set on HUMAN -> WAITING_HUMAN only";
  EXPECT_EQ(o->LastCustomerMessage, t0 + 2min);
  EXPECT_EQ(o->LastTouched, t0 + 2min);
}

TEST_F(OwnershipTest, StaffReplyTouchesTheGuestSession) {
  StateWorld w(db());
  w.addLead(kNomor);
  auto s = w.sessions.getOrCreate(kNomor).sesi;
  w.clock.advance(5h);
  // Five hours separate the session's creation from the staff reply, so LastActivity equal to now
  // can only come from the reply. This keeps a chat handled by staff from looking idle to the
  // session cleanup.
  w.owners.handleGuestServiceMessage(kNomor);
  std::lock_guard lock(s->Mu);
  EXPECT_EQ(s->LastActivity, w.clock.now());
}

TEST_F(OwnershipTest, HandoverNoticeIsSentPersistedAndRecorded) {
  StateWorld w(db());
  w.addLead(kNomor);
  w.owners.aktifkanHandoverOwner(kNomor, "628111@s.whatsapp.net");

  EXPECT_EQ(w.owners.getOwnerState(kNomor), "HUMAN");
  EXPECT_TRUE(w.sink.contains("[OWNER] BOT -> HUMAN via [BUTUH_CS] (nomor: 628111)"));
  // The Restoran link ends without a number: its line stays in the notice even when there is
  // nothing to put after the slash.
  const std::string expected =
      "Terima kasih atas pesan Anda. Agar kami dapat memberikan informasi dan pelayanan yang lebih tepat, saat ini "
      "pesan Anda sedang kami hubungkan langsung dengan Layanan Tamu (Guest Services) kami. Mohon kesediaannya untuk "
      "menunggu sejenak. 🙏\n\nSementara itu, Anda juga dapat menghubungi kami langsung melalui:\n"
      "📋 Reservasi: https://wa.me/6281100000001\n"
      "💼 Sales & Event: https://wa.me/6281100000002\n"
      "🏨 Guest Services: https://wa.me/6281100000003\n"
      "\xF0\x9F\x8D\xBD\xEF\xB8\x8F Restoran: https://wa.me/\n\n"
      "Ketik *0* kapan saja jika ingin kembali ke menu utama bot.";
  auto sent = w.sender.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chatJID, "628111@s.whatsapp.net");
  EXPECT_EQ(sent[0].text, expected);

  auto history = w.crm.loadChatHistory(kNomor, 10);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  // The notice is stored under the role model with exactly the text that was sent, so it is part
  // of the history a later session is seeded from.
  EXPECT_EQ((*history)[0], (TurnChat{"model", expected}));

  auto row = db().queryOne("SELECT aktif, mulai_at, selesai_at FROM handover_sessions WHERE nomor_wa = ?", {kNomor});
  // Two checks: the query succeeded, and it found a row. The accesses below need both.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->integer(0), 1);
  EXPECT_EQ((*row)->text(1), "2026-01-01T00:00:00Z");
  EXPECT_TRUE((*row)->isNull(2));
}

TEST_F(OwnershipTest, HandoverRowTimestampsAreRfc3339Utc) {
  StateWorld w(db());
  w.owners.forceOwnerHuman(kNomor);
  w.clock.advance(90min);
  w.owners.forceOwnerBot(kNomor, "jid");
  // The start at midnight plus 90 minutes gives 01:30 for selesai_at; one more hour gives the
  // second handover 02:30.
  auto row = db().queryOne("SELECT aktif, mulai_at, selesai_at FROM handover_sessions WHERE nomor_wa = ?", {kNomor});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(1), "2026-01-01T00:00:00Z");
  EXPECT_EQ((*row)->text(2), "2026-01-01T01:30:00Z");

  w.clock.advance(1h);
  w.owners.forceOwnerHuman(kNomor);
  row = db().queryOne("SELECT aktif, mulai_at, selesai_at FROM handover_sessions WHERE nomor_wa = ?", {kNomor});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->integer(0), 1);
  EXPECT_EQ((*row)->text(1), "2026-01-01T02:30:00Z") << "a second handover restarts mulai_at";
  EXPECT_TRUE((*row)->isNull(2)) << "and clears selesai_at";
}

TEST_F(OwnershipTest, SelesaiCleansUpInOrderThenSendsTheClosingText) {
  StateWorld w(db());
  w.addLead(kNomor);
  ASSERT_TRUE(w.crm.recordChatHistory(kNomor, "user", "halo"));
  w.sessions.getOrCreate(kNomor);
  w.owners.forceOwnerHuman(kNomor);

  // At the moment the closing text goes out, every clean-up step has already happened.
  bool checked = false;
  w.onSend = [&](const std::string&, const std::string&) {
    // Proves that the hook ran; without the flag, expectations inside a hook that was never called
    // would go unnoticed.
    checked = true;
    EXPECT_EQ(w.handoverAktif(kNomor), 0);
    EXPECT_FALSE(w.sessions.snapshot(kNomor).has_value());
    EXPECT_EQ(w.historyCount(kNomor), 0);
  };
  w.owners.forceOwnerBot(kNomor, "628111@s.whatsapp.net");
  EXPECT_TRUE(checked);
  auto sent = w.sender.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text,
            "Terima kasih telah menghubungi Le Velmora Hotel & Convention Tarunga. Apabila masih ada yang ingin "
            "ditanyakan, kami siap membantu kapan saja. 😊✨");
  EXPECT_EQ(w.historyCount(kNomor), 0) << "the closing text is not recorded";

  // The next message starts a session with no turns.
  auto next = w.sessions.getOrCreate(kNomor);
  // The session and the stored history are both gone, so the lookup creates a new session and
  // finds nothing to seed. Were only one of them removed, the old turns would come back.
  EXPECT_TRUE(next.created);
  EXPECT_EQ(next.seededTurns, 0);
}

TEST_F(OwnershipTest, SelesaiForAnUnknownGuestStillSendsTheClosingText) {
  StateWorld w(db());
  w.owners.forceOwnerBot("62877", "62877@s.whatsapp.net");
  // Without a lead the history deletion fails, but that is only a warning and must not hold back
  // the closing text.
  EXPECT_TRUE(w.sink.contains("[WARN] Gagal hapus riwayat chat dari DB: sql: no rows in result set"));
  EXPECT_EQ(w.sender.sent().size(), 1u);
}

TEST_F(OwnershipTest, DuringShutdownTheStateChangesButTheTableIsLeftAlone) {
  StateWorld w(db());
  // From here on the handover writes are refused with an error. Ownership in memory still changes,
  // so the bot stays out of the chat even though no row is written.
  w.lifecycle.beginShutdown();
  w.owners.aktifkanHandoverOwner(kNomor, "jid");
  EXPECT_EQ(w.owners.getOwnerState(kNomor), "HUMAN");
  EXPECT_TRUE(w.sink.contains("[WARN] Gagal simpan handover ke DB: shutdown in progress"));
  EXPECT_EQ(w.handoverAktif(kNomor), -1);
  EXPECT_EQ(w.sender.sent().size(), 1u) << "the notice still goes out while WhatsApp is up";

  w.sink.clear();
  w.owners.forceOwnerBot(kNomor, "jid");
  EXPECT_TRUE(w.sink.contains("[WARN] Gagal reset owner di DB: shutdown in progress"));
}

TEST_F(OwnershipTest, SweepLogsAFailedReleaseAndGoesOn) {
  StateWorld w(db());
  w.owners.forceOwnerHuman("62801");
  w.owners.forceOwnerHuman("62802");
  // Two hours is past the one-hour default, so both entries expire. Finding a warning for each
  // shows that one failed release does not end the sweep.
  w.clock.advance(2h);
  w.lifecycle.beginShutdown();
  w.owners.applyConversationOwnerTTL();
  EXPECT_TRUE(w.sink.contains("[WARN] TTL: Gagal reset handover DB untuk 62801: shutdown in progress"));
  EXPECT_TRUE(w.sink.contains("[WARN] TTL: Gagal reset handover DB untuk 62802: shutdown in progress"));
  EXPECT_EQ(w.owners.countByState().bot, 2) << "memory stays BOT; the stale row only matters after a restart";
}

TEST_F(OwnershipTest, StatisticsTtlsDoNotDriveExpiry) {
  OwnershipSettings s;
  s.ttlOwnerHuman = 1min;
  s.ttlOwnerWaitingHuman = 1min;
  StateWorld w(db(), 0, s);
  w.owners.forceOwnerHuman(kNomor);
  // Thirty minutes is far past the one-minute values set above but below the one-hour default that
  // the sweep goes by, so HUMAN must survive.
  w.clock.advance(30min);
  w.owners.applyConversationOwnerTTL();
  EXPECT_EQ(w.owners.getOwnerState(kNomor), "HUMAN");
}

TEST_F(OwnershipTest, RestoreMakesActiveRowsHumanAndCountsThem) {
  ASSERT_TRUE(db().exec("INSERT INTO handover_sessions (nomor_wa, aktif, mulai_at) VALUES "
                        "('62801', 1, '2025-01-01T00:00:00Z'), ('62802', 1, NULL), ('62803', 0, NULL)"));
  StateWorld w(db());
  // This turn also sets LastCustomerMessage; the zero time checked at the end shows that the
  // restore does not carry the old value over.
  w.owners.handleCustomerTurn("62801");  // an existing BOT entry is replaced
  w.clock.advance(1h);
  ASSERT_TRUE(w.owners.loadHandoverDariDB());
  EXPECT_TRUE(w.sink.contains("[OWNER] 2 sesi HUMAN dimuat dari DB."));
  EXPECT_EQ(w.owners.countHumanOwners(), 2);
  // The row with aktif 0 is not loaded, so this is the default answer. The NULL mulai_at of 62802
  // does not keep that row from being loaded.
  EXPECT_EQ(w.owners.getOwnerState("62803"), "BOT");
  auto o = w.owners.findOwner("62801");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->State, "HUMAN");
  EXPECT_EQ(o->LastHumanReply, w.clock.now());
  EXPECT_EQ(o->LastTouched, w.clock.now()) << "idle time counts from the restart, whatever the row's age";
  EXPECT_EQ(o->LastCustomerMessage, TimePoint{});
}

TEST_F(OwnershipTest, RestoreWithNoActiveRowsPrintsNothing) {
  StateWorld w(db());
  ASSERT_TRUE(w.owners.loadHandoverDariDB());
  EXPECT_FALSE(w.sink.contains("dimuat dari DB"));
  EXPECT_EQ(w.owners.countHumanOwners(), 0);
}

TEST_F(OwnershipTest, RestoreFailureLeavesTheMapAlone) {
  StateWorld w(db());
  w.owners.forceOwnerHuman(kNomor);
  ASSERT_TRUE(db().exec("RENAME TABLE handover_sessions TO handover_sessions_gone"));
  Status st = w.owners.loadHandoverDariDB();
  // Put the table back before checking st: a failing ASSERT returns at once and would leave later
  // tests without handover_sessions.
  ASSERT_TRUE(db().exec("RENAME TABLE handover_sessions_gone TO handover_sessions"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr("handover_sessions"));
  EXPECT_EQ(w.owners.countHumanOwners(), 1);
}

}  // namespace
}  // namespace velmora
