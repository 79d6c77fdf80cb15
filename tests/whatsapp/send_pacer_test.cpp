// The pacing of outgoing messages: the global rate ceiling with its jitter, the gap per chat,
// the order of turns, the figures for the statistics, the release at shutdown, which client
// operations are paced, the channel's on/off switch and the settings that drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/logger.hpp"
#include "fake_clock.hpp"
#include "test_database.hpp"
#include "whatsapp/send_pacer.hpp"
#include "whatsapp/testing/fake_client.hpp"
#include "whatsapp/whatsapp.hpp"

namespace velmora::wa {
namespace {

using namespace std::chrono_literals;
using velmora::testing::FakeClock;
using wa::testing::FakeClient;

SendPacingSettings pacing(double rate, double jitter, Duration chatGap) {
  SendPacingSettings s;
  s.Enabled = true;
  s.RatePerSecond = rate;
  s.Jitter = jitter;
  s.ChatGap = chatGap;
  return s;
}

Duration secondsOf(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// A fake clock whose sleeps wait for the test: each sleep is announced with its length and ends
// when the test releases it (time then moves on by that length) or when its stop token fires
// (time stays). Lets a test look at the pacer while a send is waiting.
class GatedClock : public FakeClock {
 public:
  bool sleepFor(Duration d, std::stop_token stop) override {
    std::unique_lock lock(gateMu_);
    announced_.push_back(d);
    gate_.notify_all();
    bool released = gate_.wait(lock, stop, [&] { return permits_ > 0; });
    if (!released) return false;
    --permits_;
    lock.unlock();
    return FakeClock::sleepFor(d, {});
  }
  // The length of the next sleep begun (in order), waiting for it to begin.
  Duration nextSleep() {
    std::unique_lock lock(gateMu_);
    bool begun = gate_.wait_for(lock, 10s, [&] { return !announced_.empty(); });
    if (!begun) {
      ADD_FAILURE() << "no sleep began";
      return Duration::min();
    }
    Duration d = announced_.front();
    announced_.pop_front();
    return d;
  }
  // Lets one sleep end.
  void release() {
    {
      std::lock_guard lock(gateMu_);
      ++permits_;
    }
    gate_.notify_all();
  }

 private:
  std::mutex gateMu_;
  std::condition_variable_any gate_;
  std::deque<Duration> announced_;  // guarded by gateMu_
  int permits_ = 0;                 // guarded by gateMu_
};

// Polls until `done` holds (thread progress, not timing); fails the test after 10 s.
template <class F>
void eventually(F done, const char* what) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done()) << what;
}

// ---------------------------------------------------------------------------------------------
// The pacer

// Five threads send four messages each, every one to a chat of its own: the turns come one
// gap apart, each gap between 1/rate and (1+jitter)/rate, and every send gets its turn.
TEST(SendPacerTest, BurstFromManyThreadsKeepsTheRateCeiling) {
  struct Case {
    double rate;
    double jitter;
  };
  const Case cases[] = {{3, 0}, {3, 0.5}, {2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rate " << c.rate << " jitter " << c.jitter);
    FakeClock clock;
    const TimePoint start = clock.now();
    SendPacer pacer(pacing(c.rate, c.jitter, 1s), clock, {}, SendPacer::seededRandom(7));
    std::mutex mu;
    std::vector<TimePoint> turns;
    std::vector<std::string> chats;
    std::vector<std::jthread> senders;
    for (int t = 0; t < 5; ++t)
      senders.emplace_back([&, t] {
        for (int i = 0; i < 4; ++i) {
          std::string chat = "62811" + std::to_string(t * 10 + i);
          TimePoint at = pacer.acquire(chat);
          std::lock_guard lock(mu);
          turns.push_back(at);
          chats.push_back(chat);
        }
      });
    senders.clear();

    ASSERT_EQ(turns.size(), 20u);
    std::sort(chats.begin(), chats.end());
    EXPECT_EQ(std::unique(chats.begin(), chats.end()), chats.end()) << "every send had its own turn";
    std::sort(turns.begin(), turns.end());
    EXPECT_EQ(turns.front(), start) << "the first send of a burst does not wait";
    const Duration least = secondsOf(1 / c.rate) - 1ns, most = secondsOf((1 + c.jitter) / c.rate) + 1ns;
    std::set<Duration> gaps;
    for (size_t i = 1; i < turns.size(); ++i) {
      Duration gap = turns[i] - turns[i - 1];
      EXPECT_GE(gap, least) << "turn " << i;
      EXPECT_LE(gap, most) << "turn " << i;
      gaps.insert(gap);
    }
    if (c.jitter > 0) {
      EXPECT_GT(gaps.size(), 10u) << "jitter leaves no fixed rhythm";
    }
    EXPECT_EQ(pacer.stats().sent, 20u);
    EXPECT_EQ(pacer.stats().delayed, 19u);
  }
}

TEST(SendPacerTest, SameSeedSameGaps) {
  auto run = [](uint64_t seed) {
    FakeClock clock;
    SendPacer pacer(pacing(3, 0.5, 0s), clock, {}, SendPacer::seededRandom(seed));
    std::vector<TimePoint> turns;
    for (int i = 0; i < 6; ++i) turns.push_back(pacer.acquire("c" + std::to_string(i)));
    return turns;
  };
  EXPECT_EQ(run(11), run(11));
  EXPECT_NE(run(11), run(12));
}

// One caller at a time, in the order given: the gap per chat holds even when the global rate
// would allow more, and another chat goes at the global pace in between.
TEST(SendPacerTest, ChatGapSpacesOneChatWhileOthersFlow) {
  FakeClock clock;
  const TimePoint t0 = clock.now();
  SendPacer pacer(pacing(100, 0, 1s), clock, {}, SendPacer::seededRandom(1));
  const std::pair<const char*, Duration> sends[] = {
      {"A", 0ms}, {"B", 10ms}, {"A", 1000ms}, {"A", 2000ms}, {"C", 2010ms}, {"B", 2020ms},
  };
  for (const auto& [chat, at] : sends) EXPECT_EQ(pacer.acquire(chat) - t0, at) << chat;

  clock.advance(5s);  // both gaps long past: no wait
  EXPECT_EQ(pacer.acquire("A"), clock.now());
}

// A chat waiting for its gap does not hold up a newer send to another chat: the newcomer cuts
// the waiting sleep short and goes at the global pace; the first chat goes when its gap ends.
TEST(SendPacerTest, AnotherChatIsNotHeldUpBehindAChatWaitingForItsGap) {
  GatedClock clock;
  const TimePoint t0 = clock.now();
  SendPacer pacer(pacing(100, 0, 1s), clock, {}, SendPacer::seededRandom(1));
  ASSERT_EQ(pacer.acquire("A"), t0);

  TimePoint secondA, firstB;
  std::jthread a([&] { secondA = pacer.acquire("A"); });
  EXPECT_EQ(clock.nextSleep(), 1s);
  std::jthread b([&] { firstB = pacer.acquire("B"); });
  EXPECT_EQ(clock.nextSleep(), 10ms) << "B's turn is planned before A's";
  clock.release();
  b.join();
  EXPECT_EQ(firstB - t0, 10ms);
  EXPECT_EQ(clock.nextSleep(), 990ms);
  clock.release();
  a.join();
  EXPECT_EQ(secondA - t0, 1s);
}

// Several callers sending to one chat at once: each goes a chat gap after the one before,
// none twice, none lost.
TEST(SendPacerTest, ConcurrentSendsToOneChatGoOneGapApart) {
  FakeClock clock;
  SendPacer pacer(pacing(50, 0, 1s), clock, {}, SendPacer::seededRandom(1));
  std::mutex mu;
  std::vector<TimePoint> turns;
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        TimePoint at = pacer.acquire("A");
        std::lock_guard lock(mu);
        turns.push_back(at);
      }
    });
  senders.clear();
  ASSERT_EQ(turns.size(), 12u);
  std::sort(turns.begin(), turns.end());
  for (size_t i = 1; i < turns.size(); ++i) EXPECT_EQ(turns[i] - turns[i - 1], 1s) << "turn " << i;
}

TEST(SendPacerTest, QueueDepthAndWaitsInTheFigures) {
  GatedClock clock;
  const TimePoint t0 = clock.now();
  SendPacer pacer(pacing(1, 0, 0s), clock, {}, SendPacer::seededRandom(1));
  ASSERT_EQ(pacer.acquire("a"), t0);
  EXPECT_EQ(pacer.stats().queueDepth, 0u);
  EXPECT_EQ(pacer.stats().delayed, 0u);

  std::vector<std::jthread> senders;
  for (const char* chat : {"b", "c", "d"}) senders.emplace_back([&pacer, chat] { pacer.acquire(chat); });
  EXPECT_EQ(clock.nextSleep(), 1s);
  eventually([&] { return pacer.stats().queueDepth == 3; }, "three sends waiting");
  clock.advance(200ms);
  SendPacerStats waiting = pacer.stats();
  EXPECT_EQ(waiting.peakQueueDepth, 3u);
  EXPECT_EQ(waiting.currentWait, 200ms);
  EXPECT_EQ(waiting.longestWait, 0s);

  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      EXPECT_EQ(clock.nextSleep(), 1s);
    }
    clock.release();
  }
  senders.clear();
  SendPacerStats done = pacer.stats();
  EXPECT_EQ(done.queueDepth, 0u);
  EXPECT_EQ(done.peakQueueDepth, 3u);
  EXPECT_EQ(done.currentWait, 0s);
  EXPECT_EQ(done.longestWait, 3200ms) << "the last of three, one second apart, after 200 ms";
  EXPECT_EQ(done.sent, 4u);
  EXPECT_EQ(done.delayed, 3u);
}

// Shutdown: sends waiting for their turn go at once, and later sends are not paced, so
// nothing waits on the pacer while the process ends.
TEST(SendPacerTest, StopLetsWaitingSendsGoAndEndsPacing) {
  GatedClock clock;
  const TimePoint t0 = clock.now();
  std::stop_source stop;
  SendPacer pacer(pacing(1, 0, 1s), clock, stop.get_token(), SendPacer::seededRandom(1));
  ASSERT_EQ(pacer.acquire("A"), t0);

  std::vector<TimePoint> released(2);
  std::jthread first([&] { released[0] = pacer.acquire("A"); });
  EXPECT_EQ(clock.nextSleep(), 1s);
  std::jthread second([&] { released[1] = pacer.acquire("B"); });
  eventually([&] { return pacer.stats().queueDepth == 2; }, "two sends waiting");

  stop.request_stop();
  first.join();
  second.join();
  EXPECT_EQ(released, (std::vector<TimePoint>{t0, t0}));
  EXPECT_EQ(pacer.acquire("A"), t0) << "after stop nothing waits";
  EXPECT_EQ(pacer.stats().sent, 4u);
}

// A wall clock set back must not hold sends for as long as it went back: a wait is never
// longer than its gap.
TEST(SendPacerTest, ClockSetBackWaitsNoLongerThanTheGap) {
  FakeClock clock;
  SendPacer pacer(pacing(2, 0, 1s), clock, {}, SendPacer::seededRandom(1));
  pacer.acquire("A");
  clock.set(clock.now() - 1h);
  const TimePoint back = clock.now();
  EXPECT_EQ(pacer.acquire("A") - back, 1s);
  EXPECT_EQ(pacer.acquire("B") - back, 1500ms);
}

// A flood of sends to many chats, all waiting, then one send to another chat: it is served in
// the flood's first round when the lanes differ (a new guests' flood and a known guest's answer,
// or the other way round), and after the whole flood when they are the same lane: each lane
// keeps first in, first out. Turns after the first send (regular) take the other lane when both
// lanes have a send free to go.
TEST(SendPacerTest, ALateSendOfTheOtherLaneIsServedInTheFloodsFirstRound) {
  struct Case {
    WorkLane flood;
    WorkLane late;
    size_t expectedTurn;  // 1-based, among the flood and the late send
  };
  constexpr size_t kFlood = 20;
  const Case cases[] = {
      {WorkLane::Newcomer, WorkLane::Regular, 2},  // the first turn goes to the other lane than x's
      {WorkLane::Regular, WorkLane::Newcomer, 1},
      {WorkLane::Newcomer, WorkLane::Newcomer, kFlood + 1},
      {WorkLane::Regular, WorkLane::Regular, kFlood + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flood lane " << static_cast<int>(c.flood) << ", late lane "
                                      << static_cast<int>(c.late));
    GatedClock clock;
    SendPacer pacer(pacing(1, 0, 1s), clock, {}, SendPacer::seededRandom(1));
    ASSERT_EQ(pacer.acquire("x"), clock.now()) << "the first send goes at once, in the regular lane";

    std::mutex mu;
    std::vector<std::pair<TimePoint, std::string>> turns;
    std::vector<std::jthread> senders;
    auto send = [&](std::string chat, WorkLane lane) {
      senders.emplace_back([&, chat, lane] {
        TimePoint at = pacer.acquire(chat, lane);
        std::lock_guard lock(mu);
        turns.emplace_back(at, chat);
      });
    };
    for (size_t i = 0; i < kFlood; ++i) send("flood" + std::to_string(i), c.flood);
    eventually([&] { return pacer.stats().queueDepth == kFlood; }, "the flood waits");
    send("late", c.late);
    eventually([&] { return pacer.stats().queueDepth == kFlood + 1; }, "the late send waits");
    for (size_t i = 0; i <= kFlood; ++i) {
      EXPECT_EQ(clock.nextSleep(), 1s);
      clock.release();
    }
    senders.clear();
    ASSERT_EQ(turns.size(), kFlood + 1);
    std::sort(turns.begin(), turns.end());
    for (size_t i = 1; i < turns.size(); ++i) EXPECT_EQ(turns[i].first - turns[i - 1].first, 1s) << "turn " << i;
    size_t lateTurn = 0;
    for (size_t i = 0; i < turns.size(); ++i)
      if (turns[i].second == "late") lateTurn = i + 1;
    EXPECT_EQ(lateTurn, c.expectedTurn);
  }
}

// Three guests' answers of three parts each, every guest's parts sent one after another as the
// reply code does: each chat that got its turn waits behind the other two, so every round of
// three turns serves each chat once.
TEST(SendPacerTest, ChatsSendingTheirPartsInTurnTakeTurns) {
  GatedClock clock;
  SendPacer pacer(pacing(1, 0, 0s), clock, {}, SendPacer::seededRandom(1));
  ASSERT_EQ(pacer.acquire("x"), clock.now());
  std::mutex mu;
  std::vector<std::pair<TimePoint, std::string>> turns;
  std::atomic<int> left{9};
  std::vector<std::jthread> senders;
  for (const char* chat : {"A", "B", "C"})
    senders.emplace_back([&, chat] {
      for (int part = 0; part < 3; ++part) {
        TimePoint at = pacer.acquire(chat);
        --left;
        std::lock_guard lock(mu);
        turns.emplace_back(at, chat);
      }
    });
  for (int turn = 0; turn < 9; ++turn) {
    // Every guest with parts left is waiting again before the next turn is given.
    const int remaining = left.load();
    eventually([&] { return pacer.stats().queueDepth == static_cast<uint64_t>(std::min(3, remaining)); },
               "each guest with parts left waits");
    EXPECT_EQ(clock.nextSleep(), 1s);
    clock.release();
    eventually([&] { return left.load() == remaining - 1; }, "one turn given");
  }
  senders.clear();
  std::sort(turns.begin(), turns.end());
  ASSERT_EQ(turns.size(), 9u);
  for (size_t round = 0; round < 3; ++round) {
    std::set<std::string> chats;
    for (size_t i = 0; i < 3; ++i) chats.insert(turns[round * 3 + i].second);
    EXPECT_EQ(chats, (std::set<std::string>{"A", "B", "C"})) << "round " << round;
  }
}

// ---------------------------------------------------------------------------------------------
// The client handle: what is paced

class PacedHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.attach(client_);
    handle_.setPacer(std::make_shared<SendPacer>(pacing(100, 0, 1s), clock_, std::stop_token{},
                                                 SendPacer::seededRandom(1)));
  }

  FakeClock clock_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  ClientHandle handle_;
};

// Every message kind waits for its turn (one chat: a chat gap each); typing states, uploads and
// downloads never wait. The device part of an address is the same chat.
TEST_F(PacedHandleTest, MessagesArePacedTypingUploadsAndDownloadsAreNot) {
  const JID guest{"6281234", 0, "s.whatsapp.net"};
  const JID guestDevice{"6281234", 7, "s.whatsapp.net"};
  auto upload = [&] { return handle_.upload("bytes", MediaType::Image).value(); };
  struct Case {
    const char* what;
    std::function<bool()> run;  // true when the operation succeeded
    bool paced;
  };
  const Case cases[] = {
      {"text", [&] { return handle_.sendText(guest, "1").has_value(); }, false},  // first: nothing to wait for
      {"typing", [&] { return handle_.sendChatPresence(guest, ChatPresence::Composing).has_value(); }, false},
      {"text again", [&] { return handle_.sendText(guest, "2").has_value(); }, true},
      {"upload", [&] { return handle_.upload("img", MediaType::Image).has_value(); }, false},
      {"image", [&] { return handle_.sendImage(guest, ImageSend{upload(), "c", "image/png", {}}).has_value(); }, true},
      {"document",
       [&] { return handle_.sendDocument(guest, DocumentSend{upload(), "t", "f.pdf", "", "application/pdf", {}}).has_value(); },
       true},
      {"extended text", [&] { return handle_.sendExtendedText(guestDevice, "3", std::nullopt).has_value(); }, true},
      {"typing off", [&] { return handle_.sendChatPresence(guest, ChatPresence::Paused).has_value(); }, false},
      // An empty reference fails to download; only the absence of a pause matters here.
      {"download", [&] { (void)handle_.downloadMedia(MediaRef{}); return true; }, false},
  };
  for (const Case& c : cases) {
    size_t before = clock_.sleeps().size();
    TimePoint was = clock_.now();
    EXPECT_TRUE(c.run()) << c.what;
    EXPECT_EQ(clock_.now() - was, c.paced ? 1s : 0s) << c.what;
    EXPECT_EQ(clock_.sleeps().size() - before, c.paced ? 1u : 0u) << c.what;
  }
  std::vector<std::string> kinds;
  for (const auto& s : client_->sent()) kinds.push_back(s.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "presence", "text", "image", "document", "extended_text", "presence"}));
}

TEST_F(PacedHandleTest, ClientNotReadyFailsWithoutWaiting) {
  ClientHandle idle;
  idle.setPacer(std::make_shared<SendPacer>(pacing(1, 0, 1s), clock_, std::stop_token{}, SendPacer::seededRandom(1)));
  const JID guest{"6281234", 0, "s.whatsapp.net"};
  EXPECT_FALSE(idle.sendText(guest, "a"));
  EXPECT_FALSE(idle.sendText(guest, "b"));
  EXPECT_TRUE(clock_.sleeps().empty());
}

// Four callers, each sending five texts to its own guest and five to a shared chat, all at once:
// everything arrives, and each caller's messages keep their order in every chat.
TEST_F(PacedHandleTest, ConcurrentCallersLoseNothingAndKeepOrderPerChat) {
  handle_.setPacer(std::make_shared<SendPacer>(pacing(3, 0.5, 1s), clock_, std::stop_token{},
                                               SendPacer::seededRandom(3)));
  const JID shared{"6289999", 0, "s.whatsapp.net"};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      const JID own{"628100" + std::to_string(t), 0, "s.whatsapp.net"};
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(handle_.sendText(own, std::to_string(t) + ":" + std::to_string(i)));
        ASSERT_TRUE(handle_.sendChatPresence(shared, ChatPresence::Composing));
        ASSERT_TRUE(handle_.sendText(shared, std::to_string(t) + ":" + std::to_string(i)));
      }
    });
  callers.clear();

  auto sent = client_->messages();
  ASSERT_EQ(sent.size(), 40u);
  std::map<std::pair<std::string, char>, std::vector<std::string>> perChatAndCaller;
  for (const auto& m : sent) perChatAndCaller[{m.To.User, m.Text[0]}].push_back(m.Text.substr(2));
  ASSERT_EQ(perChatAndCaller.size(), 8u);
  for (const auto& [key, texts] : perChatAndCaller)
    EXPECT_EQ(texts, (std::vector<std::string>{"0", "1", "2", "3", "4"})) << key.first << " from " << key.second;
}

// ---------------------------------------------------------------------------------------------
// The channel's switch

std::unique_ptr<velmora::testing::TestDatabase> gPacingDb;

TEST(ChannelPacingTest, SettingsSwitchPacingOfTheChannelsClient) {
  if (!gPacingDb) VELMORA_REQUIRE_TEST_DB(gPacingDb, "whatsapp_send_pacing");
  namespace fs = std::filesystem;
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("velmora_wa_pacing_" + std::to_string(rd()));
  fs::create_directories(dir);
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "pacing on" : "pacing off");
    WhatsAppSettings settings;
    settings.SessionDBPath = (dir / (enabled ? "on.db" : "off.db")).string();
    settings.SendPacing = pacing(2, 0, 1s);
    settings.SendPacing.Enabled = enabled;
    FakeClock clock;
    CaptureSink sink;
    Logger log(sink, clock);
    Lifecycle lifecycle(clock);
    WAStatus status;
    auto client = std::make_shared<FakeClient>();
    Backend backend{"fake", nullptr, [client](SessionStore&, const Device&) -> Result<std::shared_ptr<Client>> {
                      return std::static_pointer_cast<Client>(client);
                    }};
    WhatsAppChannel channel(settings, gPacingDb->db(), lifecycle, log, clock, status, std::move(backend));
    ASSERT_TRUE(channel.initWhatsAppClient());
    EXPECT_EQ(channel.sendPacer() != nullptr, enabled);

    const JID guest{"6281234", 0, "s.whatsapp.net"};
    const TimePoint t0 = clock.now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel.client().sendText(guest, std::to_string(i)));
    EXPECT_EQ(client->messages().size(), 3u);
    EXPECT_EQ(clock.now() - t0, enabled ? 2s : 0s);
    if (enabled) {
      EXPECT_EQ(channel.sendPacer()->stats().sent, 3u);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------------------------
// Settings

class PacingSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* k : {"WA_SEND_PACING", "WA_SEND_RATE", "WA_SEND_JITTER", "WA_SEND_CHAT_GAP"}) unsetenv(k);
  }
};

TEST_F(PacingSettingsTest, OnByDefaultWhenLoadedOffInABareValue) {
  EXPECT_FALSE(WhatsAppSettings{}.SendPacing.Enabled) << "components built by hand send unthrottled";
  SendPacingSettings p = loadWhatsAppSettings(Config{}).SendPacing;
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.RatePerSecond, 3.0);
  EXPECT_EQ(p.Jitter, 0.5);
  EXPECT_EQ(p.ChatGap, 1s);
}

TEST_F(PacingSettingsTest, EnvironmentValuesAndRefusedOnes) {
  struct Case {
    const char* key;
    const char* value;
    bool warned;  // refused: the default stays and a warning line says so
    std::function<void(const SendPacingSettings&)> check;
  };
  const Case cases[] = {
      {"WA_SEND_PACING", "0", false, [](const auto& p) { EXPECT_FALSE(p.Enabled); }},
      {"WA_SEND_PACING", "false", false, [](const auto& p) { EXPECT_FALSE(p.Enabled); }},
      {"WA_SEND_PACING", "1", false, [](const auto& p) { EXPECT_TRUE(p.Enabled); }},
      {"WA_SEND_PACING", "off", true, [](const auto& p) { EXPECT_TRUE(p.Enabled); }},
      {"WA_SEND_RATE", "2.5", false, [](const auto& p) { EXPECT_EQ(p.RatePerSecond, 2.5); }},
      {"WA_SEND_RATE", "20", false, [](const auto& p) { EXPECT_EQ(p.RatePerSecond, 20); }},
      {"WA_SEND_RATE", "0", true, [](const auto& p) { EXPECT_EQ(p.RatePerSecond, 3); }},
      {"WA_SEND_RATE", "-2", true, [](const auto& p) { EXPECT_EQ(p.RatePerSecond, 3); }},
      {"WA_SEND_RATE", "inf", true, [](const auto& p) { EXPECT_EQ(p.RatePerSecond, 3); }},
      {"WA_SEND_RATE", "2/s", true, [](const auto& p) { EXPECT_EQ(p.RatePerSecond, 3); }},
      {"WA_SEND_JITTER", "0", false, [](const auto& p) { EXPECT_EQ(p.Jitter, 0); }},
      {"WA_SEND_JITTER", "0.25", false, [](const auto& p) { EXPECT_EQ(p.Jitter, 0.25); }},
      {"WA_SEND_JITTER", "1.5", true, [](const auto& p) { EXPECT_EQ(p.Jitter, 0.5); }},
      {"WA_SEND_CHAT_GAP", "250ms", false, [](const auto& p) { EXPECT_EQ(p.ChatGap, 250ms); }},
      {"WA_SEND_CHAT_GAP", "0s", false, [](const auto& p) { EXPECT_EQ(p.ChatGap, 0s); }},
      {"WA_SEND_CHAT_GAP", "-1s", true, [](const auto& p) { EXPECT_EQ(p.ChatGap, 1s); }},
      {"WA_SEND_CHAT_GAP", "2m", true, [](const auto& p) { EXPECT_EQ(p.ChatGap, 1s); }},
      {"WA_SEND_CHAT_GAP", "1", true, [](const auto& p) { EXPECT_EQ(p.ChatGap, 1s); }},
  };
  FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << "=" << c.value);
    clear();
    setenv(c.key, c.value, 1);
    CaptureSink sink;
    Logger log(sink, clock);
    c.check(loadWhatsAppSettings(Config{}, &log).SendPacing);
    EXPECT_EQ(sink.contains(std::string("[WARN] Nilai tidak valid untuk ") + c.key, LogStream::Err), c.warned)
        << sink.text(LogStream::Err);
  }
}

}  // namespace
}  // namespace velmora::wa
