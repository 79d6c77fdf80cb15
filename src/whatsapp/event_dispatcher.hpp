// The thread on which a WhatsApp backend hands its events to the application, in the order they
// happened, as a real client library does: the backend's own threads (HTTP handlers, the
// sidecar reader) only queue, and the handler never runs under a backend's lock.
//
//   EventDispatcher events;
//   events.setHandler(handler);
//   events.post(ConnectedEvent{});            // handler(ConnectedEvent) on the dispatch thread
//   events.post([this] { forgetLogin(); });   // any work that must follow what was queued
//   events.waitIdle();                         // both ran
#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "core/mutex.hpp"
#include "whatsapp/client.hpp"

namespace velmora::wa {

class EventDispatcher {
 public:
  // Starts the dispatch thread.
  EventDispatcher();
  // stop().
  ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // The handler events go to; read when each event is dispatched, so events still queued after
  // setHandler(nullptr) reach no one.
  void setHandler(EventHandler handler);

  // Queues the event for the handler. Tasks run one at a time in the order they were posted,
  // whichever thread posted them.
  void post(Event evt);
  // Queues work of the backend's own (run on the dispatch thread, after everything posted
  // before it). Ignored after stop().
  void post(std::function<void()> task);

  // Returns once every task posted before the call has run (also those posted meanwhile).
  void waitIdle();

  // Runs what is still queued, then ends the thread. Idempotent; not from a task itself.
  void stop();

 private:
  void loop(std::stop_token stop);
  void deliver(const Event& evt);

  Mutex handlerMu_;
  EventHandler handler_ GUARDED_BY(handlerMu_);

  Mutex mu_;
  CondVar queued_;  // a task was queued, or stop was asked
  CondVar idle_;    // the queue ran empty
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  int pending_ GUARDED_BY(mu_) = 0;  // tasks queued or running
  bool stopped_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace velmora::wa
