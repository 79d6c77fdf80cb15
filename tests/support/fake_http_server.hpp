// An in-process HTTP server on a loopback port chosen by the OS, for fake panels, gateways and
// webhook receivers. Register handlers on server() before start(); requests are recorded.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

struct RecordedRequest {
  std::string method;
  std::string path;         // without the query
  std::string query;        // raw "a=1&b=2" part, empty when none
  httplib::Headers headers;
  std::string body;
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();

  httplib::Server& server() { return server_; }
  // Binds 127.0.0.1 on a free port and serves on a thread; returns the port.
  int start();
  void stop();
  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const;
  void clearRequests();

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;  // guarded by mu_
};

}  // namespace velmora::testing
