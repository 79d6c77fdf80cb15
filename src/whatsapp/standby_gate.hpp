// The door between the WhatsApp client's events and the message entry point while another
// process may hold the hotel's number (number_lock.hpp).
//
// The lock's holder lets every message through. A standby process lets none through: it holds
// them instead, and forgets those that arrived before the last-but-one time the server confirmed
// that another session holds the lock (the holder was alive after they came and received them
// too: every linked device gets its own copy; the one confirmation of margin covers the moment
// the server takes to free a lock after its session ended). When the holder's lock goes (the
// holder ended), the standby takes it at its next poll and lets the messages it still holds
// through first, in their order, so what arrived between the holder's end and the takeover is
// answered rather than lost. A message the holder received in its last two poll intervals may so
// be answered twice; that is the price of never losing one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "core/repeating_task.hpp"
#include "whatsapp/message.hpp"
#include "whatsapp/number_lock.hpp"

namespace velmora::wa {

class StandbyGate {
 public:
  using Admit = std::function<void(const MessageEvent&)>;
  // Messages held on standby; beyond it the oldest is forgotten with a warning line.
  static constexpr size_t kHeldLimit = 5000;

  StandbyGate(std::unique_ptr<NumberLock> lock, Logger& log, Admit admit);
  ~StandbyGate();
  StandbyGate(const StandbyGate&) = delete;
  StandbyGate& operator=(const StandbyGate&) = delete;

  // The login's own number is known (each connection): claims its lock.
  void loggedIn(const std::string& number);
  // A message from the client, on its event thread: admitted now, or held while on standby.
  // Admission runs under the gate's lock, so a takeover's held messages never interleave with
  // newer ones.
  void pass(const MessageEvent& msg);
  // Whether this process answers guests (not on standby).
  bool answering() const;

  // One poll of the lock, and what follows from it (the poll loop runs it every interval).
  void poll();
  // Runs poll() every `interval` of real time (the lock is about other processes, not about
  // the assistant's clock) on a counted background thread until stop() or the application's stop.
  void startPolling(Lifecycle& lifecycle, Duration interval);
  void stop();

  size_t heldCount() const;

 private:
  // Takes the lock's news: on a takeover, lets the held messages through first.
  void settle(const NumberLock::Outcome& outcome) REQUIRES(mu_);

  std::unique_ptr<NumberLock> lock_;
  Logger& log_;
  const Admit admit_;
  mutable Mutex mu_;
  struct Held {
    uint64_t seq;  // arrival order
    MessageEvent msg;
  };
  std::deque<Held> held_ GUARDED_BY(mu_);
  uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
  // Messages that arrived before this had reached the holder (see settle).
  uint64_t confirmedBefore_ GUARDED_BY(mu_) = 0;
  // Written under mu_ only, where messages are admitted; read without it by answering().
  std::atomic<bool> standby_{false};
  RepeatingTask poller_;  // last: stopped first, before what poll() uses
};

}  // namespace velmora::wa
