// The cleanup loop: every OwnerCleanupInterval (24 hours by default; the first tick one full
// period after the start) it drops idle and empty chat sessions and then runs the ownership
// expiry sweep. It runs on its own thread counted in Lifecycle::activeWorkers and ends at once
// when the application token is cancelled at shutdown, printing its farewell line.
#pragma once

#include <stop_token>
#include <thread>

#include "core/clock.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "state/memory.hpp"
#include "state/ownership.hpp"

namespace velmora {

class SessionCleanup {
 public:
  // interval: the tick period; a period that is not above zero is replaced by 24 hours (a
  // ticker cannot run with it).
  SessionCleanup(SesiChatStore& sessions, OwnershipTable& owners, Lifecycle& lifecycle, Logger& log, Clock& clock,
                 Duration interval);
  // Ends and joins the loop if it still runs (normally it has ended at shutdown already).
  ~SessionCleanup();
  SessionCleanup(const SessionCleanup&) = delete;
  SessionCleanup& operator=(const SessionCleanup&) = delete;

  // startSessionCleanup: starts the loop (once; later calls do nothing) and prints
  // "[INIT] Session cleanup routine aktif (setiap <period>)."
  void startSessionCleanup();

  // Stops the ticker (shutdown step 6): no further tick runs. The loop itself ends when the
  // application token is cancelled.
  void stopCleanupTicker();

  // One tick's work: the session cleanup pass, then the ownership sweep.
  void runOnce();

  Duration interval() const { return interval_; }

 private:
  // self: the thread's own token, requested by the destructor.
  void loop(std::stop_token self, std::stop_token appToken);

  SesiChatStore& sessions_;
  OwnershipTable& owners_;
  Lifecycle& lifecycle_;
  Logger& log_;
  Clock& clock_;
  const Duration interval_;

  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  std::stop_source tickerStop_;    // requested by stopCleanupTicker
  std::jthread thread_ GUARDED_BY(mu_);  // last member: ends before the members it uses go away
};

}  // namespace velmora
