// One process answers per number: the lock in the shared MariaDB server (real, loopback) and the
// gate that holds messages while another process holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.hpp"
#include "fake_clock.hpp"
#include "test_database.hpp"
#include "whatsapp/number_lock.hpp"
#include "whatsapp/standby_gate.hpp"
#include "whatsapp/testing/fake_client.hpp"

namespace velmora::wa {
namespace {

using State = NumberLock::State;
constexpr const char* kHotel = "6281100000000";

class NumberLockTest : public ::testing::Test {
 protected:
  void SetUp() override { VELMORA_REQUIRE_TEST_DB(tdb_, "wa_number_lock"); }

  std::unique_ptr<NumberLock> lock() { return std::make_unique<NumberLock>(tdb_->options(), log_); }
  // Ends the lock holder's server session from outside, as a dropped connection would.
  void killHolderSession(const std::string& number) {
    auto holder = tdb_->db().queryInt("SELECT IS_USED_LOCK(?)", {lockName(number)});
    ASSERT_TRUE(holder && *holder > 0);
    ASSERT_TRUE(tdb_->db().exec("KILL CONNECTION " + std::to_string(*holder)));
    waitUntilFree(number);
  }
  // The server frees a lock a moment after its session ended.
  void waitUntilFree(const std::string& number) {
    for (int i = 0; i < 100; ++i) {
      auto holder = tdb_->db().queryInt("SELECT IS_USED_LOCK(?)", {lockName(number)});
      if (holder && *holder == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the lock of " << number << " was not freed";
  }
  std::string lockName(const std::string& number) { return NumberLock::lockName(tdb_->options().database, number); }

  std::unique_ptr<velmora::testing::TestDatabase> tdb_;
  velmora::testing::FakeClock clock_;
  CaptureSink sink_;
  Logger log_{sink_, clock_};
};

TEST_F(NumberLockTest, OneHolderPerNumberAndTheStandbyTakesOverWhenItEnds) {
  auto first = lock();
  auto second = lock();
  EXPECT_EQ(first->state(), State::Unclaimed);
  EXPECT_EQ(first->claim(kHotel).state, State::Holder);
  const auto refused = second->claim(kHotel);
  EXPECT_EQ(refused.state, State::Standby);
  EXPECT_TRUE(refused.heldElsewhere);
  EXPECT_TRUE(sink_.contains("sedang dilayani proses lain"));
  // Polls change nothing while the holder lives.
  EXPECT_EQ(first->poll().state, State::Holder);
  EXPECT_EQ(second->poll().state, State::Standby);
  // Another number is another lock.
  EXPECT_EQ(lock()->claim("6281100000001").state, State::Holder);

  first.reset();  // the holder ends: its session, and with it the lock, goes
  waitUntilFree(kHotel);
  const auto taken = second->poll();
  EXPECT_EQ(taken.state, State::Holder);
  EXPECT_FALSE(taken.heldElsewhere);
  EXPECT_TRUE(sink_.contains("didapat: proses ini sekarang membalas tamu"));
}

TEST_F(NumberLockTest, AHolderWhoseSessionDroppedClaimsAgainOrStandsBy) {
  auto first = lock();
  ASSERT_EQ(first->claim(kHotel).state, State::Holder);
  // Alone: the lock is taken again on a new session.
  killHolderSession(kHotel);
  EXPECT_EQ(first->poll().state, State::Holder);
  EXPECT_EQ(lock()->claim(kHotel).state, State::Standby) << "the lock is held again";

  // With a standby waiting, whoever asks first after the drop holds it; the other stands by.
  auto second = lock();
  ASSERT_EQ(second->claim(kHotel).state, State::Standby);
  killHolderSession(kHotel);
  EXPECT_EQ(second->poll().state, State::Holder);
  const auto after = first->poll();
  EXPECT_EQ(after.state, State::Standby);
  EXPECT_TRUE(after.heldElsewhere);
}

TEST_F(NumberLockTest, AnUnreachableServerNeverSilencesTheProcess) {
  DbOptions down = tdb_->options();
  down.port = "1";  // nothing listens there
  NumberLock alone(down, log_);
  EXPECT_EQ(alone.claim(kHotel).state, State::Holder);
  EXPECT_EQ(alone.poll().state, State::Holder);
  EXPECT_TRUE(sink_.contains("tidak dapat diperiksa di database"));
}

TEST_F(NumberLockTest, LockNamesFitTheServerAndSeparateDatabasesAndNumbers) {
  const std::string a = NumberLock::lockName("hotel_management_panel", kHotel);
  EXPECT_LE(a.size(), 64u);
  EXPECT_EQ(a, NumberLock::lockName("hotel_management_panel", kHotel));
  EXPECT_NE(a, NumberLock::lockName("other_hotel", kHotel));
  EXPECT_NE(a, NumberLock::lockName("hotel_management_panel", "6281100000001"));
  EXPECT_LE(NumberLock::lockName(std::string(200, 'x') + "'; DROP TABLE x; --", kHotel).size(), 64u);
}

// The gate of a standby process holds what arrives, forgets what the living holder received
// too, and on taking over lets the rest through first, in order.
TEST_F(NumberLockTest, StandbyGateHoldsMessagesAndHandsTheUnseenOnesOverOnTakeover) {
  std::vector<std::string> admittedA, admittedB;
  auto gateA = std::make_unique<StandbyGate>(lock(), log_, [&](const MessageEvent& m) { admittedA.push_back(m.Info.ID); });
  StandbyGate gateB(lock(), log_, [&](const MessageEvent& m) { admittedB.push_back(m.Info.ID); });
  auto msg = [](const std::string& id) { return wa::testing::makeTextEvent("6281234567890", "halo", kDefaultUserServer, id); };

  // Before the login every message passes (nothing to claim yet).
  gateB.pass(msg("before-login"));
  gateA->loggedIn(kHotel);
  gateB.loggedIn(kHotel);
  EXPECT_TRUE(gateA->answering());
  EXPECT_FALSE(gateB.answering());

  gateA->pass(msg("m1"));
  gateB.pass(msg("m1"));
  EXPECT_EQ(gateB.heldCount(), 1u);
  gateB.poll();  // the holder is alive, but m1 may have reached it only after its end
  EXPECT_EQ(gateB.heldCount(), 1u);
  gateB.poll();  // alive once more: it surely has m1
  EXPECT_EQ(gateB.heldCount(), 0u);

  gateB.pass(msg("m2"));  // arrives after those checks; the holder may be gone already
  gateB.pass(msg("m3"));
  gateA.reset();
  waitUntilFree(kHotel);
  gateB.poll();
  EXPECT_TRUE(gateB.answering());
  gateB.pass(msg("m4"));
  EXPECT_EQ(admittedA, (std::vector<std::string>{"m1"}));
  EXPECT_EQ(admittedB, (std::vector<std::string>{"before-login", "m2", "m3", "m4"}));
}

}  // namespace
}  // namespace velmora::wa
