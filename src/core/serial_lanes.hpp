// Work kept in order per key: jobs posted under one key run one after another, in the order
// they were posted; jobs of different keys run independently. post() is cheap and does not run
// anything itself: it returns the job to start on a thread when the key was idle, and queues the
// job otherwise (the thread running the key's lane runs it next).
//
// Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/mutex.hpp"

namespace velmora {

class SerialLanes {
 public:
  // Queues `job` behind the key's earlier jobs. When none is running, returns the work that
  // runs `job` and then every job queued behind it while it ran; empty otherwise.
  std::function<void()> post(const std::string& key, std::function<void()> job);

 private:
  void drain(const std::string& key, std::function<void()> job);

  Mutex mu_;
  // A key is present while its lane runs; the deque holds what waits behind the running job.
  std::unordered_map<std::string, std::deque<std::function<void()>>> lanes_ GUARDED_BY(mu_);
};

}  // namespace velmora
