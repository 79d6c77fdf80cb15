#include "core/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora {

struct WorkerPool::State {
  const size_t maxIdle;
  const std::chrono::milliseconds idleTimeout;

  mutable std::mutex mu;
  std::condition_variable wake;              // idle threads wait here
  std::deque<std::function<void()>> handed;  // jobs handed to idle threads; never more than idle
  size_t threads = 0;
  size_t idle = 0;
  bool closed = false;

  State(size_t max, std::chrono::milliseconds timeout) : maxIdle(max), idleTimeout(timeout) {}

  // The life of one thread: its first job, then whatever is handed to it while it waits idle.
  static void loop(const std::shared_ptr<State>& self, std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;  // the job's captures are released before the thread idles
      std::unique_lock lock(self->mu);
      if (self->closed || self->idle >= self->maxIdle) break;
      ++self->idle;
      bool got = self->wake.wait_for(lock, self->idleTimeout,
                                     [&] { return !self->handed.empty() || self->closed; });
      --self->idle;
      if (!got || self->handed.empty()) break;
      job = std::move(self->handed.front());
      self->handed.pop_front();
    }
    std::lock_guard lock(self->mu);
    --self->threads;
  }
};

WorkerPool::WorkerPool(size_t maxIdle, std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>(maxIdle, idleTimeout)) {}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->wake.notify_all();
}

void WorkerPool::run(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    // Every job in `handed` has an idle thread of its own waiting for it.
    if (state_->idle > state_->handed.size()) {
      state_->handed.push_back(std::move(job));
      state_->wake.notify_one();
      return;
    }
    ++state_->threads;
  }
  try {
    std::thread([state = state_, job = std::move(job)]() mutable { State::loop(state, std::move(job)); }).detach();
  } catch (...) {
    std::lock_guard lock(state_->mu);
    --state_->threads;
    throw;
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

size_t WorkerPool::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

}  // namespace velmora
