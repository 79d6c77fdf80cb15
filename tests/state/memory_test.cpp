/*
 * Exercises the in-memory chat session store against a test database and a hand-moved clock:
 * seeding, trimming, idle cleanup, pauses, removal and statistics. History rows have to be stored
 * before getOrCreate is called, because the seed is read when the session is created and a later
 * lookup hands back the same session. Results are read through snapshots, lookup fields and the
 * log sink, so hours of idle time pass without real waiting.
 */
#include "state/memory.hpp"

#include <gtest/gtest.h>

#include "state_world.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::StateWorld;

constexpr char kMemoryDb[] = "state_memory";

class MemoryTest : public testing::StateDbTest<kMemoryDb> {
 protected:
  // Odd i become user turns and even i guest_services turns, so with n = 25 the last ten rows
  // start at 16, a guest_services turn. ASSERT_TRUE leaves only this helper: a failed insert marks
  // the test failed, but the caller carries on.
  void storeHistory(StateWorld& w, const std::string& nomor, int n) {
    const int64_t id = w.addLead(nomor);
    for (int i = 1; i <= n; ++i)
      ASSERT_TRUE(db().exec("INSERT INTO crm_customer_histories (crm_lead_id, role, message) VALUES (?, ?, ?)",
                            {id, i % 2 ? "user" : "guest_services", "pesan " + std::to_string(i)}));
  }
  static std::vector<std::string> texts(const std::vector<TurnChat>& turns) {
    std::vector<std::string> out;
    for (const auto& t : turns) out.push_back(t.Teks);
    return out;
  }
};

TEST_F(MemoryTest, SeedingKeepsTheLastTenAndAppendsTrimToTen) {
  StateWorld w(db());
  storeHistory(w, "628111", 25);
  SesiChatLookup got = w.sessions.getOrCreate("628111");
  ASSERT_TRUE(got.sesi);
  EXPECT_TRUE(got.created);
  EXPECT_EQ(got.seededTurns, 10);
  EXPECT_TRUE(w.sink.contains("[MEMORY] Loaded 10 pesan dari DB untuk 628111"));
  auto turns = SesiChatStore::snapshot(*got.sesi);
  ASSERT_EQ(turns.size(), 10u);
  EXPECT_EQ(turns.front(), (TurnChat{"guest_services", "pesan 16"})) << "stored roles are kept";
  EXPECT_EQ(turns.back().Teks, "pesan 25");

  w.sessions.appendExchange(*got.sesi, "ada kamar?", "Ada kak.");
  // Ten seeded turns plus the question and the answer make twelve, so 16 and 17 fall off and the
  // new pair lands at indexes 8 and 9.
  turns = SesiChatStore::snapshot(*got.sesi);
  ASSERT_EQ(turns.size(), 10u);
  EXPECT_EQ(turns.front().Teks, "pesan 18") << "the two oldest seeded turns are dropped";
  EXPECT_EQ(turns[8], (TurnChat{"user", "ada kamar?"}));
  EXPECT_EQ(turns[9], (TurnChat{"model", "Ada kak."}));

  // The same session is handed out again; nothing is seeded twice.
  w.sink.clear();
  SesiChatLookup again = w.sessions.getOrCreate("628111");
  EXPECT_EQ(again.sesi, got.sesi);
  EXPECT_FALSE(again.created);
  EXPECT_FALSE(w.sink.contains("[MEMORY]"));
}

TEST_F(MemoryTest, SeedingWithoutHistory) {
  StateWorld w(db());
  w.addLead("628111");
  SesiChatLookup known = w.sessions.getOrCreate("628111");
  EXPECT_EQ(known.seededTurns, 0);
  EXPECT_TRUE(SesiChatStore::snapshot(*known.sesi).empty());
  EXPECT_FALSE(w.sink.contains("[MEMORY]"));
  EXPECT_FALSE(w.sink.contains("[WARN]"));

  // With no lead for this number the history load fails, yet an empty session is still created and
  // the failure shows only as a warning. A lead with no rows, as above, is not a failure.
  SesiChatLookup unknown = w.sessions.getOrCreate("62899");
  EXPECT_TRUE(unknown.created);
  EXPECT_TRUE(SesiChatStore::snapshot(*unknown.sesi).empty());
  EXPECT_TRUE(w.sink.contains("[WARN] Gagal load riwayat dari DB untuk 62899: sql: no rows in result set"));

  auto direct = w.sessions.loadRiwayatChatDariDB("62899");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, kErrNoRows);
}

TEST_F(MemoryTest, ReplaceKeepsExactlyTheMenuExchange) {
  StateWorld w(db());
  storeHistory(w, "628111", 6);
  auto s = w.sessions.getOrCreate("628111").sesi;
  // Six old turns plus two would still fit under the limit of ten, so a result of two shows that
  // the old ones were replaced rather than trimmed.
  w.sessions.replaceWithExchange(*s, "halo", "MENU");
  EXPECT_EQ(SesiChatStore::snapshot(*s), (std::vector<TurnChat>{{"user", "halo"}, {"model", "MENU"}}));
}

TEST_F(MemoryTest, CleanupDropsIdleAndEmptySessions) {
  StateWorld w(db());
  for (const char* n : {"62801", "62802", "62803", "62804", "62805"}) storeHistory(w, n, 2);
  w.addLead("62806");

  // Hours from the start: 62801 is created at 0, 62802 to 62805 at 2, 62806 at 24, and the first
  // cleanup runs at 25. With a 24-hour limit only 62801 is too old; 62806 goes because it has no
  // turns.
  w.sessions.getOrCreate("62801");  // will be 25 hours idle
  w.clock.advance(2h);
  w.sessions.getOrCreate("62802");  // will be 23 hours idle
  w.sessions.getOrCreate("62803");  // touched later
  w.sessions.getOrCreate("62804");  // will be appended to later (no touch)
  w.sessions.getOrCreate("62805");  // paused, recent
  w.clock.advance(22h);
  w.sessions.getOrCreate("62806");  // no turns, a minute old at the cleanup
  w.sessions.touch("62803");
  auto s4 = w.sessions.getOrCreate("62804").sesi;
  w.sessions.appendExchange(*s4, "a", "b", /*touchActivity=*/false);
  ASSERT_TRUE(w.sessions.pause("62805", 60, "sebentar"));
  w.sessions.touch("62805");
  w.clock.advance(1h);

  EXPECT_EQ(w.sessions.cleanupSesiChatMembers(), 2);
  EXPECT_TRUE(w.sink.contains("[CLEANUP] 2 sesi chat dihapus (idle/kosong)."));
  EXPECT_FALSE(w.sessions.snapshot("62801")) << "25 hours idle";
  EXPECT_TRUE(w.sessions.snapshot("62802")) << "23 hours idle";
  EXPECT_TRUE(w.sessions.snapshot("62803"));
  EXPECT_TRUE(w.sessions.snapshot("62804"));
  EXPECT_TRUE(w.sessions.snapshot("62805"));
  EXPECT_FALSE(w.sessions.snapshot("62806")) << "no turns";

  w.sink.clear();
  EXPECT_EQ(w.sessions.cleanupSesiChatMembers(), 0);
  EXPECT_FALSE(w.sink.contains("[CLEANUP]"));

  // An append without a touch does not keep a session alive; the AI flow's touch does.
  w.clock.advance(23h);
  w.sessions.appendExchange(*w.sessions.getOrCreate("62803").sesi, "x", "y", /*touchActivity=*/true);
  w.clock.advance(2h);
  // The clock now stands at hour 50. 62802 dates from hour 2 and 62805 was last touched at 24, so
  // both are past the limit and 62804 goes with them, while 62803 was touched at 48 and is two
  // hours idle.
  EXPECT_EQ(w.sessions.cleanupSesiChatMembers(), 3);
  EXPECT_TRUE(w.sessions.snapshot("62803"));
}

TEST_F(MemoryTest, PauseLifecycle) {
  StateWorld w(db());
  storeHistory(w, "628111", 2);
  EXPECT_FALSE(w.sessions.pause("628111", 30, "tunggu")) << "no session, nothing paused";
  EXPECT_FALSE(w.sessions.getOrCreate("628111").paused);

  ASSERT_TRUE(w.sessions.pause("628111", 30, "tunggu"));
  w.clock.advance(30min);
  // The length is in minutes, and the pause still holds when the clock equals the expiry. The
  // lookup one second later is what ends it and prints the resume line.
  SesiChatLookup still = w.sessions.getOrCreate("628111");
  EXPECT_TRUE(still.paused) << "not after the expiry yet";
  EXPECT_EQ(still.pauseMessage, "tunggu");

  w.clock.advance(1s);
  SesiChatLookup resumed = w.sessions.getOrCreate("628111");
  EXPECT_FALSE(resumed.paused);
  EXPECT_TRUE(w.sink.contains("[INFO] Bot resume otomatis (durasi jeda berakhir) untuk 628111"));

  ASSERT_TRUE(w.sessions.pause("628111", 30, "tunggu"));
  SesiChatLookup p = w.sessions.getOrCreate("628111");
  ASSERT_TRUE(p.paused);
  w.sessions.unpauseAtGuestRequest(*p.sesi, "menu", "628111");
  EXPECT_TRUE(w.sink.contains("[INFO] Bot di-unpause atas permintaan tamu via keyword 'menu' (nomor: 628111)"));
  {
    // Fields of a live session are read under its Mu. The inner block releases it before pause and
    // getOrCreate work on the same session again.
    std::lock_guard lock(p.sesi->Mu);
    EXPECT_FALSE(p.sesi->IsPaused);
    EXPECT_EQ(p.sesi->PauseExpiry, TimePoint{});
    EXPECT_EQ(p.sesi->PauseMessage, "");
  }

  // A pause of absurd length from the panel neither overflows nor ends early.
  ASSERT_TRUE(w.sessions.pause("628111", INT64_MAX, "lama"));
  w.clock.advance(24h * 365);
  EXPECT_TRUE(w.sessions.getOrCreate("628111").paused);
}

TEST_F(MemoryTest, RemovedSessionIsReseededFromStoredHistory) {
  StateWorld w(db());
  storeHistory(w, "628111", 4);
  auto first = w.sessions.getOrCreate("628111").sesi;
  EXPECT_TRUE(w.sessions.remove("628111"));
  EXPECT_FALSE(w.sessions.remove("628111"));
  EXPECT_FALSE(w.sessions.touch("628111"));
  // The detached session stays usable for the task that holds it.
  w.sessions.appendExchange(*first, "a", "b");
  auto second = w.sessions.getOrCreate("628111");
  EXPECT_TRUE(second.created);
  EXPECT_NE(second.sesi, first);
  // Four, not six: the pair appended to the detached session never reached the stored history that
  // the new session is seeded from.
  EXPECT_EQ(second.seededTurns, 4);
}

TEST_F(MemoryTest, StatisticsWalkEverySession) {
  StateWorld w(db());
  SesiChatStats empty = w.sessions.stats();
  EXPECT_EQ(empty.sessions, 0);
  EXPECT_FALSE(empty.oldestActivity);
  EXPECT_EQ(empty.maxContextTurns, 10);
  EXPECT_EQ(empty.expiry, 24h);

  storeHistory(w, "62801", 3);
  storeHistory(w, "62802", 12);
  const TimePoint t0 = w.clock.now();
  w.sessions.getOrCreate("62801");
  w.clock.advance(5min);
  w.sessions.getOrCreate("62802");
  SesiChatStats s = w.sessions.stats();
  EXPECT_EQ(s.sessions, 2);
  // Three turns plus twelve cut to ten at seeding gives 13.
  EXPECT_EQ(s.totalTurns, 13);
  EXPECT_EQ(s.oldestActivity, t0);
  EXPECT_EQ(s.newestActivity, t0 + 5min);
}

}  // namespace
}  // namespace velmora
