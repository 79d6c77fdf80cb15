// Which guests are new to the process: a sender first heard from less than `window` ago. The
// channel runs a new sender's work in the newcomer lane of the guest pool, and the sends of that
// work go to the newcomer lane of the send pacer, so a wave of first messages from new numbers
// takes turns with the guests already in conversation instead of pushing their answers behind
// all of it (docs/whatsapp.md, "Sending pace").
//
// At most `capacity` senders are remembered, each with the time of its first and of its latest
// message. When the memory is full, senders silent for a day are forgotten (looked for at most
// once a minute); while it stays full, a sender not remembered yet is not recorded and counts as
// new. The memory lives as long as the process; at start the channel fills it with the guests
// the panel's leads show wrote in the last day (`remember`), so a restart does not make every
// regular guest new again. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/mutex.hpp"

namespace velmora::wa {

class Newcomers {
 public:
  static constexpr size_t kDefaultCapacity = 20000;
  static constexpr Duration kForgetAfter = std::chrono::hours(24);

  // window 0: nobody is ever new (one lane for everyone).
  explicit Newcomers(Duration window, size_t capacity = kDefaultCapacity);

  // Notes a message from `sender` at `now`; true when the sender is new: first heard from less
  // than the window before `now` (this message included).
  bool note(const std::string& sender, TimePoint now);

  // Remembers `sender` as first heard from at `first` and last at `latest`, unless already
  // remembered or the memory is full. Returns whether it was added.
  bool remember(const std::string& sender, TimePoint first, TimePoint latest);

  // Senders remembered now.
  size_t remembered() const;

 private:
  struct Seen {
    TimePoint first;
    TimePoint latest;
  };

  const Duration window_;
  const size_t capacity_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Seen> seen_ GUARDED_BY(mu_);
  TimePoint nextSweep_ GUARDED_BY(mu_){};
};

}  // namespace velmora::wa
