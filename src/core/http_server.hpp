// Set-up shared by the process's HTTP servers (admin API, monitoring page) on cpp-httplib.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "core/mutex.hpp"

namespace velmora {

// Sends requests of every method and path to one handler; the handler checks methods itself.
inline void routeEveryRequestTo(httplib::Server& srv, const httplib::Server::Handler& handler) {
  srv.Get(".*", handler);
  srv.Post(".*", handler);
  srv.Put(".*", handler);
  srv.Patch(".*", handler);
  srv.Delete(".*", handler);
  srv.Options(".*", handler);
}

// SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
// process share the port silently instead of reporting it as taken.
inline void useExclusivePort(httplib::Server& srv) {
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&yes), sizeof yes);
  });
}

struct BindOutcome {
  int port = 0;     // the bound port (the chosen one for "0"); 0 when not bound
  std::string why;  // why binding failed, in the listener's wording; empty when bound
};

// Binds host:portText (a decimal port; "0" picks a free one). The port text is used verbatim
// in the messages.
inline BindOutcome bindServer(httplib::Server& srv, const std::string& host, const std::string& portText) {
  const std::string address = fmt::format("{}:{}", host, portText);
  char* end = nullptr;
  errno = 0;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535)
    return {0, fmt::format("listen tcp: address {}: invalid port", address)};
  errno = 0;
  int bound = 0;
  if (port == 0)
    bound = srv.bind_to_any_port(host);
  else if (srv.bind_to_port(host, static_cast<int>(port)))
    bound = static_cast<int>(port);
  if (bound > 0) return {bound, {}};
  return {0, fmt::format("listen tcp {}: bind: {}", address, std::strerror(errno ? errno : EADDRINUSE))};
}

// A server serving on a thread of its own. The thread shares the object with its owner (hold it
// in a shared_ptr): when a stop gives up waiting, the thread keeps the server alive until it ends.
class ServedServer : public std::enable_shared_from_this<ServedServer> {
 public:
  ~ServedServer() {
    if (thread_.joinable()) thread_.detach();  // only reached from the serving thread itself
  }

  httplib::Server& server() { return server_; }
  // The bound port; 0 before serve() and when binding failed.
  int port() const { return port_.load(); }

  // Binds host:portText (bindServer) and serves on a new thread; when binding fails nothing
  // serves and the outcome says why.
  BindOutcome serve(const std::string& host, const std::string& portText) {
    BindOutcome bind = bindServer(server_, host, portText);
    port_ = bind.port;
    if (bind.port == 0) {
      MutexLock lock(mu_);
      done_ = true;
      return bind;
    }
    thread_ = std::thread([self = shared_from_this()] {
      (void)self->server_.listen_after_bind();  // an ended listen after stop() is the normal end
      MutexLock lock(self->mu_);
      self->done_ = true;
      self->finished_.notifyAll();
    });
    return bind;
  }

  // Stops the server and waits for its thread to finish serving, until the deadline; true when
  // it finished. The stop is repeated while waiting: a stop that arrives before the serving
  // thread has begun to listen is otherwise lost. A thread that finished is joined; one still
  // serving (its requests outlived the deadline) is let go, and keeps the server alive until it
  // ends by itself.
  bool stopBy(std::chrono::steady_clock::time_point deadline) {
    const bool finished = waitStopped(deadline);
    if (thread_.joinable()) {
      if (finished) thread_.join();
      else thread_.detach();
    }
    return finished;
  }
  // Whether the serving thread is still owned (serving, or finished and not yet joined).
  bool owned() const { return thread_.joinable(); }

 private:
  bool waitStopped(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mu_);
    while (!done_) {
      lock.unlock();
      server_.stop();
      lock.lock();
      auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      if (finished_.waitUntil(mu_, std::min(next, deadline), [this]() REQUIRES(mu_) { return done_; }))
        break;
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return done_;
  }

  httplib::Server server_;
  std::thread thread_;
  std::atomic<int> port_{0};
  Mutex mu_;
  CondVar finished_;
  bool done_ GUARDED_BY(mu_) = false;
};

}  // namespace velmora
