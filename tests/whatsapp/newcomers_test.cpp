// Which senders are new: first heard from less than the window ago; the memory's bound.
#include "whatsapp/newcomers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::wa {
namespace {

using namespace std::chrono_literals;

// Each case is a sequence of messages (sender, seconds after the start) with the answer expected
// for each: new or not.
TEST(NewcomersTest, NewUntilTheWindowHasPassedSinceTheFirstMessage) {
  struct Message {
    const char* sender;
    int atSecond;
    bool isNew;
  };
  struct Case {
    const char* name;
    Duration window;
    std::vector<Message> messages;
  };
  const Case cases[] = {
      {"a first message is new, and so are the next ones within the window",
       10min,
       {{"A", 0, true}, {"A", 60, true}, {"A", 599, true}}},
      {"the window counts from the first message, not the latest",
       10min,
       {{"A", 0, true}, {"A", 300, true}, {"A", 600, false}, {"A", 601, false}}},
      {"each sender has its own window",
       10min,
       {{"A", 0, true}, {"B", 500, true}, {"A", 700, false}, {"B", 700, true}, {"B", 1100, false}}},
      {"a window of 0 has nobody new", 0s, {{"A", 0, false}, {"B", 1, false}}},
  };
  const TimePoint start = TimePoint(std::chrono::seconds(1767268800));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Newcomers newcomers(c.window);
    for (const Message& m : c.messages)
      EXPECT_EQ(newcomers.note(m.sender, start + std::chrono::seconds(m.atSecond)), m.isNew)
          << m.sender << " at " << m.atSecond << " s";
  }
}

// The memory holds at most its capacity. A sender that finds it full is not remembered and
// stays new; senders already remembered keep their standing. Once senders have been silent for
// a day they are forgotten to make room (looked for at most once a minute).
TEST(NewcomersTest, AFullMemoryKeepsWhomItKnowsAndMakesRoomFromTheSilent) {
  const TimePoint t0 = TimePoint(std::chrono::seconds(1767268800));
  Newcomers newcomers(10min, 3);
  for (const char* s : {"A", "B", "C"}) EXPECT_TRUE(newcomers.note(s, t0));
  EXPECT_EQ(newcomers.remembered(), 3u);

  const TimePoint later = t0 + 1h;
  EXPECT_FALSE(newcomers.note("A", later)) << "known for an hour";
  EXPECT_TRUE(newcomers.note("D", later)) << "not remembered: new";
  EXPECT_TRUE(newcomers.note("D", later + 20min)) << "still not remembered";
  EXPECT_EQ(newcomers.remembered(), 3u);

  // B and C have been silent for a day; A wrote an hour after the start.
  const TimePoint nextDay = t0 + 24h + 30min;
  EXPECT_TRUE(newcomers.note("E", nextDay));
  EXPECT_EQ(newcomers.remembered(), 2u) << "A and E";
  EXPECT_FALSE(newcomers.note("A", nextDay)) << "A is still known";
  EXPECT_TRUE(newcomers.note("F", nextDay + 1s));
  EXPECT_EQ(newcomers.remembered(), 3u);
  EXPECT_FALSE(newcomers.note("E", nextDay + 11min)) << "E was remembered";
}

}  // namespace
}  // namespace velmora::wa
