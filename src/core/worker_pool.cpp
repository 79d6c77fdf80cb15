#include "core/worker_pool.hpp"

#include <deque>
#include <thread>

#include "core/mutex.hpp"

namespace velmora {

struct WorkerPool::State {
  const size_t maxIdle;
  const std::chrono::milliseconds idleTimeout;

  mutable Mutex mu;
  CondVar wake;  // idle threads wait here
  // Jobs handed to idle threads; never more than idle.
  std::deque<std::function<void()>> handed GUARDED_BY(mu);
  size_t threads GUARDED_BY(mu) = 0;
  size_t idle GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;

  State(size_t max, std::chrono::milliseconds timeout) : maxIdle(max), idleTimeout(timeout) {}

  // The life of one thread: its first job, then whatever is handed to it while it waits idle.
  static void loop(const std::shared_ptr<State>& self, std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;  // the job's captures are released before the thread idles
      MutexLock lock(self->mu);
      if (self->closed || self->idle >= self->maxIdle) break;
      ++self->idle;
      bool got = self->wake.waitFor(self->mu, self->idleTimeout, [&]() REQUIRES(self->mu) {
        return !self->handed.empty() || self->closed;
      });
      --self->idle;
      if (!got || self->handed.empty()) break;
      job = std::move(self->handed.front());
      self->handed.pop_front();
    }
    MutexLock lock(self->mu);
    --self->threads;
  }
};

WorkerPool::WorkerPool(size_t maxIdle, std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>(maxIdle, idleTimeout)) {}

WorkerPool::~WorkerPool() {
  MutexLock lock(state_->mu);
  state_->closed = true;
  state_->wake.notifyAll();
}

void WorkerPool::run(std::function<void()> job) {
  {
    MutexLock lock(state_->mu);
    // Every job in `handed` has an idle thread of its own waiting for it.
    if (state_->idle > state_->handed.size()) {
      state_->handed.push_back(std::move(job));
      state_->wake.notifyOne();
      return;
    }
    ++state_->threads;
  }
  try {
    std::thread([state = state_, job = std::move(job)]() mutable { State::loop(state, std::move(job)); }).detach();
  } catch (...) {
    MutexLock lock(state_->mu);
    --state_->threads;
    throw;
  }
}

size_t WorkerPool::threads() const {
  MutexLock lock(state_->mu);
  return state_->threads;
}

size_t WorkerPool::idle() const {
  MutexLock lock(state_->mu);
  return state_->idle;
}

}  // namespace velmora
