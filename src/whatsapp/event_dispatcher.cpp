/*
 * Runs queued tasks one by one on its own thread. A posted event becomes a task that looks up the
 * handler only when it runs. mu_ guards the queue, the count and the stop flag; stopping first
 * refuses new tasks, then lets the loop empty the queue.
 */
#include "whatsapp/event_dispatcher.hpp"

namespace velmora::wa {

EventDispatcher::EventDispatcher() : thread_([this](std::stop_token stop) { loop(stop); }) {}

EventDispatcher::~EventDispatcher() { stop(); }

void EventDispatcher::setHandler(EventHandler handler) {
  MutexLock lock(handlerMu_);
  handler_ = std::move(handler);
}

void EventDispatcher::post(Event evt) {
  post([this, evt = std::move(evt)] { deliver(evt); });
}

void EventDispatcher::post(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    if (stopped_) return;  // nothing would run it, and waitIdle would wait for it forever
    queue_.push_back(std::move(task));
    ++pending_;
  }
  queued_.notifyAll();
}

// A popped task still counts: with one task posted, the queue is empty while it runs but pending_
// stays 1. A task calling this would wait for itself.
void EventDispatcher::waitIdle() {
  MutexLock lock(mu_);
  idle_.wait(mu_, [this]() REQUIRES(mu_) { return pending_ == 0; });
}

void EventDispatcher::stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void EventDispatcher::deliver(const Event& evt) {
  EventHandler handler;
  {
    MutexLock lock(handlerMu_);
    // The copy is called after handlerMu_ is released, so a handler may itself call setHandler.
    handler = handler_;
  }
  if (handler) handler(evt);
}

void EventDispatcher::loop(std::stop_token stop) {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mu_);
      // A stop request ends the wait, but what is queued still runs.
      queued_.wait(mu_, stop, [this]() REQUIRES(mu_) { return !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    {
      MutexLock lock(mu_);
      --pending_;
    }
    idle_.notifyAll();
  }
}

}  // namespace velmora::wa
