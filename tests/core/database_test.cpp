/*
 * Runs the MySQL connection pool against a live test database, covering bound parameters, value
 * conversion, errors, sharing between threads, dead connections and closing. Failures come back as
 * values, so each result must be checked before it is read, and a single-row query adds a second
 * layer for "no such row". Tests of the fixture work on the pool owned by its test database; those
 * that need special limits or a pool to close open one of their own. The last few tests need no
 * database and cover a failed open, UTC timestamps and the choice between scoped and plain SQL.
 */
#include "core/database.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/settings_table.hpp"
#include "core/time_format.hpp"
#include "fake_clock.hpp"
#include "test_database.hpp"

namespace velmora {
namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {}
  // gtest builds a new fixture for each test, so tdb_ starts out null. The test bodies use it
  // unchecked, relying on this step to fill it or keep the body from running.
  void SetUp() override { VELMORA_REQUIRE_TEST_DB(tdb_, "core_database"); }
  std::unique_ptr<testing::TestDatabase> tdb_;
};

TEST_F(DatabaseTest, BoundValuesNeverChangeTheStatement) {
  Database& db = tdb_->db();
  // Spliced into the SQL text, the first quote would end the literal and the DROP would run as
  // SQL. The closing double quote and backslash cover the other characters that escaping could
  // mangle.
  const std::string hostile = "x'); DROP TABLE crm_leads; -- \"\\";
  auto ins = db.exec("INSERT INTO crm_leads (phone_number, name, visit_count, created_at) VALUES (?, ?, ?, ?)",
                     {"628111", hostile, 3, "2026-01-01 03:00:00"});
  ASSERT_TRUE(ins.has_value()) << ins.error().message;
  EXPECT_EQ(ins->affectedRows, 1u);
  EXPECT_GT(ins->lastInsertId, 0u);

  auto row = db.queryOne("SELECT name, visit_count, favorite_room, created_at FROM crm_leads WHERE phone_number = ?",
                         {"628111"});
  ASSERT_TRUE(row.has_value()) << row.error().message;
  // The outer check says the statement ran, this one that it found a row; reading a column needs
  // both.
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->text("name"), hostile);
  EXPECT_EQ((*row)->integer("visit_count"), 3);
  // Columns count from 0, so 2 is favorite_room, which the INSERT left out.
  EXPECT_TRUE((*row)->isNull(2));
  EXPECT_EQ((*row)->text("created_at"), "2026-01-01T03:00:00Z") << "DATETIME reaches readers as RFC 3339 UTC";
}

// A setting's key is a bound value: a key holding a quote is looked up as that key and cannot
// widen the statement to another row.
TEST_F(DatabaseTest, SettingsAreReadByBoundKey) {
  Database& db = tdb_->db();
  ASSERT_TRUE(db.exec("INSERT INTO settings (`key`, value) VALUES ('plain', 'a'), ('it''s', 'b'), ('empty', NULL)")
                  .has_value());
  struct Case {
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "a"},
      {"it's", "b"},
      {"empty", std::nullopt},
      {"missing", std::nullopt},
      {"x' OR '1'='1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = readSetting(db, c.key);
    ASSERT_TRUE(v.has_value()) << c.key << ": " << v.error().message;
    EXPECT_EQ(*v, c.want) << c.key;
  }
  // Closing the pool is a simple way to make the next statement fail.
  ASSERT_TRUE(db.close().has_value());
  EXPECT_FALSE(readSetting(db, "plain").has_value()) << "a failed statement is an error, not a missing row";
}

TEST_F(DatabaseTest, ValuesRoundTripAcrossTypes) {
  Database& db = tdb_->db();
  const std::string longText(100000, 'a');
  ASSERT_TRUE(db.exec("INSERT INTO crm_customer_histories (crm_lead_id, role, message, media_url) VALUES (?, ?, ?, ?)",
                      {7, "user", longText, nullptr}));
  ASSERT_TRUE(db.exec("INSERT INTO analytics_conversations (date, total_sessions) VALUES (?, ?)", {"2025-01-31", 4}));
  // The emoji takes four bytes in UTF-8, so it survives only if both the connection and the column
  // use a full four-byte character set.
  ASSERT_TRUE(db.exec("INSERT INTO room_types (uuid, name, base_price) VALUES (?, ?, ?)", {"u-1", "Deluxe 😀", 1250000.5}));

  auto msg = db.queryOne("SELECT message, media_url FROM crm_customer_histories WHERE crm_lead_id = ?", {7});
  ASSERT_TRUE(msg && *msg);
  EXPECT_EQ((*msg)->text(0), longText) << "values larger than the first buffer are fetched in full";
  // A bound nullptr is stored as SQL NULL and comes back as an empty optional, not as an empty
  // string.
  EXPECT_FALSE((*msg)->opt(1).has_value());

  auto date = db.queryOne("SELECT date FROM analytics_conversations");
  ASSERT_TRUE(date && *date);
  // A DATE has no time part, so it is given midnight UTC and reads in the same format as a
  // DATETIME.
  EXPECT_EQ((*date)->text(0), "2025-01-31T00:00:00Z");

  auto rt = db.queryOne("SELECT name, base_price FROM room_types WHERE uuid = ?", {"u-1"});
  ASSERT_TRUE(rt && *rt);
  EXPECT_EQ((*rt)->text(0), "Deluxe 😀");
  // As text the value keeps the two decimals of its column, hence "1250000.50" for the 1250000.5
  // that went in; number() gives the plain double.
  EXPECT_EQ((*rt)->text(1), "1250000.50");
  EXPECT_DOUBLE_EQ((*rt)->number(1), 1250000.5);

  auto count = db.queryInt("SELECT COUNT(*) FROM crm_customer_histories");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
}

TEST_F(DatabaseTest, ErrorsAreValuesAndTheConnectionStaysUsable) {
  Database& db = tdb_->db();
  auto bad = db.query("SELECT nope FROM crm_leads");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("Unknown column"), std::string::npos) << bad.error().message;
  auto wrongCount = db.exec("INSERT INTO settings (`key`, value) VALUES (?, ?)", {"only-one"});
  ASSERT_FALSE(wrongCount.has_value());
  // Two placeholders and one argument: the mismatch is an ordinary error value, like those from
  // the server.
  EXPECT_EQ(wrongCount.error().message, "sql: expected 2 arguments, got 1");
  auto dup1 = db.exec("INSERT INTO settings (`key`, value) VALUES (?, ?)", {"k", "v"});
  auto dup2 = db.exec("INSERT INTO settings (`key`, value) VALUES (?, ?)", {"k", "v"});
  ASSERT_TRUE(dup1);
  ASSERT_FALSE(dup2);
  // MySQL's code for a duplicate key. Having it in the error lets callers recognise this case
  // without matching message text.
  EXPECT_EQ(dup2.error().code, 1062);
  // Three statements have failed by now, and none of them may leave the pool unusable.
  EXPECT_TRUE(db.queryInt("SELECT 1").has_value());
}

TEST_F(DatabaseTest, ManyThreadsShareThePoolWithoutSharingAConnection) {
  Database& db = tdb_->db();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> seenIds;
  // 24 threads run 25 queries each, 600 in all. Every query carries its own number, such as 3007
  // for thread 3 in round 7, so an answer meant for another thread shows up as a mismatch.
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // A connection used by two threads at once garbles results or fails the protocol.
        auto r = db.queryOne("SELECT CONNECTION_ID(), ? + 0", {t * 1000 + i});
        if (!r || !*r || (*r)->integer(1) != t * 1000 + i) {
          ++failures;
          continue;
        }
        // The set is shared by all threads and needs the lock; the failure counter is atomic and
        // does not.
        std::lock_guard lock(mu);
        seenIds.insert((*r)->text(0));
      }
    });
  }
  // Joining first makes it valid to read seenIds without the lock, and means every connection
  // should be back in the pool when the statistics are taken.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(static_cast<int>(seenIds.size()), 50) << "never more than 50 open connections";
  DbStats s = db.stats();
  EXPECT_EQ(s.inUse, 0);
  EXPECT_LE(s.idle, 10) << "at most 10 idle connections are kept";
}

TEST_F(DatabaseTest, TheStatementObserverSeesEachStatementWithItsArgumentsUntilRemoved) {
  Database& db = tdb_->db();
  std::vector<std::pair<std::string, size_t>> seen;
  // The observer holds a reference to seen, so it has to be removed before seen goes out of scope.
  // The SQL is copied because a string_view does not own its text.
  db.setStatementObserver([&](std::string_view sql, const SqlParams& params) {
    seen.emplace_back(std::string(sql), params.size());
  });
  ASSERT_TRUE(db.queryInt("SELECT COUNT(*) FROM crm_leads WHERE phone_number = ?", {"628"}));
  // Fails on the server, yet is still expected in the list: the observer sees statements whatever
  // their outcome.
  ASSERT_FALSE(db.exec("SELECT * FROM no_such_table"));
  db.setStatementObserver(nullptr);
  ASSERT_TRUE(db.queryInt("SELECT 1"));
  const std::vector<std::pair<std::string, size_t>> want = {
      {"SELECT COUNT(*) FROM crm_leads WHERE phone_number = ?", 1}, {"SELECT * FROM no_such_table", 0}};
  EXPECT_EQ(seen, want);
}

TEST_F(DatabaseTest, AnIdleConnectionTheServerClosedIsReplacedBeforeAPreparedStatementMeetsIt) {
  // One connection only, so the statement below is prepared on it and kept there.
  DbOptions o = tdb_->options();
  o.maxOpen = 1;
  o.maxIdle = 1;
  auto pool = Database::open(o);
  ASSERT_TRUE(pool) << pool.error().message;
  auto id = (*pool)->queryInt("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id) << id.error().message;
  // The same text as the query after the kill, so that one would meet a statement prepared on the
  // dead connection if the pool handed it out again.
  ASSERT_TRUE((*pool)->queryInt("SELECT COUNT(*) FROM crm_leads"));

  // The server ends that connection while it sits idle (as a restart or its idle time-out would).
  Database& admin = tdb_->db();
  // Sent through the fixture's pool, since the pool under test has no connection but the one being
  // ended.
  ASSERT_TRUE(admin.exec("KILL CONNECTION " + std::to_string(*id)));
  // KILL can return before the connection is really gone, so the process list is polled, for up to
  // 500 * 10 ms = 5 s of waiting.
  for (int i = 0; i < 500; ++i) {
    auto left = admin.queryInt("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {*id});
    if (left && *left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto again = (*pool)->queryInt("SELECT COUNT(*) FROM crm_leads");
  EXPECT_TRUE(again) << again.error().message;
  auto newId = (*pool)->queryInt("SELECT CONNECTION_ID()");
  ASSERT_TRUE(newId);
  // A different id proves that a new connection was opened.
  EXPECT_NE(*newId, *id);
}

TEST_F(DatabaseTest, ClosedPoolRefusesStatements) {
  // A pool of its own, so closing it leaves the fixture's pool alone.
  auto db = Database::open(tdb_->options());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->close());
  auto r = (*db)->query("SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "sql: database is closed");
  EXPECT_TRUE((*db)->close()) << "closing twice is harmless";
}

TEST(DatabaseOpen, UnreachableServerFailsWithWrappedPingError) {
  DbOptions o;
  o.host = "127.0.0.1";
  o.port = "1";  // nothing listens on loopback port 1
  o.connectTimeout = std::chrono::seconds(2);
  auto db = Database::open(o);
  ASSERT_FALSE(db.has_value());
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(db.error().message.rfind("gagal ping MySQL: ", 0), 0u) << db.error().message;
  ASSERT_TRUE(db.error().cause);
  // The wrapper adds only its prefix and keeps the original error as the cause.
  EXPECT_EQ("gagal ping MySQL: " + db.error().cause->message, db.error().message);

  // A port that is not a number fails at an earlier stage than the ping, which the different
  // prefix makes visible.
  o.port = "not-a-port";
  auto bad = Database::open(o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("gagal buka koneksi MySQL: ", 0), 0u);
}

TEST(NowMySQL, WritesUTCWhateverTheHostZone) {
  ::setenv("TZ", "Asia/Jakarta", 1);
  ::tzset();
  testing::FakeClock clock(TimePoint(std::chrono::seconds(1767236400)));  // 10:00 in Jakarta
  // The same instant in local time would be 10:00:00, as Jakarta is seven hours ahead of UTC.
  EXPECT_EQ(nowMySQL(clock), "2026-01-01 03:00:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST(CompanyScopeTest, PicksTheScopedFormOnlyAboveZero) {
  EXPECT_EQ(CompanyScope{7}.pick("scoped", "plain"), "scoped");
  EXPECT_EQ(CompanyScope{0}.pick("scoped", "plain"), "plain");
  // A negative id shows that the test is "above zero" and not "different from zero".
  EXPECT_EQ(CompanyScope{-2}.pick("scoped", "plain"), "plain");
}

}  // namespace
}  // namespace velmora
