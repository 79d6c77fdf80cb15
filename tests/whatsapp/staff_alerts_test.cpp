// Alerts for staff: log line, counter and a row of the panel's notifications table (real
// MariaDB), and the device's alert as the status shows it, over a fake clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "fake_clock.hpp"
#include "test_database.hpp"
#include "whatsapp/staff_alerts.hpp"

namespace velmora::wa {
namespace {

using namespace std::chrono_literals;
using Kind = StaffAlerts::Kind;

// Each test drives a fresh StaffAlerts by hand: events go in, the fake clock moves, check() is
// called, and the results are read back from the table, the captured log, the status and the
// raised counters. No real time passes, so the limits are tested to the second.
class StaffAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override { VELMORA_REQUIRE_TEST_DB(tdb_, "wa_staff_alerts"); }

  // Fixes the two limits that the clock steps below rely on: ten minutes for an outage and one
  // minute for an unreadable message. The default company 0 is stored as NULL, which rows()
  // reports as -1.
  std::unique_ptr<StaffAlerts> make(int64_t company = 0) {
    return std::make_unique<StaffAlerts>(tdb_->db(), log_, clock_, status_, company, 10min, 1min);
  }
  // The notification rows: (company_id or -1, type, title, message).
  struct Row {
    int64_t company;
    std::string type, title, message;
  };
  // Reads the whole table again on each call, so a test sees rows added since its last look.
  // Ordering by id makes rows()[1] the second alert written. A failed query fails the test and
  // gives an empty list.
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto r = tdb_->db().query("SELECT company_id, type, title, message, is_read FROM notifications ORDER BY id");
    EXPECT_TRUE(r);
    if (!r) return out;
    for (const auto& row : *r) {
      EXPECT_EQ(row.text(4), "0");
      out.push_back({row.isNull(0) ? -1 : row.integer(0), row.text(1), row.text(2), row.text(3)});
    }
    return out;
  }

  std::unique_ptr<velmora::testing::TestDatabase> tdb_;
  velmora::testing::FakeClock clock_;
  CaptureSink sink_;
  // Built from sink_ and clock_, so it must stay declared after both.
  Logger log_{sink_, clock_};
  WAStatus status_;
};

TEST_F(StaffAlertsTest, RefusedRepliesAndUnreadableMessagesNameTheGuest) {
  auto alerts = make(3);
  alerts->sendRefused("6281234567890", 463);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].company, 3);
  EXPECT_EQ(rows()[0].type, "whatsapp");
  EXPECT_NE(rows()[0].message.find("6281234567890"), std::string::npos);
  EXPECT_NE(rows()[0].message.find("463"), std::string::npos);
  EXPECT_TRUE(sink_.contains("[WARN] Balasan ke 6281234567890 ditolak WhatsApp (kode 463)"));
  EXPECT_EQ(alerts->raised(Kind::SendRefused), 1u);

  // An undecryptable message waits for its readable copy; one that came is no alert.
  alerts->undecryptable("6281111111111", "HEALED");
  alerts->undecryptable("6282222222222", "LOST");
  // 59 seconds is one short of the limit, so this check raises nothing and leaves time for the
  // HEALED copy to arrive.
  clock_.advance(59s);
  alerts->check();
  alerts->readable("HEALED");
  EXPECT_EQ(alerts->raised(Kind::Unreadable), 0u);
  // 59 s + 1 s reaches the one-minute limit exactly, which already counts as too long; only LOST
  // is still waiting.
  clock_.advance(1s);
  alerts->check();
  alerts->check();  // raised once
  EXPECT_EQ(alerts->raised(Kind::Unreadable), 1u);
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_NE(rows()[1].message.find("6282222222222"), std::string::npos);
  EXPECT_TRUE(sink_.contains("[WARN] Pesan LOST dari 6282222222222 tidak dapat dibaca"));
  EXPECT_FALSE(sink_.contains("HEALED"));
}

TEST_F(StaffAlertsTest, ADisconnectionIsAnAlertOnceItLastsAndClearsWhenTheConnectionIsBack) {
  auto alerts = make();
  alerts->disconnected();
  clock_.advance(9min);
  alerts->check();
  EXPECT_TRUE(rows().empty()) << "a short outage is no alert";
  EXPECT_TRUE(status_.alert().kind.empty());
  // 9 + 1 minutes meets the ten-minute limit exactly. The second check must not add another row.
  clock_.advance(1min);
  alerts->check();
  alerts->check();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].company, -1);
  EXPECT_EQ(rows()[0].title, "WhatsApp terputus");
  EXPECT_EQ(status_.alert().kind, "disconnected");
  EXPECT_FALSE(status_.alert().cleared);
  const TimePoint since = status_.alert().since;

  // A repeated event must neither restart the outage nor raise it again, though the next 30
  // minutes exceed the limit three times over.
  alerts->disconnected();  // still the same outage
  clock_.advance(30min);
  alerts->check();
  EXPECT_EQ(alerts->raised(Kind::Disconnected), 1u);

  alerts->connected();
  EXPECT_TRUE(status_.alert().cleared);
  EXPECT_EQ(status_.alert().clearedAt, clock_.now());
  EXPECT_EQ(status_.alert().since, since);
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[1].title, "WhatsApp terhubung kembali");
  EXPECT_TRUE(sink_.contains("[INFO] WhatsApp terhubung kembali; peringatan disconnected selesai."));

  // A connection without an open alert writes nothing; the next long outage alerts again.
  alerts->connected();
  // The earlier outage is closed, so the ten minutes count afresh. Three rows result: first alert,
  // recovery, second alert.
  alerts->disconnected();
  clock_.advance(10min);
  alerts->check();
  EXPECT_EQ(alerts->raised(Kind::Disconnected), 2u);
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(StaffAlertsTest, ALogOutAlertsAtOnceAndStandsForTheOutage) {
  auto alerts = make();
  // The row is expected without moving the clock or calling check().
  alerts->loggedOut();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].title, "Perangkat WhatsApp keluar");
  EXPECT_EQ(status_.alert().kind, "logged_out");
  alerts->disconnected();
  // An hour is six times the outage limit, yet the open logged_out alert keeps a second one from
  // being raised.
  clock_.advance(1h);
  alerts->check();
  EXPECT_EQ(alerts->raised(Kind::Disconnected), 0u);
  alerts->connected();
  EXPECT_TRUE(status_.alert().cleared);
}

TEST_F(StaffAlertsTest, AFailedRowIsLoggedAndTheAlertStillCounted) {
  // A second handle on the same database is closed on purpose, so the insert fails while the
  // fixture's own connection stays open.
  auto closed = Database::open(tdb_->options());
  ASSERT_TRUE(closed);
  ASSERT_TRUE((*closed)->close());
  StaffAlerts alerts(**closed, log_, clock_, status_, 0, 10min, 1min);
  alerts.sendRefused("6281234567890", 479);
  EXPECT_EQ(alerts.raised(Kind::SendRefused), 1u);
  EXPECT_TRUE(sink_.contains("[DB ERROR] Gagal menyimpan notifikasi send_refused: sql: database is closed"));
}

}  // namespace
}  // namespace velmora::wa
