// Many threads driving the ownership table, the session map and the cleanup on overlapping
// numbers at once. A lock-order mistake shows up here as a hang (the test binary's time-out)
// and a data race under the sanitizer builds.
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "state/session_cleanup.hpp"
#include "state_world.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::StateWorld;

// A named array, because the fixture takes the name as a const char* template argument, where a
// string literal is not allowed.
constexpr char kStressDb[] = "state_stress";
using StateStressTest = testing::StateDbTest<kStressDb>;

TEST_F(StateStressTest, ConcurrentOwnershipAndSessionOperationsFinish) {
  StateWorld w(db());
  const std::vector<std::string> numbers = {"62801", "62802", "62803", "62804", "62805", "62899"};
  // Stops one short: the last number, 62899, starts without a guest row or history, so the threads
  // also meet an unknown guest.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    w.addLead(numbers[i]);
    ASSERT_TRUE(w.crm.recordChatHistory(numbers[i], "user", "halo"));
  }
  SessionCleanup cleanup(w.sessions, w.owners, w.lifecycle, w.log, w.clock, 1h);

  constexpr int kThreads = 8;
  constexpr int kOpsPerThread = 250;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds (1, 7920, 15839, ...) give each thread the same operations on every run; only
      // the interleaving varies.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < kOpsPerThread; ++i) {
        const std::string& n = numbers[rng() % numbers.size()];
        switch (rng() % 14) {
          case 0: w.owners.handleCustomerTurn(n); break;
          case 1: w.owners.handleGuestServiceMessage(n); break;
          case 2: w.owners.forceOwnerHuman(n); break;
          case 3: w.owners.forceOwnerBot(n, n + "@s.whatsapp.net"); break;
          case 4: w.owners.kembalikanKeBotViaMenu(n, "menu"); break;
          case 5: (void)w.owners.getOwnerState(n); (void)w.owners.countByState(); break;
          case 6: {
            SesiChatLookup s = w.sessions.getOrCreate(n);
            // Another thread may remove() this number between the lookup and the append, so the
            // handle can be used after its session has left the map.
            w.sessions.appendExchange(*s.sesi, "tanya " + std::to_string(i), "jawab", true);
            if (s.paused) w.sessions.unpauseAtGuestRequest(*s.sesi, "menu", n);
            break;
          }
          case 7: w.sessions.pause(n, static_cast<int64_t>(rng() % 10), "jeda"); break;
          case 8: w.sessions.touch(n); break;
          case 9: w.sessions.remove(n); break;
          case 10: (void)w.sessions.snapshot(n); (void)w.sessions.stats(); break;
          // The threads share this clock. About 2000 / 14 = 143 such steps of 44.5 minutes on
          // average move it some 106 hours, well past the sessions' 24.
          case 11: w.clock.advance(std::chrono::minutes(rng() % 90)); break;
          case 12: cleanup.runOnce(); break;
          case 13: {
            auto s = w.sessions.getOrCreate(n).sesi;
            w.sessions.replaceWithExchange(*s, "menu", "MENU");
            break;
          }
        }
      }
      done.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  // The threads are joined, so none of them can start another reset; this wait covers those still
  // running before the state is read.
  w.settle();
  EXPECT_EQ(done.load(), kThreads);

  const std::set<std::string> valid = {"BOT", "HUMAN", "WAITING_HUMAN"};
  for (const std::string& n : numbers) {
    EXPECT_TRUE(valid.count(w.owners.getOwnerState(n))) << n;
    // A number may have no session at the end, for example after remove(); then there is no length
    // to check.
    if (auto turns = w.sessions.snapshot(n)) {
      EXPECT_LE(turns->size(), static_cast<size_t>(maxContextTurns)) << n;
    }
  }
  const OwnerCounts counts = w.owners.countByState();
  // Only an upper bound, since a number need not have an entry; a total above six would mean
  // entries beyond one per number.
  EXPECT_LE(counts.total(), static_cast<int>(numbers.size()));
  EXPECT_EQ(w.lifecycle.activeWorkers().count(), 0);
}

}  // namespace
}  // namespace velmora
