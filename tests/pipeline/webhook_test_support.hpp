// Fakes for the panel webhook tests: a panel that records every webhook and answers as the
// test says, session hooks that record pauses, and a fake clock whose sleeps wait until the test
// lets time run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_clock.hpp"
#include "fake_http_server.hpp"
#include "pipeline/webhooks.hpp"
#include "temp_db_path.hpp"

namespace velmora::testing {

// A panel that records every webhook in its handler (before answering). It answers with the
// next scripted status, else with the responder's status, else the fixed status; it can be told
// to hold its answers (all, or those a predicate picks) until released, and to note each
// webhook's arrival on a clock. A held answer is a panel that hangs: the client sees nothing,
// not even a closed connection, until its own time-out.
class FakePanel {
 public:
  struct Hit {
    std::string path;
    std::string contentType;
    std::string deliveryId;  // the X-Velmora-Delivery header
    std::string body;
    int status = 0;          // what the panel answered
    TimePoint at{};          // the stamping clock's time on arrival (the epoch without one)
  };

  FakePanel() {
    server_.server().Post(R"(/api/webhook/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      Hit hit{req.path, req.get_header_value("Content-Type"), req.get_header_value("X-Velmora-Delivery"), req.body};
      if (stamp_) hit.at = stamp_->now();
      if (!script_.empty()) {
        hit.status = script_.front();
        script_.pop_front();
      } else if (responder_) {
        hit.status = responder_(hit);
      } else {
        hit.status = status_;
      }
      const bool held = holding_ || (holdWhen_ && holdWhen_(hit));
      hits_.push_back(hit);
      arrived_.notify_all();
      if (held) released_.wait(lock, [this] { return !holding_ && !holdWhen_; });
      res.status = hit.status;
      res.set_content("{\"ok\":true}", "application/json");
    });
    // Answers go out at once: with Nagle's algorithm every answer waits for a delayed ACK, which
    // would make the tests of many attempts needlessly slow.
    server_.server().set_tcp_nodelay(true);
    server_.start();
  }
  ~FakePanel() {
    release();
    server_.stop();
  }

  std::string baseUrl() const { return server_.baseUrl(); }
  std::vector<Hit> hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }
  void setStatus(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  // Statuses for the next requests, in order; afterwards the responder or fixed status again.
  void script(std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    script_.assign(statuses.begin(), statuses.end());
  }
  // Called under the panel's lock for each request once the script is used up.
  void setResponder(std::function<int(const Hit&)> responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }
  void stampWith(const Clock& clock) {
    std::lock_guard lock(mu_);
    stamp_ = &clock;
  }
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Holds the answer to each later webhook the predicate picks (called under the panel's lock,
  // after the status is chosen) until release().
  void holdWhen(std::function<bool(const Hit&)> pick) {
    std::lock_guard lock(mu_);
    holdWhen_ = std::move(pick);
  }
  // Answers every held webhook and holds no more.
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    holdWhen_ = nullptr;
    released_.notify_all();
  }
  void waitForHits(size_t n) {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return hits_.size() >= n; });
  }
  // Waits, at most `limit`, until the webhooks received so far satisfy `done`; true when they do.
  bool waitUntil(const std::function<bool(const std::vector<Hit>&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, limit, [&] { return done(hits_); });
  }

 private:
  FakeHttpServer server_;
  std::mutex mu_;
  std::condition_variable arrived_, released_;
  std::vector<Hit> hits_;                       // guarded by mu_
  std::deque<int> script_;                      // guarded by mu_
  std::function<int(const Hit&)> responder_;    // guarded by mu_
  int status_ = 200;                            // guarded by mu_
  bool holding_ = false;                        // guarded by mu_
  std::function<bool(const Hit&)> holdWhen_;    // guarded by mu_
  const Clock* stamp_ = nullptr;                // guarded by mu_
};

// Session hooks that record pauses. Snapshots can be made to wait until released, to hold a
// handoff task while its body is being built.
class FakeSessions : public HandoffSessions {
 public:
  struct Pause {
    std::string nomorWA;
    int64_t minutes;
    std::string message;
  };

  std::optional<std::vector<TurnChat>> snapshot(const std::string&) override {
    std::unique_lock lock(mu_);
    if (snapshotsHeld_ && toHold_ != 0) {
      if (toHold_ > 0) --toHold_;
      ++waiting_;
      gateCv_.notify_all();
      gateCv_.wait(lock, [this] { return !snapshotsHeld_; });
      --waiting_;
    }
    return session;
  }
  Result<std::vector<TurnChat>> loadStoredTurns(const std::string&) override {
    std::lock_guard lock(mu_);
    ++storedLoads;
    return stored;
  }
  void pause(const std::string& nomorWA, int64_t minutes, const std::string& message) override {
    std::lock_guard lock(mu_);
    pauses_.push_back({nomorWA, minutes, message});
  }
  std::vector<Pause> pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // Holds the next `count` snapshots (every one when negative) until released; later ones pass.
  void holdSnapshots(int count = -1) {
    std::lock_guard lock(mu_);
    snapshotsHeld_ = true;
    toHold_ = count;
  }
  void releaseSnapshots() {
    std::lock_guard lock(mu_);
    snapshotsHeld_ = false;
    gateCv_.notify_all();
  }
  // Waits until `n` snapshots are being held.
  void waitHeld(int n) {
    std::unique_lock lock(mu_);
    gateCv_.wait(lock, [&] { return waiting_ >= n; });
  }

  // Set before the tasks run.
  std::optional<std::vector<TurnChat>> session;
  Result<std::vector<TurnChat>> stored = fail("sql: no rows in result set");
  int storedLoads = 0;

 private:
  mutable std::mutex mu_;
  std::condition_variable gateCv_;
  std::vector<Pause> pauses_;   // guarded by mu_
  bool snapshotsHeld_ = false;  // guarded by mu_
  int toHold_ = -1;             // guarded by mu_
  int waiting_ = 0;             // guarded by mu_
};

// The fake clock, except that sleepFor waits (really) until run() is called; after that each
// sleep advances the time at once. A retry worker thus stays put while a test sets the scene,
// and needs no real waiting once time runs. runUntil(t) lets time run only up to t: a sleep
// that would end later is held until time may run further. Stop tokens still end a held sleep.
class HeldClock : public FakeClock {
 public:
  bool sleepFor(Duration d, std::stop_token stop) override {
    {
      std::unique_lock lock(gateMu_);
      const auto mayRun = [&] { return running_ && (!horizon_ || now() + d <= *horizon_); };
      while (!mayRun()) {
        const uint64_t gen = gen_;
        heldGen_ = gen;
        heldCv_.notify_all();
        if (!gateCv_.wait(lock, stop, [&] { return gen_ != gen; })) return false;
      }
    }
    return FakeClock::sleepFor(d, stop);
  }
  void run() { let(std::nullopt); }
  void runUntil(TimePoint horizon) { let(horizon); }
  // Waits until a sleep has been held since the last run() or runUntil() (the sleeping thread
  // had nothing left to do before the time it may not reach).
  void waitHeld() {
    std::unique_lock lock(gateMu_);
    heldCv_.wait(lock, [this] { return heldGen_ == gen_; });
  }

 private:
  void let(std::optional<TimePoint> horizon) {
    std::lock_guard lock(gateMu_);
    running_ = true;
    horizon_ = horizon;
    ++gen_;
    gateCv_.notify_all();
  }

  std::mutex gateMu_;
  std::condition_variable_any gateCv_;
  std::condition_variable heldCv_;
  bool running_ = false;              // guarded by gateMu_
  std::optional<TimePoint> horizon_;  // guarded by gateMu_
  uint64_t gen_ = 0;                  // guarded by gateMu_; bumped by run() and runUntil()
  uint64_t heldGen_ = UINT64_MAX;     // guarded by gateMu_; gen_ when a sleep was last held
};

}  // namespace velmora::testing
