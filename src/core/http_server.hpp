// The process's HTTP servers (admin API, monitoring page, WhatsApp simulator) on cpp-httplib,
// behind one guard.
//
// cpp-httplib (Debian's 0.11.4, a compiled library) parses requests, routes them and writes the
// answers, but its own connection handling cannot be bounded: it reads a chunked or gzip body
// whole whatever its size, takes header lines without a count limit, times out per read rather
// than per request (a client sending a byte every few seconds holds a thread for ever), and
// serves connections with a fixed pool of threads that slow clients can fill. So ServedServer
// takes the connections over from it (docs/architecture.md, "HTTP servers"): the library's accept
// loop hands every accepted socket to a reception thread that reads requests without blocking,
// checks each request head (scanRequestHead) and reads its body up to the route's limit, all
// under one deadline per request; only a complete, accepted request goes to a handler thread,
// which runs the library's own request processing on the buffered bytes. A request refused by
// the guard never reaches a handler.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// The largest body a request may carry, by its method and its path as the router sees it
// (percent-decoded, without the query). A request announcing more is answered 413 unread.
using BodyLimit = std::function<size_t(const std::string& method, const std::string& path)>;

// What a ServedServer accepts from its clients.
struct ServerLimits {
  size_t maxRequestLineBytes = 8 << 10;  // the request line with its CRLF; longer answers 414
  size_t maxHeaderBytes = 32 << 10;      // request line and header lines together; more answers 431
  size_t maxHeaderCount = 100;           // header lines; more answers 431
  BodyLimit bodyLimit;                   // empty: no request may carry a body
  // Bodies held at once by the server, counted from their announced length while they are
  // received and until their request is answered. A request whose body would go beyond it
  // waits (unread, under its own deadline) until others are done; one request alone always
  // gets in, so the figure must be at least the largest body limit.
  size_t maxBufferedBodyBytes = 16 << 20;
  // From the first byte of a request to its last (head and body together), whatever the pace;
  // past it the request is answered 408 and the connection closed.
  std::chrono::milliseconds requestTimeout{10'000};
  // A connection with no request begun (fresh, or kept alive after an answer) is closed after it.
  std::chrono::milliseconds idleTimeout{5'000};
  // An answer must be sent within this from its first byte; past it the connection is closed.
  std::chrono::milliseconds writeTimeout{10'000};
  // After the guard refused a request, what the client still sends is read and dropped for at
  // most this long before the connection is closed, so the client reads the refusal instead of
  // a reset.
  std::chrono::milliseconds lingerTimeout{2'000};
  // Connections held at once. A new connection beyond it displaces the one waiting longest
  // that no handler is serving (slow or idle clients go first); when every connection is being
  // served, the new one is answered 503.
  size_t maxConnections = 64;
  // Handler threads: requests served at once. Waiting for a request never holds one.
  size_t threads = 8;
  size_t maxRequestsPerConnection = 100;  // then the answer says "Connection: close"
};

// One request head as the guard read it.
struct RequestHead {
  size_t headBytes = 0;         // the request line and headers, through the empty line
  std::string method;
  std::string path;             // percent-decoded, without query and fragment: what the router matches
  uint64_t contentLength = 0;   // 0 without a Content-Length
  bool expectContinue = false;  // "Expect: 100-continue"
  // Byte ranges [begin, end) of the "Expect" lines. The server answers an expectation itself
  // and leaves these lines out of what the library parses, so no second "100 Continue" is sent.
  std::vector<std::pair<size_t, size_t>> expectLines;
};

struct HeadScan {
  enum class Outcome {
    Incomplete,  // within the limits so far; more bytes are needed
    Complete,    // `head` is an acceptable request head
    Refused,     // answer `status` and close: the request is not served
  };
  Outcome outcome = Outcome::Incomplete;
  int status = 0;
  RequestHead head;
};

// Reads the request head at the start of `bytes` (the request's first bytes, and maybe more).
// Refused, in this order of precedence:
//   414  a request line longer than maxRequestLineBytes;
//   431  more than maxHeaderCount header lines, or a head longer than maxHeaderBytes;
//   400  a line not ending in CRLF or holding a lone CR, a malformed request line, a folded or
//        nameless header line, blanks between a header name and its colon;
//   411  any Transfer-Encoding (no route needs chunked bodies, and their size is unknown until read);
//   415  any Content-Encoding (no route takes compressed bodies, which inflate without bound);
//   400  a Content-Length that is not a decimal number, or two that differ;
//   413  a Content-Length above the route's body limit.
// Limits are checked as bytes arrive, so an endless head is refused once it passes them.
HeadScan scanRequestHead(std::string_view bytes, const ServerLimits& limits);

struct BindOutcome {
  int port = 0;     // the bound port (the chosen one for "0"); 0 when not bound
  std::string why;  // why binding failed, in the listener's wording; empty when bound
};

// Binds host:portText (a decimal port; "0" picks a free one). The port text is used verbatim
// in the messages.
BindOutcome bindServer(httplib::Server& srv, const std::string& host, const std::string& portText);

class GuardedHttpServer;

// A server serving on a thread of its own. The thread shares the object with its owner (hold it
// in a shared_ptr): when a stop gives up waiting, the thread keeps the server alive until it ends.
class ServedServer : public std::enable_shared_from_this<ServedServer> {
 public:
  explicit ServedServer(ServerLimits limits = {});
  ~ServedServer();
  ServedServer(const ServedServer&) = delete;
  ServedServer& operator=(const ServedServer&) = delete;

  // The routes and handlers are added here before serve(). The connection settings (time-outs,
  // payload limit, thread pool, socket options) belong to ServerLimits: set through the library
  // they have no effect, and `new_task_queue` must not be replaced.
  httplib::Server& server();
  const ServerLimits& limits() const { return limits_; }
  // The bound port; 0 before serve() and when binding failed.
  int port() const { return port_.load(); }

  // Binds host:portText (bindServer) and serves on a new thread; when binding fails nothing
  // serves and the outcome says why.
  BindOutcome serve(const std::string& host, const std::string& portText);

  // Stops the server and waits for its thread to finish serving, until the deadline; true when
  // it finished. Requests already complete are still answered; connections without one are
  // closed. The stop is repeated while waiting: a stop that arrives before the serving thread
  // has begun to listen is otherwise lost. A thread that finished is joined; one still serving
  // (its requests outlived the deadline) is let go, and keeps the server alive until it ends.
  bool stopBy(std::chrono::steady_clock::time_point deadline);
  // Whether the serving thread is still owned (serving, or finished and not yet joined).
  bool owned() const { return thread_.joinable(); }

 private:
  bool waitStopped(std::chrono::steady_clock::time_point deadline);

  const ServerLimits limits_;
  std::unique_ptr<GuardedHttpServer> server_;
  std::thread thread_;
  std::atomic<int> port_{0};
  Mutex mu_;
  CondVar finished_;
  bool done_ GUARDED_BY(mu_) = false;
};

}  // namespace velmora

namespace velmora {

struct OwnNames;

// Refuses with 403, before routing, a request whose `Host` does not name this server
// (hostHeaderAllowed) and, when `checkOrigin` is set, a POST whose `Origin` is not one of
// this server's pages (originAllowed with the server's bound port). Requests carrying neither
// header pass: they did not come from a browser page.
void refuseForeignPages(ServedServer& served, OwnNames own, bool checkOrigin);

}  // namespace velmora
