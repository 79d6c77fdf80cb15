/*
 * Runs the offline-queue dispatcher against a test database, with a scripted answer function, a
 * fake chat client and a clock the tests control. A test stores guests, history and queue rows,
 * lets a pass run, then reads back row states, messages, log lines and requested waits. One
 * fixture calls passes directly on the test thread; the other starts the dispatcher's own loop and
 * steps it by releasing its tick waits one at a time. Each fixture keeps one database for its
 * tests, empties it before each test and rebuilds the world around the dispatcher. The rules for
 * reply addresses and quoted guest lines are plain functions, tested without a database.
 */
#include "schedule/offline_dispatcher.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "schedule_world.hpp"
#include "state/ownership.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::utc;

// The AI answer flow as the dispatcher sees it: records each call and answers with a set text.
class FakeAI {
 public:
  struct Call {
    std::string pesan, nomor, model, konteks;
  };
  // The call is recorded before the hook runs, and the answer is read after it. A hook therefore
  // finds its own call in calls(), and a change it makes to the answer already applies to this
  // call.
  JawabanAI operator()(const std::string& pesan, const std::string& nomor, const std::string& model,
                       const std::string& konteks) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({pesan, nomor, model, konteks});
      hook = onCall;
    }
    // Runs with mu_ released: a hook that calls calls() would otherwise block on the mutex its own
    // thread holds. The copy taken under the lock is what gets run.
    if (hook) hook();
    std::lock_guard lock(mu_);
    return JawabanAI{answer, false};
  }
  // Returns a copy made under the lock, so a test can inspect it while the loop thread may still
  // be adding calls.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string answer = "Halo Budi, kamar tersedia.";
  // Runs on the thread that executes the pass, in the middle of a model call. Tests use it to
  // begin a shutdown or move the clock at that moment. It is assigned without the lock, so set it
  // only while no pass is running.
  std::function<void()> onCall;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// The clock type is a parameter so that the same world serves direct passes (FakeClock) and the
// stepped loop (TickClock). The base depends on that parameter, which is why inherited members
// need this-> to be found.
template <typename ClockT>
struct DispatcherWorld : testing::ScheduleWorldT<ClockT> {
  // The options give a 60 s tick, at most 10 rows per pass, the seed for the random waits and an
  // optional permission check. With the default empty check the dispatcher may always send.
  explicit DispatcherWorld(Database& db, uint64_t seed = 7, std::function<bool()> mayDispatch = {})
      : testing::ScheduleWorldT<ClockT>(db),
        dispatcher(this->jamKerja, this->queue, this->crm, this->client,
                   [this](const std::string& n) {
                     // A guest without an entry belongs to the bot. find() is used because
                     // operator[] would insert an empty owner for every number looked up.
                     auto it = owners.find(n);
                     return it == owners.end() ? std::string(kStateBot) : it->second;
                   },
                   [this](const std::string& p, const std::string& n, const std::string& m, const std::string& k) {
                     return ai(p, n, m, k);
                   },
                   "model-kompleks", this->clock, this->lifecycle, this->log,
                   DispatcherOptions{60s, 10, seed, std::move(mayDispatch)}) {}

  // A queued guest with stored history (role, text) pairs.
  int64_t queueGuest(const std::string& nomor, const std::optional<std::string>& name,
                     const std::vector<std::pair<std::string, std::string>>& turns) {
    // Turns are stored in the given order, one second apart, starting at one hour before now plus
    // 1 s. The queue row carries the number both as the phone number and as original_wa, so no
    // separate chat address is known for this guest.
    const int64_t lead = this->addLead(nomor);
    TimePoint at = this->clock.now() - 1h;
    for (const auto& [role, text] : turns) this->addHistory(lead, role, text, at += 1s);
    return this->addQueueRow(nomor, "pending", name, nomor);
  }

  std::map<std::string, std::string> owners;  // read by the dispatcher thread only while no test writes
  FakeAI ai;
  // Declared last because its callbacks use owners and ai: members are destroyed in reverse order,
  // so the dispatcher goes before the objects it calls into.
  OfflineQueueDispatcher dispatcher;
};

class OfflineDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tdb_) {
      VELMORA_REQUIRE_TEST_DB(tdb_, "schedule_offline_dispatcher");
    }
    // The database outlives a single test, so rows left by the previous one would otherwise be
    // picked up by this test's passes.
    tdb_->truncateAll();
    w_ = std::make_unique<DispatcherWorld<testing::FakeClock>>(tdb_->db());
    w_->clock.set(utc(2026, 1, 5, 2, 30));  // Monday 09:30 WIB
    w_->scheduleWeekdays();
  }
  // Runs one pass to its end on the calling thread, so results can be checked as soon as it
  // returns. A default stop_token can never be stopped, so no wait is cut short by it.
  void pass() { w_->dispatcher.prosesAntrianOfflineSaatJamBuka(std::stop_token{}); }

  // Static, so the first test opens the database and the later ones reuse it.
  static inline std::unique_ptr<testing::TestDatabase> tdb_;
  std::unique_ptr<DispatcherWorld<testing::FakeClock>> w_;
};

// Follows one guest through a whole pass. Of the five stored turns only the three with role "user"
// reach the prompt, in order; the bot's notice and the staff note are left out.
TEST_F(OfflineDispatcherTest, AnswersAQueuedGuestOnceTheHotelOpens) {
  const int64_t id = w_->queueGuest("628111", "Budi",
                                    {{"user", "Ada kamar besok?"},
                                     {"model", "Mohon maaf, di luar jam operasional"},
                                     {"user", "Untuk 2 orang"},
                                     {"guest_services", "catatan staf"},
                                     {"user", "Berapa harganya?"}});
  pass();

  const auto calls = w_->ai.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].pesan,
            "Halo! Anda adalah asisten virtual Le Velmora Hotel. Jam operasional hotel baru saja buka. Tamu bernama "
            "Budi mengirimkan pesan berikut saat hotel sedang di luar jam kerja:\n\n- Ada kamar besok?\n- Untuk 2 "
            "orang\n- Berapa harganya?\n\nBuatlah 1 balasan ramah, hangat, dan profesional yang menyapa tamu dan "
            "menjawab seluruh pertanyaannya di atas secara komprehensif.");
  EXPECT_EQ(calls[0].nomor, "628111");
  EXPECT_EQ(calls[0].model, "model-kompleks");
  EXPECT_EQ(calls[0].konteks, "Ini adalah balasan otomatis jam operasional buka.");

  // sent() also holds the typing indicator, which must come before the text; messages() used
  // elsewhere counts texts alone.
  const auto sent = w_->client.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Presence, "composing");
  EXPECT_EQ(sent[0].To.toString(), "628111@s.whatsapp.net");
  EXPECT_EQ(sent[1].Kind, "text");
  EXPECT_EQ(sent[1].Text, "Halo Budi, kamar tersedia.");

  const auto row = w_->queueRow(id);
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.lastReply, "Halo Budi, kamar tersedia.");
  // The fake clock moves forward with each wait, so the expected stamp is the start plus the first
  // wait: a typing time of 3 s gives 02:30:03 UTC. The pause that follows the reply must not be
  // included.
  EXPECT_EQ(row.dispatchedAt, formatRFC3339UTC(utc(2026, 1, 5, 2, 30) + w_->clock.sleeps().at(0)))
      << "stamped when the reply went out, after the typing time";
  EXPECT_EQ(w_->history("628111").back(), std::make_pair(std::string("model"), std::string("Halo Budi, kamar tersedia.")));

  // Pacing: a typing time of 2 to 4 seconds, then a pause of 5 to 15 seconds.
  const auto sleeps = w_->clock.sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  // The remainder check requires whole seconds; a draw of 2.5 s would fail even though it lies
  // within the range.
  EXPECT_TRUE(sleeps[0] >= 2s && sleeps[0] <= 4s && sleeps[0] % 1s == 0s);
  EXPECT_TRUE(sleeps[1] >= 5s && sleeps[1] <= 15s && sleeps[1] % 1s == 0s);
  const auto lines = w_->sink.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[SCHEDULE_DISPATCH] Jam buka aktif! Memproses 1 antrian pesan offline...");
  EXPECT_EQ(lines[1], "[SCHEDULE_DISPATCH] Sukses mengirim balasan jam buka ke 628111.");
  EXPECT_EQ(lines[2], "[SCHEDULE_DISPATCH] Menunggu jeda keamanan acak " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(sleeps[1]).count()) +
                          "s sebelum antrian berikutnya...");

  // Dropping the recorded messages first means that whatever the second pass sends stands out.
  w_->client.clearSent();
  pass();
  EXPECT_TRUE(w_->client.sent().empty()) << "a completed row is not answered twice";
}

// Forty guests at ten per pass need four passes, and each guest costs two waits, hence 80. Even
// positions are typing times and odd ones are pauses.
TEST_F(OfflineDispatcherTest, PacingDrawsCoverTheirRangesAndFollowTheSeed) {
  for (int i = 0; i < 40; ++i) w_->queueGuest("62811" + std::to_string(100 + i), "Tamu", {{"user", "halo"}});
  for (int i = 0; i < 4; ++i) pass();
  std::set<int64_t> typing, pauses;
  const auto sleeps = w_->clock.sleeps();
  ASSERT_EQ(sleeps.size(), 80u);
  for (size_t i = 0; i < sleeps.size(); ++i)
    (i % 2 == 0 ? typing : pauses).insert(std::chrono::duration_cast<std::chrono::seconds>(sleeps[i]).count());
  EXPECT_EQ(typing, (std::set<int64_t>{2, 3, 4}));
  // The sets are sorted, so the first and last elements are the smallest and largest pause drawn.
  // Both ends of the range have to occur, but not every value between them.
  EXPECT_EQ(*pauses.begin(), 5);
  EXPECT_EQ(*pauses.rbegin(), 15);

  // The same seed gives the same waits.
  auto again = std::make_unique<DispatcherWorld<testing::FakeClock>>(tdb_->db());
  // The new world starts where the first one's clock ended. Forty guests take at most 40 x (4 +
  // 15) s, under 13 minutes, so it is still Monday morning.
  again->clock.set(w_->clock.now());
  // Queues the same forty rows again, so the second dispatcher, built with the same default seed,
  // makes the same number of draws in the same order.
  ASSERT_TRUE(tdb_->db().exec("UPDATE bot_offline_queues SET status = 'pending'"));
  for (int i = 0; i < 4; ++i) again->dispatcher.prosesAntrianOfflineSaatJamBuka(std::stop_token{});
  EXPECT_EQ(again->clock.sleeps(), sleeps);
}

TEST_F(OfflineDispatcherTest, TenRowsPerPassLowestIdsFirst) {
  std::vector<int64_t> ids;
  // Rows get rising ids in loop order, so the first pass must take 0 to 9 and leave 10 and 11. The
  // client is not cleared between passes, which is why the message count goes from 10 to 12.
  for (int i = 0; i < 12; ++i) ids.push_back(w_->queueGuest("62812" + std::to_string(10 + i), std::nullopt, {{"user", "halo"}}));
  pass();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(w_->queueRow(ids[i]).status, i < 10 ? "completed" : "pending") << i;
  EXPECT_EQ(w_->client.messages().size(), 10u);
  pass();
  EXPECT_EQ(w_->queueRow(ids[11]).status, "completed");
  EXPECT_EQ(w_->client.messages().size(), 12u);
}

// Covers the ways a row leaves the queue unanswered, plus two rows that look similar but are
// answered. Staff in charge or no number at all means cancelled; no lead or no guest text means
// completed, stamped with a time but without a reply.
TEST_F(OfflineDispatcherTest, RowsThatEndWithoutAReply) {
  w_->owners["628300"] = kStateHuman;
  w_->owners["628301"] = kStateWaitingHuman;
  const int64_t human = w_->queueGuest("628300", "A", {{"user", "halo"}});
  const int64_t waiting = w_->queueGuest("628301", "B", {{"user", "halo"}});
  const int64_t noNumber = w_->addQueueRow(std::nullopt, "pending");
  const int64_t noLead = w_->addQueueRow("628302", "pending");
  const int64_t onlyBot = w_->queueGuest("628303", "C", {{"model", "sedang offline"}, {"guest_services", "ok"}});
  // Has no phone number, so the guest's number has to come from original_wa. The lead and its
  // history are stored under that number, otherwise there would be nothing to answer.
  const int64_t byOriginal = w_->addQueueRow(std::nullopt, "pending", std::nullopt, "628304");
  w_->addLead("628304");
  w_->addHistory(*w_->crm.getCrmLeadID("628304"), "user", "via original_wa", w_->clock.now());
  pass();

  EXPECT_EQ(w_->queueRow(human).status, "cancelled");
  EXPECT_TRUE(w_->sink.contains("[SCHEDULE_DISPATCH] 628300 sedang di-handle CS manusia, antrian dibatalkan."));
  EXPECT_EQ(w_->queueRow(waiting).status, "completed") << "a guest waiting for staff is answered";
  EXPECT_EQ(w_->queueRow(noNumber).status, "cancelled");
  EXPECT_EQ(w_->queueRow(noLead).status, "completed");
  EXPECT_EQ(w_->queueRow(noLead).lastReply, std::nullopt);
  EXPECT_TRUE(w_->queueRow(noLead).dispatchedAt.has_value());
  EXPECT_EQ(w_->queueRow(onlyBot).status, "completed");
  EXPECT_EQ(w_->queueRow(byOriginal).status, "completed");
  EXPECT_EQ(w_->queueRow(byOriginal).lastReply, w_->ai.answer);

  std::vector<std::string> to;
  for (const auto& m : w_->client.messages()) to.push_back(m.To.User);
  EXPECT_EQ(to, (std::vector<std::string>{"628301", "628304"}));
  // Two guests were answered with two waits each; the four other rows end without using any time.
  EXPECT_EQ(w_->clock.sleeps().size(), 4u) << "only attempted replies wait";
}

// Each guest is answered in the chat it wrote from: the chat the queue kept when the guest was
// queued, else (rows of the version that wrote the chat into original_wa) the chat in
// original_wa, else an address derived from the number.
TEST_F(OfflineDispatcherTest, AnswersEachGuestInTheChatItWroteFrom) {
  struct Case {
    const char* name;
    std::string nomor;
    std::optional<std::string> chatWhenQueued;  // through the queue, as the offline gate does
    std::optional<std::string> oldOriginalWA;   // a row written by the earlier version instead
    std::string want;
  };
  const std::vector<Case> cases = {
      {"phone-number chat", "628111", "628111@s.whatsapp.net", std::nullopt, "628111@s.whatsapp.net"},
      // 12 digits: the digits rule would take it for a phone number.
      {"linked identity only", "123456789012", "123456789012@lid", std::nullopt, "123456789012@lid"},
      {"linked identity, phone number known", "6281299990002", "99887766554433@lid", std::nullopt,
       "99887766554433@lid"},
      // 14 digits, not 62/08: the digits rule would take it for a linked identity.
      {"long foreign phone number", "43123456789012", "43123456789012@s.whatsapp.net", std::nullopt,
       "43123456789012@s.whatsapp.net"},
      {"old row, linked identity chat", "6281299990005", std::nullopt, "123456789013@lid", "123456789013@lid"},
      {"old row, linked identity only", "123456789014", std::nullopt, "123456789014@lid", "123456789014@lid"},
      {"old row, phone-number chat", "628222", std::nullopt, "628222@s.whatsapp.net", "628222@s.whatsapp.net"},
  };
  for (const auto& c : cases) {
    const int64_t lead = w_->addLead(c.nomor);
    // Without a guest message the row would be completed with no reply, and there would be no
    // address to compare.
    w_->addHistory(lead, "user", "Ada kamar untuk malam ini?", w_->clock.now() - 1h);
    if (c.chatWhenQueued)
      ASSERT_TRUE(w_->queue.tambahAtauUpdateAntrianOffline(c.nomor, "Dewi", *c.chatWhenQueued));
    else
      w_->addQueueRow(c.nomor, "pending", "Dewi", c.oldOriginalWA);
  }
  for (const auto& c : cases)
    if (c.chatWhenQueued) {
      auto stored = tdb_->db().queryOne("SELECT original_wa FROM bot_offline_queues WHERE phone_number = ?", {c.nomor});
      ASSERT_TRUE(stored && *stored) << c.name;
      // The chat address was passed to the queue as a separate argument, so original_wa must still
      // hold the plain number, even for a guest whose chat is a linked identity.
      EXPECT_EQ((*stored)->text(0), c.nomor) << c.name << ": the panel reads the guest's number there";
    }
  pass();

  const auto messages = w_->client.messages();
  ASSERT_EQ(messages.size(), cases.size());
  // Rows are answered lowest id first and the seven cases fit into one pass, so the i-th message
  // belongs to the i-th case.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(messages[i].To.toString(), cases[i].want) << cases[i].name;
  for (const auto& row : w_->queueRows()) EXPECT_EQ(row.status, "completed") << row.phone;
}

// An answer of blanks and line feeds counts as no answer. The guest still gets a reply, and that
// fallback is also what the row stores as its last reply.
TEST_F(OfflineDispatcherTest, BlankModelAnswerSendsTheFallback) {
  w_->ai.answer = "  \n";
  const int64_t named = w_->queueGuest("628400", "Sari", {{"user", "halo"}});
  const int64_t unnamed = w_->queueGuest("628401", std::nullopt, {{"user", "halo"}});
  pass();
  EXPECT_EQ(w_->queueRow(named).lastReply,
            "Halo Sari, selamat pagi! Layanan chat Le Velmora Hotel telah buka kembali. Kami telah membaca pesan Anda "
            "sebelumnya. Ada yang bisa kami bantu lebih lanjut? 😊");
  // rfind with position 0 tests for a prefix. "Kak" replaces a missing name both here and in the
  // prompt sent to the model.
  EXPECT_EQ(w_->queueRow(unnamed).lastReply->rfind("Halo Kak, selamat pagi!", 0), 0u);
  EXPECT_NE(w_->ai.calls().at(1).pesan.find("Tamu bernama Kak mengirimkan"), std::string::npos);
}

TEST_F(OfflineDispatcherTest, FailedSendStaysQueuedAndIsRetried) {
  const int64_t id = w_->queueGuest("628500", "Budi", {{"user", "Ada kolam renang?"}});
  w_->client.failOn(wa::testing::FakeClient::Op::SendText, "koneksi putus");
  pass();
  EXPECT_EQ(w_->queueRow(id).status, "pending");
  EXPECT_TRUE(w_->sink.contains("[SCHEDULE_DISPATCH] Gagal kirim ke 628500: koneksi putus"));
  EXPECT_EQ(w_->clock.sleeps().size(), 2u) << "a failed attempt is paced like a sent one";

  // The AI flow stores its request as the guest's text; the retry must not quote it.
  w_->addHistory(*w_->crm.getCrmLeadID("628500"), "user", w_->ai.calls().at(0).pesan, w_->clock.now());
  w_->client.clearFailures();
  pass();
  EXPECT_EQ(w_->queueRow(id).status, "completed");
  ASSERT_EQ(w_->ai.calls().size(), 2u);
  // By now the history holds the question and the first prompt stored as a guest turn. An
  // identical second prompt shows that only the question was quoted; otherwise each retry would
  // wrap the previous prompt in a new one.
  EXPECT_EQ(w_->ai.calls()[1].pesan, w_->ai.calls()[0].pesan);
}

TEST_F(OfflineDispatcherTest, HistoryReadFailureKeepsTheGuestQueued) {
  const int64_t id = w_->queueGuest("628600", "Budi", {{"user", "halo"}});
  // Renaming the table makes the history query fail while the queue table stays readable. The name
  // is restored right after the pass, since the second pass and the later tests need the table.
  ASSERT_TRUE(tdb_->db().exec("RENAME TABLE crm_customer_histories TO crm_customer_histories_off"));
  pass();
  ASSERT_TRUE(tdb_->db().exec("RENAME TABLE crm_customer_histories_off TO crm_customer_histories"));
  EXPECT_EQ(w_->queueRow(id).status, "pending") << "a database error is not 'nothing to answer'";
  pass();
  EXPECT_EQ(w_->queueRow(id).status, "completed");
}

// Each condition alone must stop the pass before the row is claimed, the model is asked or a
// typing indicator is sent. The same row is used throughout, so the final part also shows that it
// was still answerable.
TEST_F(OfflineDispatcherTest, NothingHappensWhenItMayNotRun) {
  const int64_t id = w_->queueGuest("628700", "Budi", {{"user", "halo"}});
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<void()> undo;
  };
  // 01:00 UTC is 08:00 WIB, before opening. The switch is stored as " 0" with a leading blank and
  // must still be read as off.
  const Case cases[] = {
      {"hotel closed", [&] { w_->clock.set(utc(2026, 1, 5, 1, 0)); }, [&] { w_->clock.set(utc(2026, 1, 5, 2, 30)); }},
      {"dispatch switched off", [&] { w_->setSetting(kSettingScheduleDispatchEnabled, " 0"); },
       [&] { w_->setSetting(kSettingScheduleDispatchEnabled, "1"); }},
      {"WhatsApp not connected", [&] { w_->client.setConnected(false); }, [&] { w_->client.setConnected(true); }},
  };
  for (const auto& c : cases) {
    c.setup();
    pass();
    c.undo();
    EXPECT_EQ(w_->queueRow(id).status, "pending") << c.name;
    EXPECT_TRUE(w_->ai.calls().empty()) << c.name;
    EXPECT_TRUE(w_->client.sent().empty()) << c.name;
  }
  // With the schedule switched off, opening hours no longer hold anything back, so the row is
  // answered even at an hour when the hotel would be closed.
  w_->setSetting(kSettingScheduleEnabled, "0");
  w_->clock.set(utc(2026, 1, 4, 18, 0));  // Monday 01:00 WIB, but no schedule in force
  pass();
  EXPECT_EQ(w_->queueRow(id).status, "completed");
}

// The hook begins shutdown while the first guest's answer is being made. That guest is still
// answered and completed, but the second row is not started; compare the next test, where the
// waits themselves are cancelled.
TEST_F(OfflineDispatcherTest, ShutdownEndsThePassAfterTheCurrentRow) {
  const int64_t first = w_->queueGuest("628800", "A", {{"user", "halo"}});
  const int64_t second = w_->queueGuest("628801", "B", {{"user", "halo"}});
  w_->ai.onCall = [&] { w_->lifecycle.beginShutdown(); };
  pass();
  EXPECT_EQ(w_->queueRow(first).status, "completed");
  EXPECT_EQ(w_->queueRow(second).status, "pending");
}

// The stop request comes before the text is sent, so the typing wait is cut short. The claimed row
// must go back to pending, or the guest would stay in "processing" without an answer.
TEST_F(OfflineDispatcherTest, CancelledWaitPutsTheRowBack) {
  const int64_t first = w_->queueGuest("628810", "A", {{"user", "halo"}});
  const int64_t second = w_->queueGuest("628811", "B", {{"user", "halo"}});
  std::stop_source app;
  w_->ai.onCall = [&] { app.request_stop(); };  // shutdown while the model answers
  w_->dispatcher.prosesAntrianOfflineSaatJamBuka(app.get_token());
  EXPECT_EQ(w_->queueRow(first).status, "pending") << "not sent, so still queued";
  EXPECT_EQ(w_->queueRow(second).status, "pending");
  EXPECT_TRUE(w_->client.messages().empty());
}

// The two rows are 16 and 2 minutes old by the fake clock, one on each side of the limit.
// Answering the first guest adds at most 19 s, so the second row stays far below fifteen minutes
// for the whole pass.
TEST_F(OfflineDispatcherTest, StuckRowsAreAnsweredAfterFifteenMinutes) {
  const int64_t stuck = w_->queueGuest("628900", "A", {{"user", "halo"}});
  const int64_t busy = w_->queueGuest("628901", "B", {{"user", "halo"}});
  ASSERT_TRUE(tdb_->db().exec("UPDATE bot_offline_queues SET status = 'processing', updated_at = ? WHERE id = ?",
                              {mysqlTimestamp(w_->clock.now() - 16min), stuck}));
  ASSERT_TRUE(tdb_->db().exec("UPDATE bot_offline_queues SET status = 'processing', updated_at = ? WHERE id = ?",
                              {mysqlTimestamp(w_->clock.now() - 2min), busy}));
  pass();
  EXPECT_EQ(w_->queueRow(stuck).status, "completed");
  EXPECT_EQ(w_->queueRow(busy).status, "processing");
}

// Numbers of 14 or more digits count as linked identities unless they begin with 62 or 08; shorter
// ones are phone numbers whatever they begin with. So 14 digits starting with 1 give @lid, while
// 13 such digits give @s.whatsapp.net.
TEST(OfflineDispatcherAddressTest, LinkedIdentityRule) {
  struct Case {
    const char* phone;
    const char* want;
  };
  const Case cases[] = {
      {"6281234567890", "6281234567890@s.whatsapp.net"},      // 13 digits
      {"628123456789012", "628123456789012@s.whatsapp.net"},  // 15 digits, 62
      {"081234567890123", "081234567890123@s.whatsapp.net"},  // 15 digits, 08
      {"123456789012345", "123456789012345@lid"},             // 15 digits, 1
      {"12345678901234", "12345678901234@lid"},               // 14 digits
      {"1234567890123", "1234567890123@s.whatsapp.net"},      // 13 digits, 1
      {"123456789012", "123456789012@s.whatsapp.net"},        // 12 digits, 1
  };
  for (const auto& c : cases) EXPECT_EQ(alamatBalasanAntrian(c.phone).toString(), c.want) << c.phone;
}

// The sources are tried in order: the kept chat, then original_wa if it holds a chat address, then
// the digits rule. For the group address the first is rejected and original_wa is a bare number,
// so 628111 becomes a phone-number chat.
TEST(OfflineDispatcherAddressTest, KeptChatComesFirstThenTheChatInOriginalWa) {
  struct Case {
    const char* phone;
    const char* originalWA;
    const char* chat;
    const char* want;
  };
  const Case cases[] = {
      {"123456789012", "123456789012", "123456789012@lid", "123456789012@lid"},
      {"43123456789012", "43123456789012", "43123456789012@s.whatsapp.net", "43123456789012@s.whatsapp.net"},
      {"6281299990002", "6281299990002", "99887766554433:3@lid", "99887766554433@lid"},  // device part dropped
      {"6281299990002", "99887766554433@lid", "6281299990002@s.whatsapp.net", "6281299990002@s.whatsapp.net"},
      {"6281299990002", "99887766554433@lid", "", "99887766554433@lid"},
      // Not a person's chat: ignored, the next source applies.
      {"628111", "628111", "120363000000000000@g.us", "628111@s.whatsapp.net"},
      {"12345678901234", "12345678901234", "", "12345678901234@lid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(alamatBalasanAntrian(c.phone, c.originalWA, c.chat).toString(), c.want) << c.phone << " " << c.chat;
}

// Roles are compared exactly, so "User" is skipped. A turn that opens like the dispatcher's own
// request is skipped too, even with role "user". A line feed inside a message is kept, so only its
// first line gets a dash, and a history without guest turns gives an empty string.
TEST(OfflineDispatcherLinesTest, GuestLinesOnly) {
  const std::vector<TurnChat> history{{"user", "satu"},
                                      {"model", "notice"},
                                      {"User", "bukan role user"},
                                      {"user", "Halo! Anda adalah asisten virtual Le Velmora Hotel. Jam operasional "
                                               "hotel baru saja buka. Tamu bernama X mengirimkan ..."},
                                      {"user", "dua\nbaris"}};
  EXPECT_EQ(kumpulkanPesanTamu(history), "- satu\n- dua\nbaris");
  EXPECT_EQ(kumpulkanPesanTamu({{"model", "x"}}), "");
}

// A clock whose tick waits (sleepFor) block until the test releases them, while the pacing
// pauses pass at once. Lets a test drive the dispatcher loop one tick at a time.
class TickClock : public Clock {
 public:
  TickClock() : now_(utc(2026, 1, 5, 2, 30)) {}
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Notes the request and the time it was made, then blocks until a release is available or stop
  // is requested. A release uses up one credit and moves the clock by the full wait; a stop
  // returns false and leaves the time unchanged.
  bool sleepFor(Duration d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    requested_.push_back({now_, d});
    waiting_ = true;
    cv_.notify_all();
    // Returns the predicate's value, so a release that is already available still counts when stop
    // arrives at the same time.
    const bool released = cv_.wait(lock, stop, [&] { return releases_ > 0; });
    waiting_ = false;
    if (!released) return false;
    --releases_;
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    return true;
  }
  // Stop is checked first, so after cancellation the caller gets false and the clock does not
  // move.
  bool pause(Duration d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    advance(d);
    return true;
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  // Waits until the loop sits in its n-th tick wait (1-based).
  bool waitForSleeper(size_t n) {
    std::unique_lock lock(mu_);
    // Both conditions are needed. Just after release() the old wait may still be marked as
    // waiting, and only the count tells it from the next one; the flag shows that the loop is
    // parked and not working. The 60 s are real time, so a stuck loop fails the test instead of
    // hanging it.
    return cv_.wait_for(lock, 60s, [&] { return waiting_ && requested_.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    // Counted, not a flag, so a release given before the loop reaches its wait is not lost.
    ++releases_;
    cv_.notify_all();
  }
  std::vector<std::pair<TimePoint, Duration>> requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  mutable std::mutex mu_;
  // The _any variant is required because std::condition_variable has no wait that takes a
  // stop_token. Both sides share it: the loop waits for releases and the test waits for the loop.
  std::condition_variable_any cv_;
  TimePoint now_;
  bool waiting_ = false;
  int releases_ = 0;
  // One entry per tick wait, as clock time at the request and length; their sum is the moment the
  // tick falls due.
  std::vector<std::pair<TimePoint, Duration>> requested_;
};

class OfflineDispatcherLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tdb_) {
      VELMORA_REQUIRE_TEST_DB(tdb_, "schedule_dispatcher_loop");
    }
    tdb_->truncateAll();
    w_ = std::make_unique<DispatcherWorld<TickClock>>(tdb_->db());
  }
  static inline std::unique_ptr<testing::TestDatabase> tdb_;
  std::unique_ptr<DispatcherWorld<TickClock>> w_;
};

TEST_F(OfflineDispatcherLoopTest, RecoversTicksAndStopsAtOnceOnShutdown) {
  const TimePoint start = w_->clock.now();
  const int64_t leftOver = w_->queueGuest("628111", "Budi", {{"user", "halo"}});
  ASSERT_TRUE(tdb_->db().exec("UPDATE bot_offline_queues SET status = 'processing' WHERE id = ?", {leftOver}));

  w_->dispatcher.startOfflineQueueDispatcher();
  w_->dispatcher.startOfflineQueueDispatcher();  // once only
  // The second start must not add a worker, since two loops would work through the same queue.
  EXPECT_EQ(w_->lifecycle.activeWorkers().count(), 1);
  ASSERT_TRUE(w_->clock.waitForSleeper(1));
  EXPECT_EQ(w_->queueRow(leftOver).status, "pending") << "a crashed pass's row is returned at start";
  EXPECT_EQ(w_->clock.requested().at(0), std::make_pair(start, Duration(60s)));
  EXPECT_TRUE(w_->ai.calls().empty()) << "nothing before the first tick";

  // First tick: the guest is answered; the model takes 150 s, so two ticks fall due meanwhile
  // and collapse into one immediate pass before the loop waits for the next tick on the grid.
  w_->ai.onCall = [&] { w_->clock.advance(150s); };
  w_->clock.release();
  ASSERT_TRUE(w_->clock.waitForSleeper(2));
  EXPECT_EQ(w_->queueRow(leftOver).status, "completed");
  const auto [at, d] = w_->clock.requested().at(1);
  EXPECT_EQ(at + d, start + 240s) << "the next tick stays on the one-minute grid";

  w_->lifecycle.cancelApp();
  // Returns once the loop has ended, so its closing log line is there to be checked and the world
  // can be destroyed without a thread still using it.
  w_->lifecycle.activeWorkers().wait();
  EXPECT_EQ(w_->sink.lines().front(),
            "[INIT] Offline Queue Dispatcher aktif (memantau antrian jam buka setiap 1 menit).");
  EXPECT_EQ(w_->sink.lines().back(), "[SCHEDULE] Offline queue dispatcher dihentikan (shutdown).");
}

// While another process answers on the hotel's number the dispatcher sends nothing, and leaves
// the rows in "processing" alone (they may be that process's pass); once it may send, it returns
// them to "pending" first and answers them.
TEST_F(OfflineDispatcherLoopTest, AStandbyProcessLeavesTheQueueToTheHolderUntilItTakesOver) {
  // Atomic because the loop thread reads it through the permission check while the test thread
  // changes it.
  std::atomic<bool> holder{false};
  w_.reset();
  w_ = std::make_unique<DispatcherWorld<TickClock>>(tdb_->db(), 7, [&] { return holder.load(); });
  const int64_t inProgress = w_->queueGuest("628111", "Budi", {{"user", "halo"}});
  const int64_t waiting = w_->queueGuest("628222", "Sari", {{"user", "ada kamar?"}});
  ASSERT_TRUE(tdb_->db().exec("UPDATE bot_offline_queues SET status = 'processing' WHERE id = ?", {inProgress}));

  w_->dispatcher.startOfflineQueueDispatcher();
  ASSERT_TRUE(w_->clock.waitForSleeper(1));
  w_->clock.release();
  // Reaching the second wait proves that the first tick was fully handled, so the unchanged rows
  // show a decision and not a pass that had yet to run.
  ASSERT_TRUE(w_->clock.waitForSleeper(2));
  EXPECT_EQ(w_->queueRow(inProgress).status, "processing") << "another process's pass is left alone";
  EXPECT_EQ(w_->queueRow(waiting).status, "pending");
  EXPECT_TRUE(w_->ai.calls().empty());

  // Set before the release, so the tick that follows already sees the permission. That one tick
  // must both return the "processing" row to the queue and answer the two guests.
  holder = true;
  w_->clock.release();
  ASSERT_TRUE(w_->clock.waitForSleeper(3));
  EXPECT_EQ(w_->queueRow(inProgress).status, "completed");
  EXPECT_EQ(w_->queueRow(waiting).status, "completed");
  w_->lifecycle.cancelApp();
  // The permission check refers to the local holder, so the loop has to end before this function
  // returns.
  w_->lifecycle.activeWorkers().wait();
}

}  // namespace
}  // namespace velmora
