// Which late deliveries are still answered, over a real SQLite file read back by a new window
// (the next start): the moment the connection was lost, the crash fallback and the age setting,
// each seen from the reconnect three minutes after that moment.

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "pipeline/backlog_window.hpp"
#include "temp_db_path.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Age = BacklogWindow::Age;

class BacklogWindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<BacklogWindow> open(const testing::TempDbPath& file, Duration maxAge) {
    auto w = BacklogWindow::open(file.str(), clock_, maxAge);
    EXPECT_TRUE(w) << w.error().message;
    return w ? std::move(*w) : nullptr;
  }

  testing::FakeClock clock_;
};

TEST_F(BacklogWindowTest, MessagesAreSortedByWhenTheConnectionWasLastKnownUp) {
  enum class Before {
    Nothing,         // the first start: the process start (at the mark) decides
    LostInProcess,   // the loss was noticed at the mark; the same process reconnects
    LostThenRestart, // the loss was noticed at the mark; the next start reads it back
    Crashed,         // the last message was taken in at the mark, then the process died
  };
  struct Case {
    const char* name;
    Before before;
    Duration maxAge;
    Duration writtenBefore;  // the message's stamp, before the mark
    Age expected;
  };
  // Baileys notices a dead socket only by its keep-alive, up to 65 s after the last frame
  // (Socket/socket.js): what was written in the minute before the loss was noticed was not
  // received.
  const Case cases[] = {
      {"first start, written before it", Before::Nothing, 30min, 1s, Age::Old},
      {"first start, written at it", Before::Nothing, 30min, 0s, Age::Live},
      {"lost, written 20 s before it was noticed", Before::LostInProcess, 30min, 20s, Age::Live},
      {"lost, written 75 s before it was noticed", Before::LostInProcess, 30min, 75s, Age::Live},
      {"lost, written 90 s before it was noticed", Before::LostInProcess, 30min, 90s, Age::Old},
      {"lost, young to the age setting no more", Before::LostInProcess, 2min, 20s, Age::Stale},
      {"lost then restarted, written 20 s before", Before::LostThenRestart, 30min, 20s, Age::Live},
      {"lost then restarted, written 90 s before", Before::LostThenRestart, 30min, 90s, Age::Old},
      {"crashed, written 50 s before the last message", Before::Crashed, 30min, 50s, Age::Live},
      {"crashed, written 70 s before the last message", Before::Crashed, 30min, 70s, Age::Old},
      {"crashed, young to the age setting no more", Before::Crashed, 2min, 50s, Age::Stale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDbPath file;  // each case starts from no file
    const TimePoint mark = TimePoint(std::chrono::seconds(1767225600)) + 1h;
    clock_.set(mark - 20min);
    auto window = open(file, c.maxAge);
    ASSERT_TRUE(window);
    if (c.before != Before::Nothing) {
      window->connected();
      clock_.set(mark - 5min);
      window->alive();
      clock_.set(mark);
      if (c.before == Before::Crashed)
        window->alive();
      else
        window->disconnected();
    }
    clock_.set(mark + 3min);
    if (c.before == Before::LostInProcess) {
      window->connected();  // the reconnect itself moves nothing
    } else if (c.before != Before::Nothing) {
      window.reset();
      window = open(file, c.maxAge);
      ASSERT_TRUE(window);
    }
    EXPECT_EQ(window->classify(mark - c.writtenBefore, mark), c.expected);
  }
}

}  // namespace
}  // namespace velmora
