/*
 * Runs a background loop that waits one interval, then drops stale chat sessions and expires
 * conversation owners, and repeats. The first pass comes a full interval after the start. Stopping
 * the ticker ends the passes but keeps the thread parked until the application or this object
 * stops.
 */
#include "state/session_cleanup.hpp"

#include "core/mutex.hpp"
#include "core/time_format.hpp"

namespace velmora {

namespace {

constexpr Duration kDefaultCleanupInterval = std::chrono::hours(24);

// Blocks until either token is stopped.
void waitForEither(std::stop_token a, std::stop_token b) {
  // A stop_callback runs at once if its token is already stopped, so an earlier request is not
  // missed.
  std::stop_source either;
  std::stop_callback onA(a, [&] { either.request_stop(); });
  std::stop_callback onB(b, [&] { either.request_stop(); });
  Mutex m;
  CondVar cv;
  MutexLock lock(m);
  // The predicate is never true, so only the stop request ends the wait; spurious wake-ups go back
  // to sleep.
  cv.wait(m, either.get_token(), [] { return false; });
}

}  // namespace

SessionCleanup::SessionCleanup(SesiChatStore& sessions, OwnershipTable& owners, Lifecycle& lifecycle, Logger& log,
                               Clock& clock, Duration interval)
    : sessions_(sessions),
      owners_(owners),
      lifecycle_(lifecycle),
      log_(log),
      clock_(clock),
      interval_(interval > Duration::zero() ? interval : kDefaultCleanupInterval) {}

SessionCleanup::~SessionCleanup() {
  // Joining with mu_ held cannot deadlock because the loop never takes mu_. A pass already running
  // is finished first.
  MutexLock lock(mu_);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void SessionCleanup::startSessionCleanup() {
  {
    MutexLock lock(mu_);
    // started_ is never cleared, so later calls neither start a second thread nor log again.
    if (started_) return;
    started_ = true;
    thread_ = lifecycle_.startBackgroundLoop([this](std::stop_token self, std::stop_token app) { loop(self, app); });
  }
  log_.line("[INIT] Session cleanup routine aktif (setiap {}).", formatDuration(interval_));
}

void SessionCleanup::stopCleanupTicker() { tickerStop_.request_stop(); }

void SessionCleanup::runOnce() {
  sessions_.cleanupSesiChatMembers();
  owners_.applyConversationOwnerTTL();
}

void SessionCleanup::loop(std::stop_token self, std::stop_token appToken) {
  const std::stop_token ticker = tickerStop_.get_token();
  while (!appToken.stop_requested() && !self.stop_requested()) {
    if (ticker.stop_requested()) {
      // The ticker is stopped: no more ticks, only the end of the application (or of this object).
      waitForEither(appToken, self);
      continue;
    }
    // sleepFor takes one token, so three stop sources are merged into wake. It is declared before
    // the callbacks that refer to it and is therefore destroyed after them.
    std::stop_source wake;
    std::stop_callback onApp(appToken, [&] { wake.request_stop(); });
    std::stop_callback onSelf(self, [&] { wake.request_stop(); });
    std::stop_callback onTicker(ticker, [&] { wake.request_stop(); });
    if (clock_.sleepFor(interval_, wake.get_token())) runOnce();
  }
  log_.raw("[CLEANUP] Session cleanup routine dihentikan (shutdown).");
}

}  // namespace velmora
