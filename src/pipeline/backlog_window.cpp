#include "pipeline/backlog_window.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/sqlite_file.hpp"

namespace velmora {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS connection_state ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " connected_ms INTEGER,"
    " alive_ms INTEGER,"
    " disconnected_ms INTEGER)",
    "INSERT OR IGNORE INTO connection_state (id) VALUES (1)",
};

// How often a message taken in refreshes the stored "connected until".
constexpr auto kAliveEvery = 10s;
// After a crash the last known connected moment may be late by up to kAliveEvery.
constexpr auto kCrashMargin = 1min;
// A connection that dies without a word is noticed only by the library's keep-alive: Baileys
// (Socket/socket.js, startKeepAliveRequest) checks every keepAliveIntervalMs (30 s, the sidecar
// keeps the default) and ends the socket once nothing arrived for more than
// keepAliveIntervalMs + 5 s. The check before the one that ended it passed, so when the loss is
// reported the last frame came at most 30 + 35 = 65 s earlier.
constexpr auto kUnnoticedLoss = 65s;
// On top of that: the time between the server stamping a message and the socket receiving it,
// and a keep-alive timer that fired late.
constexpr auto kLossMargin = 15s;

// Messages stamped from here on were not received by a connection lost (or closed) at `lost`.
// What it did receive in that last minute and a half and WhatsApp delivers again is dropped by
// the intake journal, which keeps every accepted message id for an hour.
TimePoint lostFrom(TimePoint lost) { return lost - kUnnoticedLoss - kLossMargin; }

}  // namespace

Result<std::unique_ptr<BacklogWindow>> BacklogWindow::open(const std::string& path, const Clock& clock,
                                                           Duration maxAge) {
  auto db = sqlite::openPrivate(path, kSchema);
  if (!db) return wrap(fmt::format("gagal membuka status koneksi {}: ", path), db.error());
  std::unique_ptr<BacklogWindow> window(new BacklogWindow(*db, clock, maxAge));
  sqlite::Statement st(*db, "SELECT connected_ms, alive_ms, disconnected_ms FROM connection_state WHERE id = 1");
  if (st.step()) {
    // A column never written reads as 0.
    const TimePoint connected = st.columnTime(0), alive = st.columnTime(1), disconnected = st.columnTime(2);
    const TimePoint up = std::max(connected, alive);
    MutexLock lock(window->mu_);
    if (disconnected.time_since_epoch().count() > 0 && disconnected >= up)
      window->liveFrom_ = lostFrom(disconnected);
    else if (up.time_since_epoch().count() > 0)
      window->liveFrom_ = up - kCrashMargin;  // the process ended while connected
  }
  if (Status s = st.status(); !s) return wrap(fmt::format("gagal membaca status koneksi {}: ", path), s.error());
  return window;
}

BacklogWindow::BacklogWindow(sqlite3* db, const Clock& clock, Duration maxAge)
    : clock_(clock), maxAge_(maxAge), db_(db) {}

BacklogWindow::~BacklogWindow() { sqlite3_close(db_); }

void BacklogWindow::store(const char* column, TimePoint at) {
  sqlite::Statement st(db_, fmt::format("UPDATE connection_state SET {} = ? WHERE id = 1", column).c_str());
  // Best effort: a failed write only widens the next start's window (the journal drops repeats).
  (void)st.time(1, at).done();
}

void BacklogWindow::connected() {
  MutexLock lock(mu_);
  lastAlive_ = clock_.now();
  store("connected_ms", lastAlive_);
}

void BacklogWindow::disconnected() {
  const TimePoint now = clock_.now();
  MutexLock lock(mu_);
  liveFrom_ = lostFrom(now);
  store("disconnected_ms", now);
}

void BacklogWindow::alive() {
  const TimePoint now = clock_.now();
  MutexLock lock(mu_);
  if (now - lastAlive_ < kAliveEvery) return;
  lastAlive_ = now;
  store("alive_ms", now);
}

std::optional<TimePoint> BacklogWindow::liveFrom() const {
  MutexLock lock(mu_);
  return liveFrom_;
}

BacklogWindow::Age BacklogWindow::classify(TimePoint stamped, TimePoint processStart) const {
  // WhatsApp stamps messages in whole seconds: a message from the very second of the boundary
  // is not older than it.
  const TimePoint from = std::chrono::floor<std::chrono::seconds>(liveFrom().value_or(processStart));
  if (stamped < from) return Age::Old;
  if (clock_.now() - stamped > maxAge_) return Age::Stale;
  return Age::Live;
}

}  // namespace velmora
