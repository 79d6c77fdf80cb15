// The parts of the linked-device client's state that stand alone, each with its own lock:
// the requests waiting for the sidecar's answer, the inbound messages already handed on, and
// the media kept from upload() until the send that names it. BridgeClient keeps the connection
// policy and the sidecar's supervision; these keep their own invariants.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/mutex.hpp"
#include "core/result.hpp"
#include "whatsapp/message.hpp"

namespace velmora::wa {

// Requests sent to the sidecar, by request id, until answered, failed or given up. Each request
// belongs to one sidecar (its generation): an answer from another one, or a late answer to a
// request given up, is ignored.
class PendingCalls {
 public:
  struct Answer {
    bool ok = false;
    nlohmann::json reply;  // the whole answer line
    std::string error;     // when !ok
  };

  // Registers a request to the sidecar of generation `gen`; returns its id.
  int64_t open(uint64_t gen);
  // Forgets a request that could not be sent.
  void drop(int64_t id);
  // Waits up to `timeout` for the answer and forgets the request; nullopt when none came.
  std::optional<Answer> wait(int64_t id, std::chrono::milliseconds timeout);

  // The sidecar of generation `gen` answered request `id`.
  void answer(int64_t id, uint64_t gen, Answer answer);
  // Fails every unanswered request of generation `gen` (its sidecar is gone).
  void failGeneration(uint64_t gen, const std::string& error);

 private:
  struct Waiter {
    uint64_t gen = 0;
    bool done = false;
    Answer answer;
  };

  Mutex mu_;
  CondVar answered_;
  int64_t nextID_ GUARDED_BY(mu_) = 1;
  std::map<int64_t, Waiter> waiting_ GUARDED_BY(mu_);
};

// The keys of the latest inbound messages, so a message the server delivers again is handed on
// once. Bounded: the oldest keys are forgotten first.
class InboundDedup {
 public:
  explicit InboundDedup(size_t limit) : limit_(limit) {}

  // True the first time `key` is seen (it is then remembered).
  bool firstDelivery(const std::string& key);

 private:
  const size_t limit_;
  Mutex mu_;
  std::unordered_set<std::string> seen_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);  // oldest first
};

// Media bytes from upload() kept under a handle until the send that names them (the sidecar
// uploads while sending). Uploads never sent are dropped oldest first once they hold more than
// `maxBytes` (the newest is always kept).
class UploadStash {
 public:
  explicit UploadStash(uint64_t maxBytes) : maxBytes_(maxBytes) {}

  // Keeps the bytes; returns their handle ("wa-bridge-upload:N").
  std::string keep(std::string data, MediaType type);
  // Hands the bytes of `handle` over (and forgets them); an error when unknown, dropped or of
  // another media type.
  Result<std::string> take(const std::string& handle, MediaType type);

 private:
  struct Upload {
    std::string data;
    MediaType type;
  };

  const uint64_t maxBytes_;
  Mutex mu_;
  std::map<std::string, Upload> uploads_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);  // oldest first
  uint64_t bytes_ GUARDED_BY(mu_) = 0;
  uint64_t next_ GUARDED_BY(mu_) = 1;
};

}  // namespace velmora::wa
