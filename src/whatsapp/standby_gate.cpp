#include "whatsapp/standby_gate.hpp"

#include <utility>

namespace velmora::wa {

StandbyGate::StandbyGate(std::unique_ptr<NumberLock> lock, Logger& log, Admit admit)
    : lock_(std::move(lock)), log_(log), admit_(std::move(admit)) {}

StandbyGate::~StandbyGate() { stop(); }

void StandbyGate::loggedIn(const std::string& number) {
  const NumberLock::Outcome outcome = lock_->claim(number);  // the server is asked outside the gate
  MutexLock gate(mu_);
  settle(outcome);
}

void StandbyGate::pass(const MessageEvent& msg) {
  MutexLock gate(mu_);
  if (!standby_.load()) {
    admit_(msg);
    return;
  }
  if (held_.size() >= kHeldLimit) {
    log_.line("[WARN] Pesan {} dilupakan: {} pesan sudah ditahan selama proses ini menunggu kunci nomor.",
              held_.front().msg.Info.ID, held_.size());
    held_.pop_front();
  }
  held_.push_back(Held{nextSeq_++, msg});
}

bool StandbyGate::answering() const { return !standby_.load(); }

void StandbyGate::poll() {
  const NumberLock::Outcome outcome = lock_->poll();
  MutexLock gate(mu_);
  settle(outcome);
}

void StandbyGate::settle(const NumberLock::Outcome& outcome) {
  // The holder was alive at the confirmation before this one, so it has what arrived before
  // that; what came since may have reached it only after its end (the server frees a lock a
  // moment after its session ends), so it waits for one more confirmation.
  if (outcome.heldElsewhere) {
    while (!held_.empty() && held_.front().seq < confirmedBefore_) held_.pop_front();
    confirmedBefore_ = nextSeq_;
  }
  const bool wasStandby = standby_.load();
  standby_.store(outcome.state == NumberLock::State::Standby);
  if (!wasStandby || outcome.state != NumberLock::State::Holder) return;
  if (!held_.empty())
    log_.line("[INFO] {} pesan yang tiba sejak pemegang kunci terakhir terlihat kini ditangani.", held_.size());
  std::deque<Held> taken;
  taken.swap(held_);
  for (const Held& h : taken) admit_(h.msg);
}

void StandbyGate::startPolling(Lifecycle& lifecycle, Duration interval) {
  poller_.start(lifecycle, interval, [this] { poll(); });
}

void StandbyGate::stop() { poller_.stop(); }

size_t StandbyGate::heldCount() const {
  MutexLock gate(mu_);
  return held_.size();
}

}  // namespace velmora::wa
