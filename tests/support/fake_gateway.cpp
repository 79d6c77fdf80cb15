#include "fake_gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

namespace velmora::testing {

// A non-streamed chat-completions answer as OpenAI-compatible gateways send it: "choices"[0]
// "message" with role "assistant" and the text in "content", beside "id" and "usage" (OpenAI API
// reference, "Chat Completions response format"; mirrored in
// rsleiberin/kami documentation/llm/chat_gpt_llm/openai_official_documentation/api_functionality/
// openai_api_chat_completions_response_format.md). "finish_reason", "created", "model" and
// "object" are left out: the client reads none of them.
std::string completionBody(const std::string& content) {
  nlohmann::json j{{"id", "chatcmpl-1"},
                   {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
                   {"usage", {{"total_tokens", 10}}}};
  return j.dump();
}

FakeGateway::FakeGateway() {
  {
    MutexLock lock(mu_);
    last_ = ScriptedReply{200, completionBody("ok")};
  }
  server_.server().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply;
    {
      MutexLock lock(mu_);
      ++arrivals_;
      bodies_.push_back(req.body);
      if (!script_.empty()) {
        last_ = script_.front();
        script_.pop_front();
      }
      reply = last_;
      cv_.notifyAll();
      if (reply.hang) cv_.waitFor(mu_, std::chrono::seconds(10), [this]() REQUIRES(mu_) { return released_; });
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
  server_.start();
}

FakeGateway::~FakeGateway() {
  release();
  server_.stop();
}

void FakeGateway::script(std::vector<ScriptedReply> replies) {
  MutexLock lock(mu_);
  script_.assign(replies.begin(), replies.end());
}

int FakeGateway::arrivals() const {
  MutexLock lock(mu_);
  return arrivals_;
}

std::vector<std::string> FakeGateway::bodies() const {
  MutexLock lock(mu_);
  return bodies_;
}

bool FakeGateway::waitForArrivals(int n) const {
  MutexLock lock(mu_);
  return cv_.waitFor(mu_, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return arrivals_ >= n; });
}

void FakeGateway::release() {
  MutexLock lock(mu_);
  released_ = true;
  cv_.notifyAll();
}

RawTcpServer::RawTcpServer(std::vector<Action> actions, std::string okBody)
    : actions_(std::move(actions)), okBody_(std::move(okBody)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listenFd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawTcpServer::~RawTcpServer() {
  stopping_ = true;
  thread_.join();
  ::close(listenFd_);
}

namespace {
// Reads one request (headers and a Content-Length body) so the client has finished sending.
void readRequest(int fd) {
  std::string data;
  char buf[4096];
  size_t need = std::string::npos;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (need == std::string::npos) {
      size_t length = 0;
      auto cl = data.find("Content-Length:");
      if (cl == std::string::npos) cl = data.find("content-length:");
      if (cl != std::string::npos) length = std::stoul(data.substr(cl + 15));
      need = end + 4 + length;
    }
    if (data.size() >= need) return;
  }
}
}  // namespace

void RawTcpServer::serve() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int index = connections_++;
    Action action = actions_[std::min<size_t>(static_cast<size_t>(index), actions_.size() - 1)];
    readRequest(fd);
    if (action == Action::Reset) {
      linger l{1, 0};  // close with RST instead of FIN
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (action == Action::Ok) {
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(okBody_.size()) + "\r\n\r\n" + okBody_;
      ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }
}

}  // namespace velmora::testing
