// Which messages the WhatsApp library delivers after a reconnect or a restart are still to be
// answered. The moment the assistant last stopped being connected (a loss of the connection,
// or the shutdown's disconnection) is kept in the local state file. A connection that dies
// without a word is noticed only by the library's keep-alive, up to 65 s later, so the boundary
// is that moment less 80 s (65 s and a margin): a message stamped after the boundary may never
// have been received:
//   - Live: stamped at or after the boundary and younger than the backlog age (default 30
//     minutes): handled like any new message (a guest who wrote during a deploy is answered);
//   - Stale: stamped after it but older than the backlog age: recorded and left to the offline
//     queue or to staff, never answered late (a day-old answer reads like spam);
//   - Old: stamped before it: an earlier connection received it already.
// After a crash there is no stored disconnection: the newest moment the process is known to
// have been connected (its connection, or the last message it took in) stands in, a minute
// earlier. A message the earlier connection received after either boundary and that WhatsApp
// delivers again is dropped by the intake journal (it keeps accepted ids for an hour).
// Without a stored moment (the first start, or no local state file) the process start is used.
//
// Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"

struct sqlite3;

namespace velmora {

class BacklogWindow {
 public:
  enum class Age { Live, Stale, Old };

  // The window over the table connection_state of the SQLite file `path`; ":memory:" keeps it
  // in memory only. maxAge: INTAKE_BACKLOG_MAX_AGE.
  static Result<std::unique_ptr<BacklogWindow>> open(const std::string& path, const Clock& clock, Duration maxAge);
  ~BacklogWindow();
  BacklogWindow(const BacklogWindow&) = delete;
  BacklogWindow& operator=(const BacklogWindow&) = delete;

  // The connection came up.
  void connected();
  // The connection was lost, or the process is stopping: messages stamped from 80 s before now
  // on may not have been received (a dead socket goes unnoticed for up to 65 s).
  void disconnected();
  // A message was taken in: the connection was up now (written at most every 10 seconds).
  void alive();

  // Messages stamped before this were received by an earlier connection; none when nothing is
  // stored yet (the boundary, not the stored moment itself).
  std::optional<TimePoint> liveFrom() const;
  // What a message stamped `stamped` is, given the fallback start of the process.
  Age classify(TimePoint stamped, TimePoint processStart) const;
  Duration maxAge() const { return maxAge_; }

 private:
  BacklogWindow(sqlite3* db, const Clock& clock, Duration maxAge);
  void store(const char* column, TimePoint at) REQUIRES(mu_);

  const Clock& clock_;
  const Duration maxAge_;
  mutable Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);
  std::optional<TimePoint> liveFrom_ GUARDED_BY(mu_);
  TimePoint lastAlive_ GUARDED_BY(mu_){};
};

}  // namespace velmora
