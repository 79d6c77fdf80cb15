#include "core/worker_pool.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.hpp"

namespace velmora {

namespace {

thread_local WorkLane tlLane = WorkLane::Regular;

size_t indexOf(WorkLane lane) { return lane == WorkLane::Newcomer ? 1 : 0; }

// Joins the threads it was given when it goes out of scope: declared before a lock, it joins after
// the lock is released, on a normal return and when an exception leaves the scope alike.
struct JoinOnExit {
  std::vector<std::thread> threads;
  ~JoinOnExit() {
    for (auto& t : threads) t.join();
  }
};

}  // namespace

WorkLane currentWorkLane() { return tlLane; }

WorkLaneScope::WorkLaneScope(WorkLane lane) : previous_(tlLane) { tlLane = lane; }
WorkLaneScope::~WorkLaneScope() { tlLane = previous_; }

struct WorkerPool::State {
  struct Job {
    std::function<void()> fn;
    WorkLane lane = WorkLane::Regular;
  };

  const WorkerPoolOptions options;

  mutable Mutex mu;
  CondVar wake;  // idle threads wait here
  CondVar left;  // signalled each time a thread leaves its loop
  // Jobs handed to idle threads: each has an idle thread of its own on its way (never more
  // than idle), so it starts at once; the pool's destruction does not drop them.
  std::deque<Job> handed GUARDED_BY(mu);
  // Jobs waiting for a busy thread to free up, by lane (WorkLane::Regular first), oldest first.
  // Only while no thread is idle.
  std::array<std::deque<std::function<void()>>, 2> waiting GUARDED_BY(mu);
  // The lane the last waiting job was taken from; when both lanes wait, the other one goes next.
  // Newcomer at first, so a regular job goes first when the two first meet.
  WorkLane lastTaken GUARDED_BY(mu) = WorkLane::Newcomer;
  // The handle of every thread whose loop has not returned, by id.
  std::map<std::thread::id, std::thread> alive GUARDED_BY(mu);
  // Handles of threads whose loop has returned, not yet joined.
  std::vector<std::thread> ended GUARDED_BY(mu);
  size_t idle GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  size_t peakThreads GUARDED_BY(mu) = 0;
  size_t peakQueued GUARDED_BY(mu) = 0;
  uint64_t ranOnCaller GUARDED_BY(mu) = 0;

  explicit State(const WorkerPoolOptions& o) : options(o) {}

  size_t queuedLocked() const REQUIRES(mu) { return waiting[0].size() + waiting[1].size(); }

  // The next job for a free thread: a handed one, else a waiting one by the lane rule (none once
  // the pool is closed); false when there is none.
  bool takeLocked(Job& job) REQUIRES(mu) {
    if (!handed.empty()) {
      job = std::move(handed.front());
      handed.pop_front();
      return true;
    }
    const bool regular = !waiting[0].empty(), newcomer = !waiting[1].empty();
    if (closed || (!regular && !newcomer)) return false;
    if (regular && newcomer)
      job.lane = lastTaken == WorkLane::Regular ? WorkLane::Newcomer : WorkLane::Regular;
    else
      job.lane = regular ? WorkLane::Regular : WorkLane::Newcomer;
    auto& from = waiting[indexOf(job.lane)];
    job.fn = std::move(from.front());
    from.pop_front();
    lastTaken = job.lane;
    return true;
  }

  // The life of one thread: its first job, then jobs one after another, idling in between for at
  // most the idle time-out. The decision to end and the removal from `alive` happen under one
  // hold of the lock, so run() never counts on a thread that is already leaving.
  static void loop(const std::shared_ptr<State>& self, Job job) {
    MutexLock lock(self->mu);
    for (;;) {
      lock.unlock();
      {
        WorkLaneScope scope(job.lane);
        job.fn();
      }
      job.fn = nullptr;  // the job's captures are released before the thread takes another or idles
      lock.lock();
      if (self->takeLocked(job)) continue;
      if (self->closed || self->idle >= self->options.maxIdle) break;
      ++self->idle;
      self->wake.waitFor(self->mu, self->options.idleTimeout, [&]() REQUIRES(self->mu) {
        return !self->handed.empty() || self->queuedLocked() > 0 || self->closed;
      });
      --self->idle;
      if (!self->takeLocked(job)) break;
    }
    // What remains of the thread after this is its exit (thread-local clean-up, which libraries
    // such as OpenSSL hook): whoever joins the handle knows that has finished too.
    auto mine = self->alive.find(std::this_thread::get_id());
    self->ended.push_back(std::move(mine->second));
    self->alive.erase(mine);
    self->left.notifyAll();
  }
};

WorkerPool::WorkerPool(WorkerPoolOptions options) : state_(std::make_shared<State>(options)) {}

WorkerPool::~WorkerPool() {
  // Declared before the lock: the dropped jobs' captures are released, and the ended threads
  // joined, after it is released.
  std::array<std::deque<std::function<void()>>, 2> dropped;
  JoinOnExit finished;
  MutexLock lock(state_->mu);
  state_->closed = true;
  dropped.swap(state_->waiting);
  state_->wake.notifyAll();
  state_->left.waitFor(state_->mu, kExitGrace, [this]() REQUIRES(state_->mu) { return state_->alive.empty(); });
  finished.threads = std::exchange(state_->ended, {});
  for (auto& [id, thread] : state_->alive) thread.detach();
}

WorkerPool::Placement WorkerPool::run(std::function<void()> job, WorkLane lane) {
  {
    JoinOnExit finished;
    State& s = *state_;
    MutexLock lock(s.mu);
    finished.threads = std::exchange(s.ended, {});
    if (!s.closed) {
      if (s.idle > s.handed.size()) {
        s.handed.push_back(State::Job{std::move(job), lane});
        s.wake.notifyOne();
        return Placement::Thread;
      }
      const size_t queued = s.queuedLocked();
      if (s.options.maxThreads == 0 || s.alive.size() < s.options.maxThreads) {
        try {
          // Started under the lock, so its handle is in `alive` before the thread can look for it.
          std::thread t([state = state_, first = State::Job{job, lane}]() mutable {
            State::loop(state, std::move(first));
          });
          const auto id = t.get_id();
          s.alive.emplace(id, std::move(t));
          s.peakThreads = std::max(s.peakThreads, s.alive.size());
          return Placement::Thread;
        } catch (const std::system_error&) {
          // No thread could be started: a running thread takes the job later, if there is one.
        }
      }
      if (queued < s.options.maxQueued && !s.alive.empty()) {
        s.waiting[indexOf(lane)].push_back(std::move(job));
        s.peakQueued = std::max(s.peakQueued, queued + 1);
        return Placement::Queued;
      }
    }
    ++s.ranOnCaller;
  }
  WorkLaneScope scope(lane);
  job();
  return Placement::Caller;
}

WorkerPoolStats WorkerPool::stats() const {
  MutexLock lock(state_->mu);
  WorkerPoolStats st;
  st.threads = state_->alive.size();
  st.idle = state_->idle;
  st.queued = state_->queuedLocked();
  st.queuedNewcomers = state_->waiting[indexOf(WorkLane::Newcomer)].size();
  st.peakThreads = state_->peakThreads;
  st.peakQueued = state_->peakQueued;
  st.ranOnCaller = state_->ranOnCaller;
  return st;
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
