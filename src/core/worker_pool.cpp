#include "core/worker_pool.hpp"

#include <deque>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.hpp"

namespace velmora {

struct WorkerPool::State {
  const size_t maxIdle;
  const std::chrono::milliseconds idleTimeout;

  mutable Mutex mu;
  CondVar wake;  // idle threads wait here
  CondVar left;  // signalled each time a thread leaves its loop
  // Jobs handed to idle threads; never more than idle.
  std::deque<std::function<void()>> handed GUARDED_BY(mu);
  // The handle of every thread whose loop has not returned, by id.
  std::map<std::thread::id, std::thread> alive GUARDED_BY(mu);
  // Handles of threads whose loop has returned, not yet joined.
  std::vector<std::thread> ended GUARDED_BY(mu);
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
    // What remains of the thread after this is its exit (thread-local clean-up, which libraries
    // such as OpenSSL hook): whoever joins the handle knows that has finished too.
    MutexLock lock(self->mu);
    auto mine = self->alive.find(std::this_thread::get_id());
    self->ended.push_back(std::move(mine->second));
    self->alive.erase(mine);
    self->left.notifyAll();
  }
};

namespace {
// Joins the threads it was given when it goes out of scope: declared before a lock, it joins after
// the lock is released, on a normal return and when an exception leaves the scope alike.
struct JoinOnExit {
  std::vector<std::thread> threads;
  ~JoinOnExit() {
    for (auto& t : threads) t.join();
  }
};
}  // namespace

WorkerPool::WorkerPool(size_t maxIdle, std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>(maxIdle, idleTimeout)) {}

WorkerPool::~WorkerPool() {
  JoinOnExit finished;
  MutexLock lock(state_->mu);
  state_->closed = true;
  state_->wake.notifyAll();
  state_->left.waitFor(state_->mu, kExitGrace, [this]() REQUIRES(state_->mu) { return state_->alive.empty(); });
  finished.threads = std::exchange(state_->ended, {});
  for (auto& [id, thread] : state_->alive) thread.detach();
}

void WorkerPool::run(std::function<void()> job) {
  JoinOnExit finished;
  MutexLock lock(state_->mu);
  finished.threads = std::exchange(state_->ended, {});
  // Every job in `handed` has an idle thread of its own waiting for it.
  if (state_->idle > state_->handed.size()) {
    state_->handed.push_back(std::move(job));
    state_->wake.notifyOne();
    return;
  }
  // Started under the lock, so its handle is in `alive` before the thread can look for it.
  std::thread t([state = state_, job = std::move(job)]() mutable { State::loop(state, std::move(job)); });
  const auto id = t.get_id();
  state_->alive.emplace(id, std::move(t));
}

size_t WorkerPool::threads() const {
  MutexLock lock(state_->mu);
  return state_->alive.size();
}

size_t WorkerPool::idle() const {
  MutexLock lock(state_->mu);
  return state_->idle;
}

}  // namespace velmora
