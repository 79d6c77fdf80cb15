// The mutex, lock and condition variable every library uses, annotated for clang's thread-safety
// analysis. A member written `int count_ GUARDED_BY(mu_);` can then only be touched with `mu_`
// held, and a function marked `REQUIRES(mu_)` only called with it held: the clang build with
// -Wthread-safety (scripts/test.sh, variant "clang") turns a forgotten lock into a build error.
// With GCC the annotations compile to nothing and the types behave as std::mutex and friends.
//
//   class Counter {
//    public:
//     void add() { MutexLock lock(mu_); ++n_; cv_.notifyAll(); }
//     void waitPositive() { MutexLock lock(mu_); cv_.wait(mu_, [this]() REQUIRES(mu_) { return n_ > 0; }); }
//    private:
//     Mutex mu_;
//     CondVar cv_;
//     int n_ GUARDED_BY(mu_) = 0;
//   };
//
// A predicate lambda passed to a CondVar wait runs with the mutex held; mark it REQUIRES(mu) so
// the analysis knows that too.
//
// A readers-writer lock is a SharedMutex, held by a ReaderMutexLock (shared) or a WriterMutexLock
// (exclusive); a function that only reads under it is marked REQUIRES_SHARED(mu).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#if defined(__clang__)
#define VELMORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMORA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELMORA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELMORA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELMORA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELMORA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VELMORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELMORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELMORA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELMORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELMORA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELMORA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELMORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VELMORA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELMORA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velmora {

// A plain non-recursive mutex. Declare it `mutable` when const members lock it.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope. unlock() and lock() let a scope leave the mutex for a while (to
// call out without holding it); the destructor releases it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A reader-writer mutex: many readers (ReaderMutexLock) or one writer (MutexLock). A member
// GUARDED_BY a SharedMutex may be read under either lock and written only under the writer's.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared (as a reader) for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a Mutex. Every wait is entered and left with the mutex held; the
// ones with a predicate return its value at the end (false: the time ran out or stop was asked).
class CondVar {
 public:
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

  void wait(Mutex& mu) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS { cv_.wait(mu); }

  template <typename Pred>
  void wait(Mutex& mu, Pred ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(mu, std::move(ready));
  }

  // Wakes at the deadline at the latest; std::cv_status::timeout when it was reached.
  template <typename ClockT, typename Dur>
  std::cv_status waitUntil(Mutex& mu, const std::chrono::time_point<ClockT, Dur>& deadline)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(mu, deadline);
  }

  template <typename ClockT, typename Dur, typename Pred>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<ClockT, Dur>& deadline, Pred ready)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(mu, deadline, std::move(ready));
  }

  template <typename Rep, typename Period, typename Pred>
  bool waitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& limit, Pred ready)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(mu, limit, std::move(ready));
  }

  // The waits below also end when `stop` is requested.
  template <typename Pred>
  bool wait(Mutex& mu, std::stop_token stop, Pred ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait(mu, std::move(stop), std::move(ready));
  }

  template <typename ClockT, typename Dur, typename Pred>
  bool waitUntil(Mutex& mu, std::stop_token stop,
                 const std::chrono::time_point<ClockT, Dur>& deadline, Pred ready)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(mu, std::move(stop), deadline, std::move(ready));
  }

  template <typename Rep, typename Period, typename Pred>
  bool waitFor(Mutex& mu, std::stop_token stop, const std::chrono::duration<Rep, Period>& limit,
               Pred ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(mu, std::move(stop), limit, std::move(ready));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace velmora
