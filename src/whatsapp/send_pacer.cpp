#include "whatsapp/send_pacer.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <unordered_set>

namespace velmora::wa {

namespace {

// The map of last sends per chat is swept when it grows past this; an entry older than the
// chat gap constrains nothing and goes.
constexpr size_t kChatSweepAt = 1024;

Duration gapOf(double ratePerSecond) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / ratePerSecond));
}

}  // namespace

SendPacer::Random SendPacer::seededRandom(uint64_t seed) {
  return [gen = std::mt19937_64(seed), dist = std::uniform_real_distribution<double>(0.0, 1.0)]() mutable {
    return dist(gen);
  };
}

SendPacer::SendPacer(const SendPacingSettings& settings, Clock& clock, std::stop_token stop, Random random)
    : settings_(settings),
      baseGap_(gapOf(settings.RatePerSecond)),
      clock_(clock),
      stop_(std::move(stop)),
      random_(std::move(random)) {}

TimePoint SendPacer::acquire(const std::string& chat, WorkLane lane) {
  MutexLock lock(mu_);
  Waiter own{chat, lane, clock_.now()};
  followClockSetBack(own.enqueued);
  queue_.push_back(&own);
  stats_.peakQueueDepth = std::max<uint64_t>(stats_.peakQueueDepth, queue_.size());
  // The leading waiter may be sleeping towards a later turn (every queued send was waiting for
  // its chat): a send that may go sooner wakes it so it is not held up by them.
  if (wake_ && firstOfChat(own) && readyAt(chat, own.enqueued) < wakeAt_) wake_->request_stop();
  while (!own.granted) {
    if (leading_) {
      turn_.wait(mu_);
      continue;
    }
    leading_ = true;
    lead(own);
    leading_ = false;
    turn_.notifyAll();  // another waiter takes over
  }
  return own.grantedAt;
}

void SendPacer::lead(const Waiter& own) {
  while (!own.granted) {
    const TimePoint now = clock_.now();
    followClockSetBack(now);
    if (stop_.stop_requested()) {
      // Shutdown: everything waiting goes now, in the order it came.
      while (!queue_.empty()) grant(queue_.front(), now);
      return;
    }
    Pick next = pick(now);
    if (next.at <= now) {
      grant(next.waiter, now);
      continue;
    }
    // Sleep towards that turn; shutdown or an earlier newcomer cuts the sleep short.
    std::stop_source wake;
    std::stop_callback onStop(stop_, [&wake] { wake.request_stop(); });
    wake_ = &wake;
    wakeAt_ = next.at;
    mu_.unlock();
    clock_.sleepFor(next.at - now, wake.get_token());
    mu_.lock();
    wake_ = nullptr;
  }
}

SendPacer::Pick SendPacer::pick(TimePoint now) const {
  Pick soonest;
  // The oldest send of each lane free to go now (WorkLane::Regular first).
  std::array<Waiter*, 2> free{};
  auto slotOf = [&free](WorkLane lane) -> Waiter*& { return free[lane == WorkLane::Newcomer ? 1 : 0]; };
  std::unordered_set<std::string_view> chatsSeen;
  for (Waiter* w : queue_) {
    if (!chatsSeen.insert(w->chat).second) continue;  // behind an earlier send to the same chat
    TimePoint at = readyAt(w->chat, now);
    if (at <= now) {
      if (!slotOf(w->lane)) slotOf(w->lane) = w;
      if (free[0] && free[1]) break;
      continue;
    }
    if (!soonest.waiter || at < soonest.at) soonest = Pick{w, at};
  }
  if (free[0] && free[1]) {
    const WorkLane next = lastLane_ == WorkLane::Regular ? WorkLane::Newcomer : WorkLane::Regular;
    return Pick{slotOf(next), now};
  }
  if (free[0] || free[1]) return Pick{free[0] ? free[0] : free[1], now};
  return soonest;
}

TimePoint SendPacer::readyAt(const std::string& chat, TimePoint now) const {
  TimePoint at = now;
  if (lastSend_) at = std::max(at, *lastSend_ + nextGap_);
  if (auto it = lastChatSend_.find(chat); it != lastChatSend_.end()) at = std::max(at, it->second + settings_.ChatGap);
  return at;
}

void SendPacer::followClockSetBack(TimePoint now) {
  // A wall clock set back must not hold sends for as long as it went back: sends recorded
  // "in the future" count as sent now, so a wait is never longer than its gap. The last send
  // is the latest of all, so it alone tells whether anything needs moving.
  if (!lastSend_ || *lastSend_ <= now) return;
  lastSend_ = now;
  for (auto& [chat, at] : lastChatSend_) at = std::min(at, now);
}

bool SendPacer::firstOfChat(const Waiter& w) const {
  for (const Waiter* q : queue_) {
    if (q == &w) return true;
    if (q->chat == w.chat) return false;
  }
  return false;
}

void SendPacer::grant(Waiter* w, TimePoint now) {
  queue_.erase(std::find(queue_.begin(), queue_.end(), w));
  w->granted = true;
  w->grantedAt = now;
  lastSend_ = now;
  lastLane_ = w->lane;
  nextGap_ = drawGap();
  if (lastChatSend_.size() >= kChatSweepAt)
    std::erase_if(lastChatSend_, [&](const auto& e) { return e.second + settings_.ChatGap <= now; });
  lastChatSend_[w->chat] = now;
  Duration waited = now - w->enqueued;
  stats_.sent++;
  if (waited > Duration::zero()) stats_.delayed++;
  stats_.longestWait = std::max(stats_.longestWait, waited);
  turn_.notifyAll();
}

Duration SendPacer::drawGap() {
  double u = random_ ? std::clamp(random_(), 0.0, 1.0) : 0.0;
  return baseGap_ + std::chrono::duration_cast<Duration>(baseGap_ * (settings_.Jitter * u));
}

SendPacerStats SendPacer::stats() const {
  MutexLock lock(mu_);
  SendPacerStats s = stats_;
  s.queueDepth = queue_.size();
  if (!queue_.empty()) s.currentWait = std::max(Duration::zero(), clock_.now() - queue_.front()->enqueued);
  return s;
}

}  // namespace velmora::wa
