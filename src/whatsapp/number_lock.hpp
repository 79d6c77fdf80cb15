// One process answers per WhatsApp number.
//
// Two processes logged in on the hotel's number (a copy of the installation started by mistake,
// a second machine meant as a standby) would both answer every guest. Once logged in, a process
// claims a named lock of the shared MariaDB server for its number (GET_LOCK, on a session of its
// own: DbSession). The holder answers; another process is on standby: it answers no one and
// keeps asking, and it takes over within a poll interval once the holder's lock goes, which the
// server does by itself when the holder's session ends (the process ended, its connection
// dropped).
//
// The database's bad minute must not silence the only process: a process becomes standby only
// when the server says another session holds the lock. When the server cannot be asked, the
// process keeps what it was (a process that has not yet been refused counts as the holder) and
// claims again once the server answers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/database.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"

namespace velmora::wa {

class NumberLock {
 public:
  enum class State {
    Unclaimed,  // not logged in yet: nothing to claim
    Holder,     // this process answers (it holds the lock, or the server could not say otherwise)
    Standby,    // another session holds the lock: this process answers no one
  };

  // `options`: the shared database (the lock's session is opened with short time-outs).
  NumberLock(DbOptions options, Logger& log);
  ~NumberLock();
  NumberLock(const NumberLock&) = delete;
  NumberLock& operator=(const NumberLock&) = delete;

  // The lock's name for a number: server-wide, so it names the database too (two hotels on one
  // server never share one; two processes on the same database and number always do). At most
  // 64 characters, as the server allows.
  static std::string lockName(const std::string& database, const std::string& number);

  struct Outcome {
    State state = State::Unclaimed;
    bool heldElsewhere = false;  // the server said just now that another session holds the lock
  };
  // Claims the lock for the logged-in number (the first claim, or again after a change of
  // number).
  Outcome claim(const std::string& number);
  // One more attempt or check (the poll loop calls it every interval): a holder checks it still
  // holds the lock (claiming again after the server lost its session), a standby tries to take
  // it.
  Outcome poll();
  State state() const;

 private:
  // What the server says about the lock.
  enum class Answer { Ours, Theirs, Unknown };
  Answer tryTake() REQUIRES(mu_);
  Answer check() REQUIRES(mu_);
  // Runs a statement on the lock's session, opening one first when there is none; a failure
  // closes the session (the server's side of it may be gone).
  Result<std::optional<int64_t>> ask(const std::string& sqlBeforeName, const std::string& sqlAfterName) REQUIRES(mu_);
  Outcome settle(Answer answer) REQUIRES(mu_);

  const DbOptions options_;
  Logger& log_;
  // Read for every message without waiting behind a slow server.
  std::atomic<State> state_{State::Unclaimed};
  // Claims and polls, one at a time (the server is asked under it).
  Mutex mu_;
  std::string number_ GUARDED_BY(mu_);
  std::string name_ GUARDED_BY(mu_);
  std::unique_ptr<DbSession> session_ GUARDED_BY(mu_);
  bool warnedUnknown_ GUARDED_BY(mu_) = false;
};

}  // namespace velmora::wa
