// The dispatch thread both WhatsApp backends hand their events through: the order events were
// posted in survives posts from many threads, waitIdle returns only after the posted work ran,
// and stopping runs what is still queued before the thread ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "whatsapp/event_dispatcher.hpp"

namespace velmora::wa {
namespace {

TEST(EventDispatcherTest, KeepsOrderWaitsForWorkAndDrainsOnStop) {
  // Order per poster under concurrent posts: each thread's messages arrive in the order it
  // posted them (the ids count up per thread), and none is lost or doubled.
  {
    constexpr int kThreads = 4, kPerThread = 500;
    EventDispatcher events;
    std::vector<std::vector<int>> seen(kThreads);  // only the dispatch thread writes
    events.setHandler([&](const Event& evt) {
      const auto& msg = std::get<MessageEvent>(evt);
      seen[static_cast<size_t>(std::stoi(msg.Info.Chat.User))].push_back(std::stoi(msg.Info.ID));
      return true;
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
      posters.emplace_back([&events, t] {
        for (int i = 0; i < kPerThread; ++i) {
          MessageEvent msg;
          msg.Info.Chat = newJID(std::to_string(t), kDefaultUserServer);
          msg.Info.ID = std::to_string(i);
          events.post(std::move(msg));
        }
      });
    for (auto& p : posters) p.join();
    events.waitIdle();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(seen[static_cast<size_t>(t)].size(), static_cast<size_t>(kPerThread)) << "poster " << t;
      for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[static_cast<size_t>(t)][static_cast<size_t>(i)], i);
    }
  }

  // waitIdle returns only once slow work, and the work it was followed by, has finished; a
  // task posted after an event runs after the handler saw that event.
  {
    EventDispatcher events;
    std::atomic<int> step{0};
    std::atomic<bool> handlerSawLoggedOut{false};
    events.setHandler([&](const Event& evt) {
      if (std::holds_alternative<LoggedOutEvent>(evt)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        handlerSawLoggedOut = step.load() == 0;
      }
      return true;
    });
    events.post(LoggedOutEvent{"test"});
    events.post([&] { step = 1; });
    events.waitIdle();
    EXPECT_TRUE(handlerSawLoggedOut.load());
    EXPECT_EQ(step.load(), 1);
    events.waitIdle();  // idle already: returns at once
  }

  // Stop while work is queued: everything posted before stop() runs, in order, before the
  // thread ends; a post after stop is dropped (and does not hold up waitIdle).
  {
    EventDispatcher events;
    std::vector<int> ran;
    std::atomic<bool> release{false};
    events.post([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ran.push_back(0);
    });
    for (int i = 1; i <= 3; ++i) events.post([&ran, i] { ran.push_back(i); });
    std::thread stopper([&] { events.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
    stopper.join();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    events.post([&ran] { ran.push_back(99); });
    events.waitIdle();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    events.stop();  // twice is fine
  }
}

}  // namespace
}  // namespace velmora::wa
