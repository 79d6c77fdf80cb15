// Raw HTTP/1.1 on loopback for the server tests: connections that send exactly the bytes given
// (malformed, hostile, pipelined, one byte at a time), the hostile requests every server must
// refuse, and slow clients that trickle a request.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/http_server.hpp"

namespace velmora::testing {

// One client connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends every byte; false when the server no longer takes them.
  bool send(std::string_view bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // The next whole answer (status line, headers and a body of its Content-Length), with
  // interim "1xx" answers included; nullopt when none is complete within `limit` or the server
  // closed first. Bytes beyond it stay for the next call.
  std::optional<std::string> answer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto whole = takeAnswer()) return whole;
      if (!receive(deadline)) return std::nullopt;
    }
  }

  // Whether the server closed the connection within `limit` (what it still sends is dropped).
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      if (!receive(deadline)) return closed_;
      buffer_.clear();
    }
    return true;
  }

  int fd() const { return fd_; }

 private:
  // Reads what arrives before the deadline; false on time-out or close.
  bool receive(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    // A deadline already passed still looks once at what has arrived.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buf[16 << 10];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::optional<std::string> takeAnswer() {
    const size_t headEnd = buffer_.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    size_t length = 0;
    std::string lower = buffer_.substr(0, headEnd + 2);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    if (buffer_.size() < headEnd + 4 + length) return std::nullopt;
    std::string whole = buffer_.substr(0, headEnd + 4 + length);
    buffer_.erase(0, whole.size());
    return whole;
  }

  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

// The status of an answer ("HTTP/1.1 413 Payload Too Large" -> 413); 0 when it has none.
inline int statusOf(const std::optional<std::string>& answer) {
  if (!answer || answer->size() < 12 || answer->compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(answer->c_str() + 9);
}
// The body of an answer.
inline std::string bodyOf(const std::optional<std::string>& answer) {
  if (!answer) return {};
  size_t at = answer->find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer->substr(at + 4);
}

// A request every server must refuse before its handler runs, with the answer it must get.
struct HostileRequest {
  std::string name;
  std::string bytes;
  int status;
};

// The hostile requests against `method path` (`headers`: lines each ending in CRLF, such as a
// key the route needs), for a server with `limits` whose body limit on that route is `bodyLimit`.
// Only the head (and at most a few body bytes) is sent: the answer must come without the rest.
inline std::vector<HostileRequest> hostileRequests(const std::string& method, const std::string& path,
                                                   const std::string& headers, size_t bodyLimit,
                                                   const ServerLimits& limits = {}) {
  const std::string line = method + " " + path + " HTTP/1.1\r\n";
  const std::string common = "Host: 127.0.0.1\r\n" + headers;
  std::string manyHeaders;
  for (size_t i = 0; i <= limits.maxHeaderCount; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  std::string bulkyHeaders;  // within the count, beyond the size
  while (bulkyHeaders.size() <= limits.maxHeaderBytes)
    bulkyHeaders += "X-Bulk-" + std::to_string(bulkyHeaders.size()) + ": " + std::string(1000, 'b') + "\r\n";
  return {
      {"Content-Length beside chunked", line + common + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
      {"chunked body of unknown size", line + common + "Transfer-Encoding: chunked\r\n\r\n100000\r\n", 411},
      {"Transfer-Encoding identity", line + common + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}", 411},
      {"two different lengths", line + common + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", 400},
      {"length as a list", line + common + "Content-Length: 2, 2\r\n\r\n{}", 400},
      {"negative length", line + common + "Content-Length: -1\r\n\r\n", 400},
      {"length beyond 64 bits", line + common + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"gzip body", line + common + "Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08", 415},
      {"deflate body", line + common + "Content-Encoding: deflate\r\nContent-Length: 2\r\n\r\nxx", 415},
      {"one header too many", line + common + manyHeaders + "\r\n", 431},
      {"head beyond its size", line + common + bulkyHeaders + "\r\n", 431},
      {"one oversized header", line + common + "X-Big: " + std::string(limits.maxHeaderBytes, 'x') + "\r\n\r\n", 431},
      {"request line beyond its size", method + " " + path + "?" + std::string(limits.maxRequestLineBytes, 'q') + " HTTP/1.1\r\n" + common + "\r\n", 414},
      {"body above the route's limit", line + common + "Content-Length: " + std::to_string(bodyLimit + 1) + "\r\n\r\n", 413},
      {"lines ending in LF alone", method + " " + path + " HTTP/1.1\n" + common + "\n", 400},
      {"lone CR in a header", line + common + "X-A: 1\rContent-Length: 5\r\n\r\n", 400},
      {"blank before the colon", line + common + "Content-Length : 2\r\n\r\n{}", 400},
      {"folded header line", line + common + "X-A: 1\r\n  continued\r\n\r\n", 400},
      {"header line without a name", line + common + ": nameless\r\n\r\n", 400},
  };
}

// Slow clients: `count` connections, each sending one byte of a never-ending request head
// every `interval`, from one thread, until destroyed or until the server closes them.
class SlowClients {
 public:
  SlowClients(int port, size_t count, std::chrono::milliseconds interval) : interval_(interval) {
    for (size_t i = 0; i < count; ++i) clients_.push_back(std::make_unique<Client>(port));
    thread_ = std::thread([this] { run(); });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
  }
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Waits until every client has sent its first byte (or was cut off); false after five seconds.
  bool started() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (std::all_of(clients_.begin(), clients_.end(), [](const auto& c) { return c->sent > 0 || c->cutOff; }))
          return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // How many of them the server closed (or refused a byte from).
  size_t cutOff() const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return c->cutOff; }));
  }
  bool cutOff(size_t i) const {
    std::lock_guard lock(mu_);
    return clients_.at(i)->cutOff;
  }
  // When the server closed client i (steady clock); meaningful once cutOff(i).
  std::chrono::steady_clock::time_point cutOffAt(size_t i) const {
    std::lock_guard lock(mu_);
    return clients_.at(i)->cutOffAt;
  }
  size_t sent(size_t i) const {
    std::lock_guard lock(mu_);
    return clients_.at(i)->sent;
  }

 private:
  struct Client {
    explicit Client(int port) : conn(port) {}
    RawConnection conn;
    size_t sent = 0;
    bool cutOff = false;
    std::chrono::steady_clock::time_point cutOffAt{};
  };

  void run() {
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    auto next = std::chrono::steady_clock::now();
    size_t step = 0;
    while (!stop_) {
      if (std::chrono::steady_clock::now() >= next) {
        const char byte = step < request.size() ? request[step] : 'z';
        ++step;
        next += interval_;
        for (auto& c : clients_) {
          if (cut(*c)) continue;
          const bool ok = c->conn.send(std::string_view(&byte, 1));
          std::lock_guard lock(mu_);
          if (ok) ++c->sent;
          else markCut(*c);
        }
      }
      // Notices a close by the server at once, while waiting for the next byte's turn.
      std::vector<pollfd> fds;
      std::vector<Client*> open;
      for (auto& c : clients_) {
        if (cut(*c)) continue;
        fds.push_back({c->conn.fd(), POLLIN, 0});
        open.push_back(c.get());
      }
      ::poll(fds.data(), fds.size(), 10);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (open[i]->conn.closedWithin(std::chrono::milliseconds(0))) {
          std::lock_guard lock(mu_);
          markCut(*open[i]);
        }
      }
    }
  }
  bool cut(const Client& c) const {
    std::lock_guard lock(mu_);
    return c.cutOff;
  }
  static void markCut(Client& c) {
    c.cutOff = true;
    c.cutOffAt = std::chrono::steady_clock::now();
  }

  const std::chrono::milliseconds interval_;
  std::vector<std::unique_ptr<Client>> clients_;
  mutable std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velmora::testing
