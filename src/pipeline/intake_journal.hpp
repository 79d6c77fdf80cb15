// The intake journal: every guest message the assistant accepts is written to a local SQLite
// file before it is handled and marked done after its last send. A WhatsApp message that the
// library has acknowledged is never delivered again, so without the journal a crash (a kill, a
// power cut) between receiving a question and answering it would lose the question for good.
// At the next start the unfinished entries are handed back (see GuestIntake::reserveJournalReplay).
//
// The one window that remains: a crash after the last send and before its mark; that message is
// answered a second time at the next start.
//
// Thread-safe (one connection, serialised). Writes are synchronous (an accepted message is on
// disk before it is handled).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "whatsapp/message.hpp"

struct sqlite3;

namespace velmora {

class IntakeJournal {
 public:
  // One accepted message that was not marked done.
  struct Entry {
    wa::MessageEvent evt;
    std::string nomorWA;
    TimePoint acceptedAt{};
    int replays = 0;  // how often a start has handed it back already
  };

  // Opens (creating) the journal's table in `path`, limited to its owner (guests' texts).
  static Result<std::unique_ptr<IntakeJournal>> open(const std::string& path, const Clock& clock);
  ~IntakeJournal();
  IntakeJournal(const IntakeJournal&) = delete;
  IntakeJournal& operator=(const IntakeJournal&) = delete;

  // Records an accepted message. False when the journal holds it already (done or not): it is
  // left as it is, and the message is a repeat. Done entries are kept for an hour, longer than
  // the oldest message taken after a reconnect.
  Result<bool> accept(const wa::MessageEvent& evt, const std::string& nomorWA);
  // Marks handled messages done; done entries are trimmed later.
  Status markDone(const std::vector<wa::MessageEvent>& handled);
  // Entries not done, oldest first.
  Result<std::vector<Entry>> unfinished();
  // Counts a hand-back, so an entry is handed back at most once.
  Status markReplayed(const Entry& entry);
  // Drops done entries marked before `before`. Returns how many went.
  Result<int64_t> trim(TimePoint before);

 private:
  IntakeJournal(sqlite3* db, const Clock& clock) : db_(db), clock_(clock) {}

  Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);
  const Clock& clock_;
  int doneSinceTrim_ GUARDED_BY(mu_) = 0;
};

}  // namespace velmora
