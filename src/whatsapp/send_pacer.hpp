// Paces outgoing WhatsApp messages so the linked device never sends in bursts, the pattern that
// gets numbers restricted: a ceiling on the rate over all chats, each gap drawn with jitter so
// the spacing has no machine rhythm, and a least gap between two messages to the same chat.
//
// It only delays, never drops: every send waits for its turn and then goes. Turns are given
// oldest first among the sends whose chat may receive again, so one guest's queued multi-part
// answer does not hold up other guests, while the messages of one chat keep their order. A
// guest's work sends its messages one after another, so a chat that got its turn queues again
// behind the chats already waiting: the chats take turns.
//
// Sends come in two lanes (WorkLane): those of new guests' work (the channel runs it in the
// newcomer lane of the guest pool) and all others. When both lanes have a send free to go, the
// turn goes to the lane that did not have the last one, so a wave of welcome menus to new
// numbers delays a known guest's answer by one of its messages, not by all of them.
// The waiting is done on the injected Clock. When the stop token fires (shutdown), every waiting
// send is let through at once and later sends are no longer paced, so pacing never holds up
// the end of the process.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "core/worker_pool.hpp"
#include "whatsapp/settings.hpp"

namespace velmora::wa {

// Figures of the pacer for the monitoring statistics.
struct SendPacerStats {
  uint64_t queueDepth = 0;        // sends waiting for their turn right now
  uint64_t peakQueueDepth = 0;    // the most sends ever waiting at once
  Duration longestWait{0};        // the longest any send waited for its turn
  Duration currentWait{0};        // how long the oldest send still waiting has waited so far
  uint64_t sent = 0;              // sends given their turn
  uint64_t delayed = 0;           // of those, the ones that had to wait
};

class SendPacer {
 public:
  // Uniform draws in [0, 1) for the jitter; called with the pacer's lock held.
  using Random = std::function<double()>;
  // A Random seeded with `seed`: the same seed yields the same gaps.
  static Random seededRandom(uint64_t seed);

  // `settings.Enabled` is not consulted: whoever builds a pacer wants pacing. `clock` waits;
  // `stop` ends every wait (the application's stop token).
  SendPacer(const SendPacingSettings& settings, Clock& clock, std::stop_token stop, Random random);
  SendPacer(const SendPacer&) = delete;
  SendPacer& operator=(const SendPacer&) = delete;

  // Waits until a message to `chat` (any stable key of the chat) may go, and returns the time
  // its turn came; the caller sends right after. Without a queue and with the gaps already past
  // it returns at once. Thread-safe; blocks only the calling thread.
  TimePoint acquire(const std::string& chat, WorkLane lane = WorkLane::Regular);

  SendPacerStats stats() const;
  const SendPacingSettings& settings() const { return settings_; }

 private:
  struct Waiter {
    std::string chat;
    WorkLane lane;
    TimePoint enqueued;
    bool granted = false;
    TimePoint grantedAt{};
  };
  struct Pick {
    Waiter* waiter = nullptr;
    TimePoint at;  // when it may go
  };

  // Gives turns (sleeping between them) until `own` has its turn. Called by one waiter at a
  // time (leading_), with mu_ held; releases it while sleeping.
  void lead(const Waiter& own) REQUIRES(mu_);
  // The send to go next and when: the oldest of those free to go at `now` (of the other lane
  // than the last turn's when both lanes have one), else the one free soonest. Only the first
  // waiting send of each chat is a candidate. Queue not empty.
  Pick pick(TimePoint now) const REQUIRES(mu_);
  // When a message to `chat` may go, seen at `now`.
  TimePoint readyAt(const std::string& chat, TimePoint now) const REQUIRES(mu_);
  bool firstOfChat(const Waiter& w) const REQUIRES(mu_);
  void followClockSetBack(TimePoint now) REQUIRES(mu_);
  void grant(Waiter* w, TimePoint now) REQUIRES(mu_);
  Duration drawGap() REQUIRES(mu_);

  const SendPacingSettings settings_;
  const Duration baseGap_;  // 1 / rate
  Clock& clock_;
  const std::stop_token stop_;

  mutable Mutex mu_;
  CondVar turn_;  // a turn was given, or the leading waiter stepped down
  Random random_ GUARDED_BY(mu_);
  // Waiting sends, oldest first (each lives on its caller's stack; its fields change under mu_).
  std::deque<Waiter*> queue_ GUARDED_BY(mu_);
  bool leading_ GUARDED_BY(mu_) = false;  // one waiter gives the turns and does the sleeping
  std::stop_source* wake_ GUARDED_BY(mu_) = nullptr;  // cuts the leading waiter's sleep short; set while it sleeps
  TimePoint wakeAt_ GUARDED_BY(mu_){};                // when that sleep ends
  std::optional<TimePoint> lastSend_ GUARDED_BY(mu_);
  WorkLane lastLane_ GUARDED_BY(mu_) = WorkLane::Newcomer;  // of the last turn; Newcomer: Regular first
  Duration nextGap_ GUARDED_BY(mu_){0};  // drawn at each turn: the least time from lastSend_ to the next one
  std::unordered_map<std::string, TimePoint> lastChatSend_ GUARDED_BY(mu_);
  SendPacerStats stats_ GUARDED_BY(mu_);
};

}  // namespace velmora::wa
