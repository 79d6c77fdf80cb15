#include "fake_http_server.hpp"

#include <chrono>

namespace velmora::testing {

FakeHttpServer::FakeHttpServer() {
  // Recorded after the handler ran but before the response goes out, so a client that got its
  // answer always finds its request in requests().
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.headers = req.headers;
    r.body = req.body;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

int FakeHttpServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return port_;
}

void FakeHttpServer::stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace velmora::testing
