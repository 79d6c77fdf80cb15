#include "core/serial_lanes.hpp"

namespace velmora {

std::function<void()> SerialLanes::post(const std::string& key, std::function<void()> job) {
  MutexLock lock(mu_);
  auto [it, idle] = lanes_.try_emplace(key);
  if (!idle) {
    it->second.push_back(std::move(job));
    return {};
  }
  return [this, key, job = std::move(job)]() mutable { drain(key, std::move(job)); };
}

void SerialLanes::drain(const std::string& key, std::function<void()> job) {
  while (job) {
    // The lane is freed even when a job throws, so the key is never stuck.
    try {
      job();
    } catch (...) {
      MutexLock lock(mu_);
      lanes_.erase(key);
      throw;
    }
    MutexLock lock(mu_);
    auto it = lanes_.find(key);
    if (it == lanes_.end() || it->second.empty()) {
      lanes_.erase(key);
      return;
    }
    job = std::move(it->second.front());
    it->second.pop_front();
  }
}

}  // namespace velmora
