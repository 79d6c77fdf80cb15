// The panel database stops for a while under load and starts again. The assistant runs on a
// MariaDB server of this test's own (started with scripts/mariadb-local.sh, so stopping it
// disturbs nobody), holding the panel schema and the sample hotel. A few guests write without
// pause while the server is stopped for kOutage and started again. Without the database the
// guest is still answered, once (the conversation goes on with an empty history and a blank
// profile; its rows cannot be written); nothing crashes or hangs; once the server is back
// every message is recorded in crm_customer_histories and answered as before the outage (the
// pool drops the dead connections and dials new ones).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "assistant_fixture.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long the server stays down. Nothing below depends on the length: the phases are told
// apart by what the outage thread has done, not by time.
constexpr auto kOutage = 10s;
// The pace of the load: every guest writes once per round, a round starts this long after the
// previous one was fully handled.
constexpr auto kRoundGap = 100ms;
// Rounds before the stop, and after the restart.
constexpr int kRoundsBefore = 10;
constexpr int kRoundsAfter = 10;
// Upper bound for one round to be handled; only a hang reaches it.
constexpr auto kRoundLimit = 30s;
constexpr int kRegularGuests = 3;
constexpr const char* kAnswer = "Layanan laundry kilat tersedia setiap hari pukul 07.00 sampai 19.00, Kak.";

bool haveProgram(const std::string& name) {
  if (const char* path = std::getenv("PATH")) {
    std::string all = path;
    for (size_t start = 0; start <= all.size();) {
      size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      if (::access((all.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
      start = end + 1;
    }
  }
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/bin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

bool haveAnyProgram(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (haveProgram(n)) return true;
  return false;
}

// The phases of the server, as the outage thread moves it along.
enum Phase : int { kUp = 0, kStopping, kDown, kStarting, kUpAgain };
const char* phaseName(int p) {
  static const char* names[] = {"before", "stopping", "down", "starting", "after"};
  return names[p];
}

class DatabaseOutageTest : public AssistantFixture {
 protected:
  void SetUp() override {
    if (!haveAnyProgram({"mariadbd", "mysqld"}) || !haveAnyProgram({"mariadb-install-db", "mysql_install_db"}) ||
        !haveAnyProgram({"mariadb-admin", "mysqladmin"}) || !haveProgram("mariadb")) {
      if (dbRequired()) FAIL() << "MariaDB programs not found";
      GTEST_SKIP() << "MariaDB programs not found (mariadbd, mariadb-install-db, mariadb-admin, mariadb)";
    }
    startPanel();
    serverDir_ = (dir_ / "mariadb").string();
    ASSERT_TRUE(server("start")) << log("server.log");
    std::ifstream portFile(serverDir_ + "/port");
    portFile >> port_;
    ASSERT_FALSE(port_.empty());
    ASSERT_TRUE(sql("-e \"CREATE DATABASE hotel_management_panel CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci\""));
    ASSERT_TRUE(sql("hotel_management_panel < " + sourcePath("db/panel_schema.sql")));
    ASSERT_TRUE(sql("hotel_management_panel < " + sourcePath("db/sample_hotel.sql")));
    DbOptions o;
    o.port = port_;
    o.database = "hotel_management_panel";
    auto db = Database::open(o);
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
  }

  void TearDown() override {
    shutDown();
    if (db_) (void)db_->close();
    if (!serverDir_.empty()) (void)server("stop");
    AssistantFixture::TearDown();
  }

  // scripts/mariadb-local.sh start|stop on this test's directory; output to server.log.
  bool server(const std::string& cmd) {
    const std::string line = sourcePath("scripts/mariadb-local.sh") + " " + cmd + " " + serverDir_ + " >>" +
                             (dir_ / "server.log").string() + " 2>&1";
    return std::system(line.c_str()) == 0;
  }
  bool sql(const std::string& args) {
    const std::string line = "mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P" + port_ + " -uroot " + args +
                             " >>" + (dir_ / "sql.log").string() + " 2>&1";
    return std::system(line.c_str()) == 0;
  }
  std::string log(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The assistant as the process assembles it, on the fake WhatsApp client and this server.
  void build() { AssistantFixture::build(AssistantSetup{"", "", db_.get()}); }

  // The stored history of one guest: how often each text was stored with each role.
  std::map<std::pair<std::string, std::string>, int> historyCounts(const std::string& nomor) {
    std::map<std::pair<std::string, std::string>, int> out;
    auto rows = db_->query(
        "SELECT h.role, h.message FROM crm_customer_histories h JOIN crm_leads l ON l.id = h.crm_lead_id "
        "WHERE l.phone_number = ?",
        {nomor});
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows)
      for (const auto& r : *rows) out[{r.text(0), r.text(1)}]++;
    return out;
  }

  std::string serverDir_;
  std::string port_;
  std::unique_ptr<Database> db_;
};

// One guest message of the load and what came of it.
struct Sent {
  std::string guest;
  std::string text;
  bool askModel;  // a question for the model (otherwise the Wi-Fi rule answers)
  int phaseFrom;  // server phase when the round began
  int phaseTo;    // and when it was fully handled
  std::vector<std::string> replies;
};

struct Tally {
  int sent = 0, recorded = 0, answered = 0, duplicated = 0, extraReplies = 0;
};

TEST_F(DatabaseOutageTest, GuestsAreAnsweredThroughAnOutageAndRecordedAgainAfterIt) {
  gateway_.script({ScriptedReply{200, completionBody(kAnswer)}});
  build();
  ASSERT_TRUE(assistant_);

  std::atomic<int> phase{kUp};
  std::mutex mu;
  std::condition_variable cv;
  int roundsDone = 0;      // guarded by mu
  int roundsInUpAgain = 0;  // guarded by mu
  bool stopOk = false, startOk = false, driverDone = false;

  // The outage: after kRoundsBefore rounds stop the server, keep it down for kOutage, start it
  // again on the same port.
  std::thread outage([&] {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return roundsDone >= kRoundsBefore || driverDone; });
      if (driverDone) return;
    }
    phase = kStopping;
    stopOk = server("stop");
    phase = kDown;
    std::this_thread::sleep_for(kOutage);
    phase = kStarting;
    startOk = server("start");
    phase = kUpAgain;
  });

  // The load. Regular guests write from the first round; one guest writes for the first time
  // while the server is down, another after it is back. Even rounds ask the model, odd rounds
  // hit the Wi-Fi rule (a cached rule: it answers without the database too).
  const std::string newcomerDown = "6281300000100";
  const std::string newcomerAfter = "6281300000200";
  std::vector<Sent> sent;
  bool hung = false;
  for (int round = 0;; ++round) {
    {
      std::lock_guard lock(mu);
      if (roundsInUpAgain >= kRoundsAfter) break;
    }
    const int from = phase;
    std::vector<std::string> guests;
    for (int g = 0; g < kRegularGuests; ++g) guests.push_back(fmt::format("62813000000{:02d}", g));
    const bool sawDown = std::any_of(sent.begin(), sent.end(), [](const Sent& s) { return s.phaseFrom == kDown; });
    if (from == kDown || sawDown) guests.push_back(newcomerDown);
    if (from == kUpAgain) guests.push_back(newcomerAfter);

    const size_t firstReply = client_->messages().size();
    const size_t firstSent = sent.size();
    const bool askModel = round % 2 == 0;
    for (const auto& g : guests) {
      const std::string text = askModel ? fmt::format("apakah ada layanan laundry kilat kak? kode g{}r{}", g, round)
                                        : fmt::format("minta password wifi kamar dong kak, kode g{}r{}", g, round);
      sent.push_back(Sent{g, text, askModel, from, from, {}});
      deliver(g, text, fmt::format("OUT-{}-{}", g, round));
    }
    if (!lifecycle().activeWorkers().waitUntil(std::chrono::steady_clock::now() + kRoundLimit)) {
      hung = true;
      break;
    }
    const int to = phase;
    auto all = client_->messages();
    for (size_t i = firstSent; i < sent.size(); ++i) {
      sent[i].phaseTo = to;
      for (size_t k = firstReply; k < all.size(); ++k)
        if (all[k].To.User == sent[i].guest) sent[i].replies.push_back(all[k].Text);
    }
    {
      std::lock_guard lock(mu);
      ++roundsDone;
      if (from == kUpAgain) ++roundsInUpAgain;
    }
    cv.notify_all();
    std::this_thread::sleep_for(kRoundGap);
  }
  {
    std::lock_guard lock(mu);
    driverDone = true;
  }
  cv.notify_all();
  outage.join();
  ASSERT_FALSE(hung) << "a round of messages was not handled within " << kRoundLimit.count() << " s";
  ASSERT_TRUE(stopOk) << log("server.log");
  ASSERT_TRUE(startOk) << log("server.log");
  {
    std::ifstream portFile(serverDir_ + "/port");
    std::string port;
    portFile >> port;
    ASSERT_EQ(port, port_) << "the server came back on another port";
  }

  // The last answers given before the outage, per kind of question: the normal service (a
  // guest's first message is answered by the welcome menu instead).
  std::map<bool, std::string> normal;
  for (const auto& s : sent)
    if (s.phaseFrom == kUp && s.phaseTo == kUp && s.replies.size() == 1) normal[s.askModel] = s.replies[0];
  ASSERT_EQ(normal.size(), 2u);
  EXPECT_EQ(normal[true], kAnswer);

  std::map<std::string, std::map<std::pair<std::string, std::string>, int>> stored;
  std::map<std::string, Tally> tally;  // per phase name; "changing" for rounds that saw a change
  for (const auto& s : sent) {
    if (!stored.count(s.guest)) stored[s.guest] = historyCounts(s.guest);
    const int rows = stored[s.guest][{"user", s.text}];
    const std::string key = s.phaseFrom == s.phaseTo ? phaseName(s.phaseFrom) : "changing";
    Tally& t = tally[key];
    ++t.sent;
    t.recorded += rows >= 1;
    t.duplicated += rows > 1 ? rows - 1 : 0;
    t.answered += !s.replies.empty();
    t.extraReplies += s.replies.size() > 1 ? static_cast<int>(s.replies.size()) - 1 : 0;

    SCOPED_TRACE(fmt::format("{} {} ({})", s.guest, s.text, key));
    // Whatever the server did: one answer, never empty, never two, never stored twice.
    ASSERT_EQ(s.replies.size(), 1u);
    EXPECT_FALSE(s.replies[0].empty());
    EXPECT_LE(rows, 1);
    // With the server up the whole round: the message and its answer are stored.
    if (s.phaseFrom == s.phaseTo && (s.phaseFrom == kUp || s.phaseFrom == kUpAgain)) {
      EXPECT_EQ(rows, 1);
      EXPECT_GE((stored[s.guest][{"model", s.replies[0]}]), 1);
    }
    // After the restart the regular guests get the same answers as before the outage.
    if (s.phaseFrom == kUpAgain && s.phaseTo == kUpAgain && s.guest != newcomerDown && s.guest != newcomerAfter) {
      EXPECT_EQ(s.replies[0], normal[s.askModel]);
    }
  }
  for (const auto& [name, t] : tally)
    std::printf("[OUTAGE] %-9s sent=%d recorded=%d answered=%d duplicated=%d extra_replies=%d\n", name.c_str(),
                t.sent, t.recorded, t.answered, t.duplicated, t.extraReplies);
  // The outage did happen under load: messages were handled while the server was down.
  EXPECT_GE(tally["down"].sent, kRegularGuests);
  EXPECT_GE(tally["after"].sent, kRoundsAfter * kRegularGuests);
  // The guest first seen during the outage has its guest row once the server is back.
  EXPECT_EQ(*db_->queryInt("SELECT COUNT(*) FROM crm_leads WHERE phone_number = ?", {newcomerDown}), 1);
  EXPECT_TRUE(sink_.contains("[WARN]"));  // the failed statements were logged
  EXPECT_FALSE(sink_.contains("[ERROR] Penanganan pesan"));
  EXPECT_FALSE(sink_.contains("[ERROR] Gagal memproses pesan"));
  EXPECT_FALSE(sink_.contains("[ERROR] Gagal kirim"));
}

// The server restarts while no guest writes (maintenance at night): the pool still holds its
// idle connections to the old server, all dead, several with the guests' statements prepared on
// them. The first guest to write afterwards must be answered and recorded all the same.
TEST_F(DatabaseOutageTest, RestartWhileIdleLosesNoMessageAfterwards) {
  gateway_.script({ScriptedReply{200, completionBody(kAnswer)}});
  build();
  ASSERT_TRUE(assistant_);
  // Twelve guests at once prepare their statements on several connections.
  std::vector<std::string> guests;
  for (int g = 0; g < 12; ++g) guests.push_back(fmt::format("62813000003{:02d}", g));
  auto text = [](const std::string& g, int r) { return fmt::format("apakah ada layanan laundry kilat kak? kode g{}r{}", g, r); };
  for (int r = 0; r < 3; ++r) {
    for (const auto& g : guests) deliver(g, text(g, r), fmt::format("IDLE-{}-{}", g, r));
    ASSERT_TRUE(lifecycle().activeWorkers().waitUntil(std::chrono::steady_clock::now() + kRoundLimit));
  }
  // How many connections the guests overlapped on depends on timing (a slow build needs fewer);
  // ten statements held open together fill the pool to its idle limit whatever the timing was.
  {
    std::vector<std::thread> holders;
    for (int i = 0; i < 10; ++i) holders.emplace_back([this] { (void)db_->query("SELECT SLEEP(0.3)"); });
    for (auto& t : holders) t.join();
  }
  const DbStats warm = db_->stats();
  EXPECT_EQ(warm.idle, 10);  // DbOptions::maxIdle
  ASSERT_TRUE(server("stop")) << log("server.log");
  ASSERT_TRUE(server("start")) << log("server.log");

  // One guest alone, message after message: every statement meets the dead connections first.
  const std::string& g = guests[0];
  for (int r = 3; r < 6; ++r) {
    SCOPED_TRACE(r);
    const size_t before = client_->messages().size();
    deliver(g, text(g, r), fmt::format("IDLE-{}-{}", g, r));
    ASSERT_TRUE(lifecycle().activeWorkers().waitUntil(std::chrono::steady_clock::now() + kRoundLimit));
    auto all = client_->messages();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().Text, kAnswer);
    auto rows = historyCounts(g);
    EXPECT_EQ((rows[{"user", text(g, r)}]), 1);
  }
  std::printf("[OUTAGE] idle restart: %d idle connections before the stop\n", warm.idle);
}

}  // namespace
}  // namespace velmora::testing
