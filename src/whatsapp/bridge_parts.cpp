/*
 * Holds three small lock-protected stores: requests matched to their answers, recently seen
 * message keys, and uploaded bytes waiting for a send. A request is opened, then answered or
 * failed from another thread while its caller waits on a shared condition variable. The other two
 * pair a lookup container with a queue in arrival order, which must change together so that the
 * oldest entry can be evicted.
 */
#include "whatsapp/bridge_parts.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::wa {

// --- PendingCalls ---------------------------------------------------------------------------

int64_t PendingCalls::open(uint64_t gen) {
  MutexLock lock(mu_);
  const int64_t id = nextID_++;
  waiting_[id].gen = gen;
  return id;
}

void PendingCalls::drop(int64_t id) {
  MutexLock lock(mu_);
  waiting_.erase(id);
}

std::optional<PendingCalls::Answer> PendingCalls::wait(int64_t id, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  // All waiters share one condition variable, so each checks its own entry on waking. An answer
  // that came before this call ends the wait at once.
  const bool done = answered_.waitFor(mu_, timeout, [&]() REQUIRES(mu_) {
    auto it = waiting_.find(id);
    return it == waiting_.end() || it->second.done;
  });
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return std::nullopt;  // never opened, or dropped
  std::optional<Answer> out;
  if (done) out = std::move(it->second.answer);
  // Erasing after a time-out too is what makes answer() ignore a late reply.
  waiting_.erase(it);
  return out;
}

void PendingCalls::answer(int64_t id, uint64_t gen, Answer answer) {
  {
    MutexLock lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end() || it->second.gen != gen) return;  // late answer to a request given up
    it->second.done = true;
    it->second.answer = std::move(answer);
  }
  answered_.notifyAll();
}

void PendingCalls::failGeneration(uint64_t gen, const std::string& error) {
  {
    MutexLock lock(mu_);
    for (auto& [id, w] : waiting_) {
      // A request already answered keeps its real answer even if its caller has not collected it
      // yet.
      if (w.gen != gen || w.done) continue;
      w.done = true;
      w.answer = Answer{false, {}, error};
    }
  }
  answered_.notifyAll();
}

// --- InboundDedup ---------------------------------------------------------------------------

bool InboundDedup::firstDelivery(const std::string& key) {
  MutexLock lock(mu_);
  if (!seen_.insert(key).second) return false;
  order_.push_back(key);
  // With a limit of 2, keys a, b, c push out a, which would then count as new again. A repeated
  // key does not move up in the queue.
  while (order_.size() > limit_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

// --- UploadStash ----------------------------------------------------------------------------

std::string UploadStash::keep(std::string data, MediaType type) {
  MutexLock lock(mu_);
  std::string handle = fmt::format("wa-bridge-upload:{}", next_++);
  bytes_ += data.size();
  uploads_[handle] = Upload{std::move(data), type};
  order_.push_back(handle);
  // With a limit of 100, uploads of 60, 30 and 40 bytes make 130; dropping the first leaves 70.
  while (bytes_ > maxBytes_ && order_.size() > 1) {
    auto it = uploads_.find(order_.front());
    if (it != uploads_.end()) {
      bytes_ -= it->second.data.size();
      uploads_.erase(it);
    }
    order_.pop_front();
  }
  return handle;
}

Result<std::string> UploadStash::take(const std::string& handle, MediaType type) {
  MutexLock lock(mu_);
  auto it = uploads_.find(handle);
  // A wrong type leaves the upload in place for a later take().
  if (it == uploads_.end() || it->second.type != type) return fail("media belum diunggah (atau sudah kedaluwarsa)");
  std::string data = std::move(it->second.data);
  bytes_ -= data.size();
  uploads_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), handle), order_.end());
  return data;
}

}  // namespace velmora::wa
