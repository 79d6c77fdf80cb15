#include "whatsapp/newcomers.hpp"

#include <algorithm>

namespace velmora::wa {

namespace {
// A full memory is searched for silent senders at most this often: every new sender of a flood
// that finds it full would otherwise scan it all.
constexpr Duration kSweepEvery = std::chrono::minutes(1);
}  // namespace

Newcomers::Newcomers(Duration window, size_t capacity) : window_(window), capacity_(std::max<size_t>(1, capacity)) {}

bool Newcomers::note(const std::string& sender, TimePoint now) {
  if (window_ <= Duration::zero()) return false;
  MutexLock lock(mu_);
  if (auto it = seen_.find(sender); it != seen_.end()) {
    it->second.latest = std::max(it->second.latest, now);
    return now - it->second.first < window_;
  }
  if (seen_.size() >= capacity_ && now >= nextSweep_) {
    nextSweep_ = now + kSweepEvery;
    std::erase_if(seen_, [&](const auto& e) { return now - e.second.latest >= kForgetAfter; });
  }
  if (seen_.size() < capacity_) seen_.emplace(sender, Seen{now, now});
  return true;
}

bool Newcomers::remember(const std::string& sender, TimePoint first, TimePoint latest) {
  MutexLock lock(mu_);
  if (seen_.size() >= capacity_) return false;
  return seen_.emplace(sender, Seen{first, std::max(first, latest)}).second;
}

size_t Newcomers::remembered() const {
  MutexLock lock(mu_);
  return seen_.size();
}

}  // namespace velmora::wa
