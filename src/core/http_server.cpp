#include "core/http_server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "core/browser_origin.hpp"

namespace velmora {

// The guard takes over the connection handling of this exact library version through two of its
// internals: the virtual process_and_close_socket, which its accept loop calls for every accepted
// socket, and the protected process_request, which parses, routes and answers one request read
// from a Stream. Another version must be checked against them before this is built with it.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "ServedServer relies on cpp-httplib 0.11.4's process_and_close_socket and process_request");

namespace {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

constexpr size_t kReadChunk = 64 << 10;      // one recv()
constexpr size_t kReadPerEvent = 1 << 20;    // per connection and wake-up, so one fast sender cannot starve the rest
constexpr size_t kWriteBuffer = 64 << 10;    // an answer is sent in pieces of this size
constexpr size_t kKeptCapacity = 64 << 10;   // a connection's buffer larger than this is given back after a request

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 1 to 19 decimal digits (below 10^19, so it fits); nullopt for anything else, signs and lists included.
std::optional<uint64_t> decimalLength(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

HeadScan refused(int status) {
  HeadScan scan;
  scan.outcome = HeadScan::Outcome::Refused;
  scan.status = status;
  return scan;
}

}  // namespace

HeadScan scanRequestHead(std::string_view bytes, const ServerLimits& limits) {
  HeadScan scan;
  RequestHead& head = scan.head;
  size_t pos = 0;
  size_t headerLines = 0;
  bool transferEncoding = false, contentEncoding = false, badLength = false;
  std::optional<uint64_t> length;
  for (size_t lineNo = 0;; ++lineNo) {
    const size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) {
      // The line is not complete yet: refuse it as soon as it is already too long.
      if (lineNo == 0 && bytes.size() - pos > limits.maxRequestLineBytes) return refused(414);
      if (bytes.size() > limits.maxHeaderBytes) return refused(431);
      const std::string_view partial = bytes.substr(pos);
      const size_t cr = partial.find('\r');
      if (cr != std::string_view::npos && cr + 1 < partial.size()) return refused(400);
      return scan;
    }
    const size_t lineEnd = nl + 1;
    if (lineNo == 0 && lineEnd - pos > limits.maxRequestLineBytes) return refused(414);
    if (lineEnd > limits.maxHeaderBytes) return refused(431);
    // Every line ends in CRLF, and a CR appears nowhere else: a parser that split lines
    // differently from the library would frame the request differently.
    if (nl == pos || bytes[nl - 1] != '\r') return refused(400);
    const std::string_view line = bytes.substr(pos, nl - 1 - pos);
    if (line.find('\r') != std::string_view::npos) return refused(400);

    if (lineNo == 0) {
      // METHOD SP target SP version; the library checks the method and version names.
      std::vector<std::string_view> parts;
      size_t at = 0;
      while (at < line.size()) {
        size_t sp = line.find(' ', at);
        if (sp == std::string_view::npos) sp = line.size();
        if (sp > at) parts.push_back(line.substr(at, sp - at));
        at = sp + 1;
      }
      if (parts.size() != 3) return refused(400);
      head.method = std::string(parts[0]);
      std::string_view target = parts[1];
      target = target.substr(0, target.find('#'));
      target = target.substr(0, target.find('?'));
      head.path = httplib::detail::decode_url(std::string(target), false);
    } else if (line.empty()) {
      head.headBytes = lineEnd;
      break;
    } else {
      if (++headerLines > limits.maxHeaderCount) return refused(431);
      if (line.front() == ' ' || line.front() == '\t') return refused(400);  // folded continuation
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return refused(400);
      const std::string_view name = line.substr(0, colon);
      if (name.find_first_of(" \t") != std::string_view::npos) return refused(400);
      const std::string_view value = trimBlanks(line.substr(colon + 1));
      if (equalsIgnoringCase(name, "Transfer-Encoding")) {
        transferEncoding = true;
      } else if (equalsIgnoringCase(name, "Content-Encoding")) {
        contentEncoding = true;
      } else if (equalsIgnoringCase(name, "Content-Length")) {
        auto v = decimalLength(value);
        if (!v || (length && *length != *v)) badLength = true;
        else length = v;
      } else if (equalsIgnoringCase(name, "Expect")) {
        head.expectLines.emplace_back(pos, lineEnd);
        if (equalsIgnoringCase(value, "100-continue")) head.expectContinue = true;
      }
    }
    pos = lineEnd;
  }
  if (transferEncoding) return refused(411);
  if (contentEncoding) return refused(415);
  if (badLength) return refused(400);
  head.contentLength = length.value_or(0);
  const size_t limit = limits.bodyLimit ? limits.bodyLimit(head.method, head.path) : 0;
  if (head.contentLength > limit) return refused(413);
  scan.outcome = HeadScan::Outcome::Complete;
  return scan;
}

BindOutcome bindServer(httplib::Server& srv, const std::string& host, const std::string& portText) {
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

namespace {

std::string_view reasonOf(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The whole answer to a request the guard refuses: plain text, and the connection closes.
std::string refusal(int status) {
  const std::string body = fmt::format("{} {}\n", status, reasonOf(status));
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     status, reasonOf(status), body.size(), body);
}

std::pair<std::string, int> numericAddress(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST] = {};
  char serv[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {std::string(), -1};
  return {host, std::atoi(serv)};
}

// One client connection. The reception thread owns it while it waits for a request (or is being
// closed); a handler thread owns it while its request is served. Never both.
struct Connection {
  enum class Phase {
    Idle,            // no request begun: the idle clock runs
    Reading,         // a request begun: its deadline runs
    AwaitingBudget,  // head accepted; its body waits for room among the bodies held
    Serving,         // with a handler thread
    Closing,         // refused or answered for the last time: the rest of the answer goes out, input is dropped
  };
  uint64_t id = 0;
  int fd = -1;
  std::string remoteIp, localIp;
  int remotePort = -1, localPort = -1;
  Phase phase = Phase::Idle;
  SteadyTime since{};     // Idle: when it became idle; Reading: the request's first byte
  SteadyTime deadline{};  // when the phase's clock runs out
  std::string in;         // received and not yet served; the current request first
  std::string out;        // what the reception thread still has to send ("100 Continue", a refusal)
  std::optional<RequestHead> head;  // of the current request, once accepted
  size_t requestEnd = 0;  // bytes of `in` that make the current request
  size_t reserved = 0;    // body bytes counted against the server's budget
  size_t served = 0;      // requests answered on this connection
  bool peerClosed = false;
  bool continueSent = false;
  bool writeShut = false;
};

// The buffered bytes of one request as the library's request processing reads them, and the
// socket it writes the answer to. Reading ends with the request, so a pipelined request that
// follows stays buffered for the next turn; the Expect lines are left out. Writes are gathered
// and sent in pieces, under one deadline from the first byte of the answer.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(const Connection& c, std::chrono::milliseconds writeTimeout) : c_(c), writeTimeout_(writeTimeout) {
    size_t at = 0;
    for (const auto& [begin, end] : c.head->expectLines) {
      if (begin > at) segments_.emplace_back(at, begin);
      at = end;
    }
    if (c.requestEnd > at) segments_.emplace_back(at, c.requestEnd);
  }

  bool is_readable() const override { return segment_ < segments_.size(); }
  bool is_writable() const override { return !failed_ && (!started_ || SteadyClock::now() < writeDeadline_); }

  ssize_t read(char* ptr, size_t size) override {
    while (segment_ < segments_.size() && offset_ >= segments_[segment_].second) {
      ++segment_;
      if (segment_ < segments_.size()) offset_ = segments_[segment_].first;
    }
    if (segment_ >= segments_.size()) return 0;
    if (offset_ < segments_[segment_].first) offset_ = segments_[segment_].first;
    const size_t n = std::min(size, segments_[segment_].second - offset_);
    std::memcpy(ptr, c_.in.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    if (!started_) {
      started_ = true;
      writeDeadline_ = SteadyClock::now() + writeTimeout_;
    }
    pending_.append(ptr, size);
    if (pending_.size() >= kWriteBuffer && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remoteIp;
    port = c_.remotePort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.localIp;
    port = c_.localPort;
  }
  socket_t socket() const override { return c_.fd; }

  // Sends what was gathered; false when the client did not take it within the deadline or is gone.
  bool flush() {
    size_t sent = 0;
    while (!failed_ && sent < pending_.size()) {
      ssize_t n = ::send(c_.fd, pending_.data() + sent, pending_.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(writeDeadline_ - SteadyClock::now());
        pollfd p{c_.fd, POLLOUT, 0};
        if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000))) >= 0) continue;
        if (left.count() > 0 && errno == EINTR) continue;
      }
      failed_ = true;
    }
    pending_.clear();
    return !failed_;
  }

 private:
  const Connection& c_;
  const std::chrono::milliseconds writeTimeout_;
  std::vector<std::pair<size_t, size_t>> segments_;
  size_t segment_ = 0;
  size_t offset_ = 0;
  std::string pending_;
  bool started_ = false;
  bool failed_ = false;
  SteadyTime writeDeadline_{};
};

}  // namespace

class ConnectionHub;

// cpp-httplib's server with its connection handling replaced (see the header).
class GuardedHttpServer final : public httplib::Server {
 public:
  // Parses, routes and answers one request read from `strm` (the library's own processing).
  bool serveOne(httplib::Stream& strm, bool closeConnection, bool& connectionClosed) {
    return process_request(strm, closeConnection, connectionClosed, nullptr);
  }
  void attach(ConnectionHub* hub) { hub_.store(hub); }
  // The library listens with a backlog of 5: a burst of a few more connections than the accept
  // loop takes at once has its handshakes dropped, and each such client waits a second or more
  // for the retry. Listening again on the bound socket widens the queue.
  void widenBacklog() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
  }

 private:
  // The library's accept loop calls this for every accepted socket, on its own thread (the task
  // queue runs it at once): the socket goes to the reception thread.
  bool process_and_close_socket(socket_t sock) override;

  std::atomic<ConnectionHub*> hub_{nullptr};
};

// The reception thread and the handler threads of one listening server.
class ConnectionHub {
 public:
  ConnectionHub(GuardedHttpServer& server, const ServerLimits& limits) : server_(server), limits_(limits) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    reception_ = std::thread([this] { receive(); });
    for (size_t i = 0; i < std::max<size_t>(limits_.threads, 1); ++i) handlers_.emplace_back([this] { handle(); });
  }
  ~ConnectionHub() {
    shutdown();
    ::close(epoll_);
    ::close(wake_);
  }

  // From the accept loop: a new connection.
  void admit(int fd) {
    {
      MutexLock lock(mu_);
      if (!stopping_) {
        arrivals_.push_back(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
    else wake();
  }

  // After the accept loop ended: connections without a complete request are closed, requests
  // already complete are answered, then every thread ends.
  void shutdown() {
    {
      MutexLock lock(mu_);
      if (stopping_ && !reception_.joinable()) return;
      stopping_ = true;
    }
    wake();
    jobReady_.notifyAll();
    if (reception_.joinable()) reception_.join();
    for (auto& t : handlers_)
      if (t.joinable()) t.join();
  }

 private:
  using Phase = Connection::Phase;
  static constexpr uint64_t kWakeId = 0;

  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);  // a full counter already wakes the thread
  }

  // ---- The reception thread: every connection not being served. ----

  void receive() {
    std::vector<epoll_event> events(64);
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), nextWaitMs());
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // never spin
      const SteadyTime now = SteadyClock::now();
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeId) {
          uint64_t count = 0;
          (void)!::read(wake_, &count, sizeof count);
          continue;
        }
        onEvent(events[i].data.u64, events[i].events, now);
      }
      std::vector<int> arrivals;
      std::vector<std::pair<std::unique_ptr<Connection>, bool>> returns;
      bool stopping = false;
      {
        MutexLock lock(mu_);
        arrivals.swap(arrivals_);
        returns.swap(returns_);
        stopping = stopping_;
      }
      if (stopping) {
        for (int fd : arrivals) ::close(fd);
        for (auto& [c, keep] : returns) ::close(c->fd);
        for (auto& [id, c] : connections_) ::close(c->fd);
        connections_.clear();
        return;
      }
      for (auto& [c, keep] : returns) resume(std::move(c), keep, now);
      for (int fd : arrivals) take(fd, now);
      grantBudget(now);
      expire(now);
    }
  }

  int nextWaitMs() const {
    const SteadyTime now = SteadyClock::now();
    int64_t wait = 1000;
    for (const auto& [id, c] : connections_) {
      if (c->phase == Phase::Serving) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - now).count() + 1;
      wait = std::min<int64_t>(wait, std::max<int64_t>(left, 0));
    }
    return static_cast<int>(wait);
  }

  void watch(Connection& c, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_, op, c.fd, &ev);
  }
  void watchFor(Connection& c, uint32_t events) { watch(c, events, EPOLL_CTL_MOD); }

  // A new connection from the accept loop.
  void take(int fd, SteadyTime now) {
    if (total_ >= limits_.maxConnections && !displaceOne()) {
      const std::string answer = refusal(503);
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      return;
    }
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Connection>();
    c->id = nextId_++;
    c->fd = fd;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      std::tie(c->remoteIp, c->remotePort) = numericAddress(addr, len);
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      std::tie(c->localIp, c->localPort) = numericAddress(addr, len);
    becomeIdle(*c, now);
    watch(*c, EPOLLIN, EPOLL_CTL_ADD);
    ++total_;
    connections_.emplace(c->id, std::move(c));
  }

  // Makes room for a new connection: the one closing, else the one waiting longest without a
  // handler. False when every connection is being served.
  bool displaceOne() {
    Connection* pick = nullptr;
    for (auto& [id, c] : connections_) {
      if (c->phase == Phase::Closing) {
        pick = c.get();
        break;
      }
      if (!pick || c->since < pick->since || (c->since == pick->since && c->id < pick->id)) pick = c.get();
    }
    if (!pick) return false;
    close(*pick);
    return true;
  }

  void onEvent(uint64_t id, uint32_t events, SteadyTime now) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    if (events & EPOLLERR) {
      close(c);
      return;
    }
    if ((events & EPOLLOUT) && !sendOut(c)) return;
    if (!(events & (EPOLLIN | EPOLLHUP))) return;
    if (c.phase == Phase::Closing) {
      dropInput(c);
      return;
    }
    if (!readInput(c, now)) return;
    advance(c, now);
  }

  // How many more bytes the connection may hand over now: up to one byte past the head limit
  // while the head is incomplete (which is enough to refuse it), then exactly the body.
  size_t wanted(const Connection& c) const {
    if (c.phase == Phase::AwaitingBudget) return 0;
    if (!c.head) return c.in.size() <= limits_.maxHeaderBytes ? limits_.maxHeaderBytes + 1 - c.in.size() : 0;
    return c.requestEnd > c.in.size() ? c.requestEnd - c.in.size() : 0;
  }

  // Reads what the client sent; false when the connection was closed.
  bool readInput(Connection& c, SteadyTime now) {
    size_t allowance = kReadPerEvent;
    while (allowance > 0 && !c.peerClosed) {
      const size_t want = std::min({wanted(c), kReadChunk, allowance});
      if (want == 0) break;
      const size_t old = c.in.size();
      c.in.resize(old + want);
      const ssize_t n = ::recv(c.fd, c.in.data() + old, want, 0);
      c.in.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        allowance -= static_cast<size_t>(n);
        if (c.phase == Phase::Idle) {
          c.phase = Phase::Reading;
          c.since = now;
          c.deadline = now + limits_.requestTimeout;
        }
        continue;
      }
      if (n == 0) {
        c.peerClosed = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      close(c);
      return false;
    }
    return true;
  }

  // Takes the connection's buffered bytes as far as they go: the head is checked, the body's
  // room is reserved, and a complete request goes to a handler.
  void advance(Connection& c, SteadyTime now) {
    if (!c.head) {
      // Empty lines before a request are skipped (some clients send one after a body).
      size_t blank = 0;
      while (c.in.compare(blank, 2, "\r\n") == 0) blank += 2;
      if (blank > 0) c.in.erase(0, blank);
      if (c.in.empty()) {
        if (c.peerClosed) close(c);
        else if (c.phase != Phase::Idle) becomeIdle(c, now);
        return;
      }
      if (c.phase == Phase::Idle) {
        c.phase = Phase::Reading;
        c.since = now;
        c.deadline = now + limits_.requestTimeout;
      }
      HeadScan scan = scanRequestHead(c.in, limits_);
      if (scan.outcome == HeadScan::Outcome::Refused) {
        refuse(c, scan.status, now);
        return;
      }
      if (scan.outcome == HeadScan::Outcome::Incomplete) {
        if (c.peerClosed) close(c);
        return;
      }
      c.head = std::move(scan.head);
      c.requestEnd = c.head->headBytes + static_cast<size_t>(c.head->contentLength);
      if (c.in.size() < c.requestEnd) {
        if (!reserve(c)) {
          c.phase = Phase::AwaitingBudget;
          awaitingBudget_.push_back(c.id);
          watchFor(c, 0);
          return;
        }
      }
    }
    if (c.phase == Phase::AwaitingBudget) return;
    if (c.in.size() >= c.requestEnd) {
      dispatch(c);
      return;
    }
    if (c.peerClosed) {  // the body can no longer arrive
      close(c);
      return;
    }
    if (c.in.capacity() < c.requestEnd) c.in.reserve(c.requestEnd);
    if (c.head->expectContinue && !c.continueSent) {
      c.continueSent = true;
      c.out += "HTTP/1.1 100 Continue\r\n\r\n";
      sendOut(c);
    }
  }

  // Counts the body against the budget; false when it must wait. One request alone always fits.
  bool reserve(Connection& c) {
    const size_t body = static_cast<size_t>(c.head->contentLength);
    if (reserved_ > 0 && reserved_ + body > limits_.maxBufferedBodyBytes) return false;
    reserved_ += body;
    c.reserved = body;
    return true;
  }
  void release(Connection& c) {
    reserved_ -= c.reserved;
    c.reserved = 0;
  }

  void grantBudget(SteadyTime now) {
    while (!awaitingBudget_.empty()) {
      auto it = connections_.find(awaitingBudget_.front());
      if (it == connections_.end() || it->second->phase != Phase::AwaitingBudget) {
        awaitingBudget_.pop_front();
        continue;
      }
      Connection& c = *it->second;
      if (!reserve(c)) return;  // first come, first served
      awaitingBudget_.pop_front();
      c.phase = Phase::Reading;
      watchFor(c, EPOLLIN | (c.out.empty() ? 0u : EPOLLOUT));
      advance(c, now);
    }
  }

  void becomeIdle(Connection& c, SteadyTime now) {
    c.phase = Phase::Idle;
    c.since = now;
    c.deadline = now + limits_.idleTimeout;
  }

  void dispatch(Connection& c) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.phase = Phase::Serving;
    auto it = connections_.find(c.id);
    std::unique_ptr<Connection> owned = std::move(it->second);
    connections_.erase(it);
    {
      MutexLock lock(mu_);
      jobs_.push_back(std::move(owned));
    }
    jobReady_.notifyOne();
  }

  // A connection back from its handler: kept alive for the next request (which may already be
  // buffered), or closed after its answer.
  void resume(std::unique_ptr<Connection> owned, bool keep, SteadyTime now) {
    Connection& c = *owned;
    release(c);
    connections_.emplace(c.id, std::move(owned));
    if (!keep) {
      beginClosing(c, now);
      watch(c, EPOLLIN, EPOLL_CTL_ADD);
      return;
    }
    becomeIdle(c, now);
    watch(c, EPOLLIN, EPOLL_CTL_ADD);
    advance(c, now);
  }

  // Answers `status` and closes: the answer goes out, then whatever the client still sends is
  // dropped until it closes or the linger time runs out.
  void refuse(Connection& c, int status, SteadyTime now) {
    c.out += refusal(status);
    beginClosing(c, now);
    sendOut(c);
  }

  void beginClosing(Connection& c, SteadyTime now) {
    release(c);
    c.phase = Phase::Closing;
    c.head.reset();
    c.in.clear();
    c.in.shrink_to_fit();
    c.deadline = now + limits_.lingerTimeout;
    if (c.out.empty() && !c.writeShut) {
      ::shutdown(c.fd, SHUT_WR);
      c.writeShut = true;
    }
  }

  // Sends what the reception thread owes the client; false when the connection was closed.
  bool sendOut(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watchFor(c, (c.phase == Phase::AwaitingBudget ? 0u : EPOLLIN) | EPOLLOUT);
        return true;
      }
      close(c);
      return false;
    }
    if (c.phase == Phase::Closing && !c.writeShut) {
      ::shutdown(c.fd, SHUT_WR);
      c.writeShut = true;
    }
    watchFor(c, c.phase == Phase::AwaitingBudget ? 0u : EPOLLIN);
    return true;
  }

  void dropInput(Connection& c) {
    char scratch[16 << 10];
    for (size_t dropped = 0; dropped < kReadPerEvent;) {
      const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
      if (n > 0) {
        dropped += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close(c);  // the client closed (or failed): done
      return;
    }
  }

  void expire(SteadyTime now) {
    std::vector<uint64_t> due;
    for (const auto& [id, c] : connections_)
      if (c->deadline <= now) due.push_back(id);
    for (uint64_t id : due) {
      Connection& c = *connections_.at(id);
      switch (c.phase) {
        case Phase::Idle:
        case Phase::Closing:
        case Phase::Serving:
          close(c);
          break;
        case Phase::Reading:
        case Phase::AwaitingBudget:
          refuse(c, 408, now);
          break;
      }
    }
  }

  void close(Connection& c) {
    release(c);
    ::close(c.fd);  // also leaves the epoll set
    --total_;
    connections_.erase(c.id);
  }

  // ---- Handler threads: one complete request at a time. ----

  void handle() {
    for (;;) {
      std::unique_ptr<Connection> c;
      bool stopping = false;
      {
        MutexLock lock(mu_);
        jobReady_.wait(mu_, [this]() REQUIRES(mu_) { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;
        c = std::move(jobs_.front());
        jobs_.pop_front();
        stopping = stopping_;
      }
      const bool keep = serve(*c, stopping);
      giveBack(std::move(c), keep);
    }
  }

  // Runs the library's request processing on the buffered request; true when the connection
  // stays open for another request.
  bool serve(Connection& c, bool stopping) {
    // A client that closed its side after sending still gets the answers to every request it
    // sent; the last one buffered says the connection closes.
    const bool moreSent = c.in.size() > c.requestEnd;
    const bool lastTurn =
        stopping || (c.peerClosed && !moreSent) || c.served + 1 >= limits_.maxRequestsPerConnection;
    bool closed = false;
    bool ok = false;
    {
      RequestStream strm(c, limits_.writeTimeout);
      try {
        ok = server_.serveOne(strm, lastTurn, closed);
      } catch (...) {
        ok = false;  // the library answers handler exceptions itself; anything else ends the connection
      }
      ok = strm.flush() && ok;
    }
    ++c.served;
    c.in.erase(0, std::min(c.requestEnd, c.in.size()));
    if (c.in.capacity() > kKeptCapacity) c.in.shrink_to_fit();
    c.head.reset();
    c.requestEnd = 0;
    c.continueSent = false;
    return ok && !closed && !lastTurn;
  }

  void giveBack(std::unique_ptr<Connection> c, bool keep) {
    {
      MutexLock lock(mu_);
      if (!stopping_) {
        returns_.emplace_back(std::move(c), keep);
      }
    }
    if (c) {  // stopping: the reception thread is gone or going
      ::shutdown(c->fd, SHUT_WR);
      ::close(c->fd);
      return;
    }
    wake();
  }

  GuardedHttpServer& server_;
  const ServerLimits limits_;
  int epoll_ = -1;
  int wake_ = -1;

  Mutex mu_;
  CondVar jobReady_;
  std::vector<int> arrivals_ GUARDED_BY(mu_);
  std::vector<std::pair<std::unique_ptr<Connection>, bool>> returns_ GUARDED_BY(mu_);
  std::deque<std::unique_ptr<Connection>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  // The reception thread's own state, touched by no other thread.
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::deque<uint64_t> awaitingBudget_;
  size_t total_ = 0;     // connections held, with a handler or not
  size_t reserved_ = 0;  // body bytes reserved
  uint64_t nextId_ = 1;

  std::thread reception_;
  std::vector<std::thread> handlers_;
};

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  ConnectionHub* hub = hub_.load();
  if (hub == nullptr) {
    ::close(sock);
    return false;
  }
  hub->admit(sock);
  return true;
}

namespace {

// The accept loop's task queue for one listen: runs each accepted socket's task at once (it only
// hands the socket over) and owns the threads that serve.
class HubQueue final : public httplib::TaskQueue {
 public:
  HubQueue(GuardedHttpServer& server, const ServerLimits& limits) : server_(server), hub_(server, limits) {
    server_.attach(&hub_);
  }
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {
    server_.attach(nullptr);
    hub_.shutdown();
  }

 private:
  GuardedHttpServer& server_;
  ConnectionHub hub_;
};

}  // namespace

ServedServer::ServedServer(ServerLimits limits)
    : limits_(std::move(limits)), server_(std::make_unique<GuardedHttpServer>()) {
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
  // process share the port silently instead of reporting it as taken.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&yes), sizeof yes);
  });
  // What the answers announce about kept-alive connections.
  server_->set_keep_alive_max_count(std::max<size_t>(limits_.maxRequestsPerConnection, 1));
  server_->set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTimeout).count()));
  server_->new_task_queue = [server = server_.get(), limits = limits_] { return new HubQueue(*server, limits); };
}

ServedServer::~ServedServer() {
  if (thread_.joinable()) thread_.detach();  // only reached from the serving thread itself
}

httplib::Server& ServedServer::server() { return *server_; }

BindOutcome ServedServer::serve(const std::string& host, const std::string& portText) {
  BindOutcome bind = bindServer(*server_, host, portText);
  if (bind.port != 0) server_->widenBacklog();
  port_ = bind.port;
  if (bind.port == 0) {
    MutexLock lock(mu_);
    done_ = true;
    return bind;
  }
  thread_ = std::thread([self = shared_from_this()] {
    (void)self->server_->listen_after_bind();  // an ended listen after stop() is the normal end
    MutexLock lock(self->mu_);
    self->done_ = true;
    self->finished_.notifyAll();
  });
  return bind;
}

bool ServedServer::stopBy(std::chrono::steady_clock::time_point deadline) {
  const bool finished = waitStopped(deadline);
  if (thread_.joinable()) {
    if (finished) thread_.join();
    else thread_.detach();
  }
  return finished;
}

bool ServedServer::waitStopped(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (!done_) {
    lock.unlock();
    server_->stop();
    lock.lock();
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    if (finished_.waitUntil(mu_, std::min(next, deadline), [this]() REQUIRES(mu_) { return done_; })) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return done_;
}

}  // namespace velmora

namespace velmora {

void refuseForeignPages(ServedServer& served, OwnNames own, bool checkOrigin) {
  // The handler lives in the library's server, which `served` owns: the pointer outlives it.
  ServedServer* const self = &served;
  served.server().set_pre_routing_handler(
      [self, own = std::move(own), checkOrigin](const httplib::Request& req, httplib::Response& res) {
        auto header = [&req](const char* name) -> std::optional<std::string> {
          if (!req.has_header(name)) return std::nullopt;
          return req.get_header_value(name);
        };
        bool allowed = hostHeaderAllowed(header("Host"), own);
        if (allowed && checkOrigin && req.method == "POST") allowed = originAllowed(header("Origin"), own, self->port());
        if (allowed) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("{\"error\":\"request from a foreign page refused\"}\n", "application/json");
        return httplib::Server::HandlerResponse::Handled;
      });
}

}  // namespace velmora
