// The guard in front of the HTTP servers (core/http_server.hpp): the request head check on its
// own, then a ServedServer on loopback with a handler that counts its calls: hostile requests
// refused before the handler, pipelined requests answered in order, slow clients held without
// taking a handler thread, the whole-request deadline, the connection limit and the body budget.
#include "core/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "raw_http.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::HostileRequest;
using testing::RawConnection;
using testing::SlowClients;
using testing::bodyOf;
using testing::statusOf;

// ---- The head check alone --------------------------------------------------------------------

ServerLimits smallLimits() {
  ServerLimits l;
  l.maxRequestLineBytes = 64;
  l.maxHeaderBytes = 256;
  l.maxHeaderCount = 4;
  l.bodyLimit = [](const std::string& method, const std::string& path) -> size_t {
    if (method == "POST" && path == "/up load") return 100;
    return 10;
  };
  return l;
}

TEST(ScanRequestHeadTest, RefusalsAndAcceptedHeads) {
  using Outcome = HeadScan::Outcome;
  struct Case {
    const char* name;
    std::string bytes;
    Outcome outcome;
    int status;                // for Refused
    uint64_t length = 0;       // for Complete
    std::string path = "/";    // for Complete
  };
  const std::string r = "POST /up%20load?x=1#f HTTP/1.1\r\n";
  const Case cases[] = {
      {"empty so far", "", Outcome::Incomplete, 0},
      {"half a request line", "GET /pi", Outcome::Incomplete, 0},
      {"head without its empty line", "GET / HTTP/1.1\r\nHost: x\r\n", Outcome::Incomplete, 0},
      {"CR at the end so far", "GET / HTTP/1.1\r", Outcome::Incomplete, 0},
      {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::Complete, 0, 0, "/"},
      {"decoded path, query and fragment cut", r + "Content-Length: 100\r\n\r\n", Outcome::Complete, 0, 100, "/up load"},
      {"same length twice", r + "Content-Length: 7\r\ncontent-length:  7 \r\n\r\n", Outcome::Complete, 0, 7, "/up load"},
      {"leading zeros", r + "Content-Length: 007\r\n\r\n", Outcome::Complete, 0, 7, "/up load"},
      {"empty header value", "GET / HTTP/1.1\r\nX-Key:\r\n\r\n", Outcome::Complete, 0, 0, "/"},
      {"NUL inside a value", "GET / HTTP/1.1\r\nX-Key: a" + std::string(1, '\0') + "b\r\n\r\n", Outcome::Complete, 0, 0, "/"},
      {"double blanks in the request line", "GET  /  HTTP/1.1\r\n\r\n", Outcome::Complete, 0, 0, "/"},
      {"request line too long so far", "GET /" + std::string(64, 'a'), Outcome::Refused, 414},
      {"request line too long", "GET /" + std::string(60, 'a') + " HTTP/1.1\r\n\r\n", Outcome::Refused, 414},
      {"head too long so far", "GET / HTTP/1.1\r\nX-A: " + std::string(300, 'a'), Outcome::Refused, 431},
      {"one header too many so far", "GET / HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\n", Outcome::Refused, 431},
      {"lone LF", "GET / HTTP/1.1\nHost: x\n\n", Outcome::Refused, 400},
      {"lone CR so far", "GET / HTTP/1.1\r\nX: a\rb", Outcome::Refused, 400},
      {"lone CR in a line", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", Outcome::Refused, 400},
      {"two parts in the request line", "GET /\r\n\r\n", Outcome::Refused, 400},
      {"four parts in the request line", "GET / HTTP/1.1 x\r\n\r\n", Outcome::Refused, 400},
      {"folded line", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", Outcome::Refused, 400},
      {"no colon", "GET / HTTP/1.1\r\nX a\r\n\r\n", Outcome::Refused, 400},
      {"no name", "GET / HTTP/1.1\r\n: a\r\n\r\n", Outcome::Refused, 400},
      {"blank before the colon", "GET / HTTP/1.1\r\nContent-Length : 1\r\n\r\n", Outcome::Refused, 400},
      // Transfer-Encoding and Content-Encoding are refused before any length is looked at.
      {"chunked beside a length", r + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", Outcome::Refused, 411},
      {"chunked beside a bad length", r + "Content-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n", Outcome::Refused, 411},
      {"any Transfer-Encoding", r + "transfer-encoding: identity\r\n\r\n", Outcome::Refused, 411},
      {"gzip beside a length", r + "Content-Length: 5\r\nContent-Encoding: gzip\r\n\r\n", Outcome::Refused, 415},
      {"two lengths", r + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", Outcome::Refused, 400},
      {"signed length", r + "Content-Length: +5\r\n\r\n", Outcome::Refused, 400},
      {"length list", r + "Content-Length: 5,5\r\n\r\n", Outcome::Refused, 400},
      {"empty length", r + "Content-Length:\r\n\r\n", Outcome::Refused, 400},
      {"twenty digits", r + "Content-Length: 10000000000000000000\r\n\r\n", Outcome::Refused, 400},
      {"percent-encoded length", r + "Content-Length: %31\r\n\r\n", Outcome::Refused, 400},
      {"over the route's limit", r + "Content-Length: 101\r\n\r\n", Outcome::Refused, 413},
      {"over another route's limit", "POST /upload HTTP/1.1\r\nContent-Length: 11\r\n\r\n", Outcome::Refused, 413},
      {"GET with a body over its limit", "GET / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", Outcome::Refused, 413},
  };
  const ServerLimits limits = smallLimits();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadScan scan = scanRequestHead(c.bytes, limits);
    ASSERT_EQ(scan.outcome, c.outcome);
    if (c.outcome == Outcome::Refused) {
      EXPECT_EQ(scan.status, c.status);
    }
    if (c.outcome != Outcome::Complete) continue;
    EXPECT_EQ(scan.head.headBytes, c.bytes.size());
    EXPECT_EQ(scan.head.contentLength, c.length);
    EXPECT_EQ(scan.head.path, c.path);
  }
}

TEST(ScanRequestHeadTest, HeadEndsAtItsEmptyLineAndMarksExpectLines) {
  ServerLimits limits = smallLimits();
  const std::string head = "POST /up%20load HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n";
  HeadScan scan = scanRequestHead(head + "abcGET / HTTP/1.1\r\n", limits);
  ASSERT_EQ(scan.outcome, HeadScan::Outcome::Complete);
  EXPECT_EQ(scan.head.headBytes, head.size());
  EXPECT_EQ(scan.head.method, "POST");
  EXPECT_TRUE(scan.head.expectContinue);
  ASSERT_EQ(scan.head.expectLines.size(), 1u);
  EXPECT_EQ(head.substr(scan.head.expectLines[0].first, scan.head.expectLines[0].second - scan.head.expectLines[0].first),
            "Expect: 100-Continue\r\n");
  // Without a body limit no body is accepted.
  limits.bodyLimit = nullptr;
  EXPECT_EQ(scanRequestHead(head, limits).status, 413);
}

// ---- A served server -------------------------------------------------------------------------

class ServedServerTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Serves "/echo" (answers method, path and body) and "/hold" (waits until released) with
  // `limits`, and counts handler calls.
  void start(ServerLimits limits) {
    if (!limits.bodyLimit) limits.bodyLimit = [](const std::string&, const std::string&) { return size_t{1000}; };
    server_ = std::make_shared<ServedServer>(std::move(limits));
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      ++calls_;
      res.set_content(req.method + " " + req.path + " " + req.body, "text/plain");
    };
    server_->server().Get("/echo", echo);
    server_->server().Post("/echo", echo);
    server_->server().Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      ++calls_;
      std::unique_lock lock(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      res.set_content("held", "text/plain");
    });
    BindOutcome bind = server_->serve("127.0.0.1", "0");
    ASSERT_GT(bind.port, 0) << bind.why;
    port_ = bind.port;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool waitHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return holding_ >= n; });
  }
  void stop() {
    release();
    if (server_) {
      EXPECT_TRUE(server_->stopBy(std::chrono::steady_clock::now() + 10s));
    }
    server_.reset();
  }
  // One request on a fresh connection, and its answer.
  std::optional<std::string> exchange(const std::string& request, std::chrono::milliseconds limit = 5s) {
    RawConnection c(port_);
    if (!c.send(request)) return std::nullopt;
    return c.answer(limit);
  }
  static std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }
  static std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::shared_ptr<ServedServer> server_;
  int port_ = 0;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool released_ = false;
};

TEST_F(ServedServerTest, HostileRequestsAreRefusedBeforeTheHandler) {
  start({});
  for (const HostileRequest& h : testing::hostileRequests("POST", "/echo", "", 1000)) {
    SCOPED_TRACE(h.name);
    RawConnection c(port_);
    ASSERT_TRUE(c.connected());
    (void)c.send(h.bytes);  // the server may refuse and stop reading before the last byte
    auto answer = c.answer();
    EXPECT_EQ(statusOf(answer), h.status) << answer.value_or("(no answer)").substr(0, 200);
    EXPECT_NE(answer.value_or("").find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.closedWithin(5s)) << "a refused connection is closed";
    EXPECT_EQ(calls_, 0);
  }
  // The server still serves.
  EXPECT_EQ(bodyOf(exchange(post("/echo", "ok"))), "POST /echo ok");
}

// A client that goes on sending a body the server refused still reads the refusal: what it
// sends is read and dropped instead of the connection being reset under it.
TEST_F(ServedServerTest, ARefusedClientStillSendingReadsTheRefusal) {
  start({});
  RawConnection c(port_);
  std::thread sender([&] {
    (void)c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" + std::string(4 << 20, 'x'));
  });
  auto answer = c.answer();
  sender.join();
  EXPECT_EQ(statusOf(answer), 413);
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServedServerTest, BodiesUpToTheLimitAndRequestsWithoutALengthAreServed) {
  start({});
  EXPECT_EQ(bodyOf(exchange(post("/echo", std::string(1000, 'b')))), "POST /echo " + std::string(1000, 'b'));
  // Without a length or chunks a request has no body: served at once, not read to the close.
  EXPECT_EQ(bodyOf(exchange("POST /echo HTTP/1.1\r\nHost: x\r\n\r\n")), "POST /echo ");
  // Empty lines before a request are skipped.
  EXPECT_EQ(bodyOf(exchange("\r\n\r\nGET /echo HTTP/1.1\r\n\r\n")), "GET /echo ");
  // The library's own checks still apply to what the guard lets through.
  EXPECT_EQ(statusOf(exchange("BREW /echo HTTP/1.1\r\n\r\n")), 400);
  EXPECT_EQ(statusOf(exchange(get("/nowhere"))), 404);
  EXPECT_EQ(calls_, 3);
}

TEST_F(ServedServerTest, ExpectContinueIsAnsweredOnce) {
  start({});
  RawConnection c(port_);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = c.answer();
  EXPECT_EQ(statusOf(interim), 100);
  ASSERT_TRUE(c.send("hello"));
  auto answer = c.answer();
  EXPECT_EQ(statusOf(answer), 200);
  EXPECT_EQ(bodyOf(answer), "POST /echo hello");
  // A request refused on its head gets no "100 Continue", only the refusal.
  RawConnection refused(port_);
  ASSERT_TRUE(refused.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n"));
  EXPECT_EQ(statusOf(refused.answer()), 413);
}

// Requests sent back to back on one connection are answered one by one in their order, the
// connection stays open after them; a refused one in the middle ends the connection after the
// answers before it, and what follows it is not served.
TEST_F(ServedServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start({});
  RawConnection c(port_);
  ASSERT_TRUE(c.send(get("/echo?a") + post("/echo", "second") + "\r\n" + get("/nowhere") + post("/echo", "fourth")));
  for (const char* expected : {"GET /echo ", "POST /echo second", "404", "POST /echo fourth"}) {
    SCOPED_TRACE(expected);
    auto answer = c.answer();
    ASSERT_TRUE(answer);
    if (std::string(expected) == "404") {
      EXPECT_EQ(statusOf(answer), 404);
    } else {
      EXPECT_EQ(bodyOf(answer), expected);
    }
  }
  // Still open: a later request on the same connection is answered at once.
  ASSERT_TRUE(c.send(get("/echo")));
  EXPECT_EQ(bodyOf(c.answer(1s)), "GET /echo ");
  EXPECT_EQ(calls_, 4);

  // A request split across sends, its body arriving with the head of the next.
  RawConnection split(port_);
  const std::string both = post("/echo", "xyz") + get("/echo");
  ASSERT_TRUE(split.send(both.substr(0, 20)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(split.send(both.substr(20)));
  EXPECT_EQ(bodyOf(split.answer()), "POST /echo xyz");
  EXPECT_EQ(bodyOf(split.answer()), "GET /echo ");

  calls_ = 0;
  RawConnection refused(port_);
  ASSERT_TRUE(refused.send(get("/echo") + "GET /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + get("/echo")));
  EXPECT_EQ(bodyOf(refused.answer()), "GET /echo ");
  EXPECT_EQ(statusOf(refused.answer()), 411);
  EXPECT_TRUE(refused.closedWithin(5s));
  EXPECT_EQ(calls_, 1);
}

TEST_F(ServedServerTest, ConnectionCloseAndTheRequestCountEndTheConnection) {
  ServerLimits limits;
  limits.maxRequestsPerConnection = 2;
  start(limits);
  RawConnection c(port_);
  ASSERT_TRUE(c.send(get("/echo") + get("/echo") + get("/echo")));
  EXPECT_EQ(statusOf(c.answer()), 200);
  auto last = c.answer();
  EXPECT_EQ(statusOf(last), 200);
  EXPECT_NE(last.value_or("").find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.closedWithin(5s));
  EXPECT_EQ(calls_, 2);

  RawConnection closing(port_);
  ASSERT_TRUE(closing.send("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n" + get("/echo")));
  EXPECT_EQ(statusOf(closing.answer()), 200);
  EXPECT_TRUE(closing.closedWithin(5s));
  EXPECT_EQ(calls_, 3);
}

// A client that sends its requests and closes its sending side at once still reads every answer.
TEST_F(ServedServerTest, AHalfClosedClientGetsEveryAnswer) {
  start({});
  RawConnection c(port_);
  ASSERT_TRUE(c.send(get("/echo?1") + post("/echo", "two")));
  ::shutdown(c.fd(), SHUT_WR);
  EXPECT_EQ(bodyOf(c.answer()), "GET /echo ");
  auto last = c.answer();
  EXPECT_EQ(bodyOf(last), "POST /echo two");
  EXPECT_NE(last.value_or("").find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.closedWithin(5s));
  // A request cut short by the close is not served.
  RawConnection cut(port_);
  ASSERT_TRUE(cut.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  ::shutdown(cut.fd(), SHUT_WR);
  EXPECT_TRUE(cut.closedWithin(5s));
  EXPECT_EQ(calls_, 2);
}

// One more trickling client than the server has handler threads: none of them holds a thread,
// so a fresh request is answered at once while they are all still held.
TEST_F(ServedServerTest, TricklingClientsHoldNoHandlerThread) {
  ServerLimits limits;
  limits.threads = 2;
  start(limits);
  SlowClients slow(port_, limits.threads + 1, 100ms);
  ASSERT_TRUE(slow.started());
  std::this_thread::sleep_for(300ms);
  const auto asked = std::chrono::steady_clock::now();
  auto answer = exchange(get("/echo"), 1s);
  EXPECT_EQ(bodyOf(answer), "GET /echo ");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(slow.cutOff(), 0u) << "a slow client is held, not dropped, under the limits";
}

// The deadline covers the whole request, however steadily its bytes come.
TEST_F(ServedServerTest, ARequestMustBeCompleteWithinItsDeadline) {
  ServerLimits limits;
  limits.requestTimeout = 400ms;
  start(limits);
  const auto began = std::chrono::steady_clock::now();
  SlowClients slow(port_, 1, 40ms);
  // A body that trickles counts the same.
  RawConnection body(port_);
  ASSERT_TRUE(body.send("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"));
  auto answer = body.answer(5s);
  EXPECT_EQ(statusOf(answer), 408);
  for (int i = 0; i < 200 && !slow.cutOff(0); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(slow.cutOff(0));
  EXPECT_GT(slow.sent(0), 5u) << "it kept sending";
  EXPECT_LT(slow.cutOffAt(0) - began, 3s);
  EXPECT_EQ(calls_, 0);
}

TEST_F(ServedServerTest, AnIdleConnectionIsClosedAfterItsTimeout) {
  ServerLimits limits;
  limits.idleTimeout = 200ms;
  start(limits);
  RawConnection fresh(port_);
  EXPECT_TRUE(fresh.closedWithin(3s));
  RawConnection kept(port_);
  ASSERT_TRUE(kept.send(get("/echo")));
  EXPECT_EQ(statusOf(kept.answer()), 200);
  EXPECT_TRUE(kept.closedWithin(3s));
}

// At the connection limit a new connection makes room by closing the one waiting longest; when
// every connection is with a handler, the new one is told the server is busy.
TEST_F(ServedServerTest, AtTheLimitTheLongestWaitingConnectionMakesRoom) {
  ServerLimits limits;
  limits.maxConnections = 3;
  limits.threads = 1;
  start(limits);
  SlowClients oldest(port_, 1, 100ms);
  ASSERT_TRUE(oldest.started());
  std::this_thread::sleep_for(50ms);
  SlowClients younger(port_, 2, 100ms);
  ASSERT_TRUE(younger.started());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bodyOf(exchange(get("/echo"), 1s)), "GET /echo ");
  for (int i = 0; i < 100 && !oldest.cutOff(0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(oldest.cutOff(0));
  EXPECT_EQ(younger.cutOff(), 0u);
}

TEST_F(ServedServerTest, AtTheLimitWithEveryConnectionServedANewOneIsBusy) {
  ServerLimits limits;
  limits.maxConnections = 3;
  limits.threads = 1;
  start(limits);
  // Three connections with a handler (one running, two waiting for the thread): a fourth is refused.
  RawConnection a(port_), b(port_), c(port_);
  ASSERT_TRUE(a.send(get("/hold")));
  ASSERT_TRUE(waitHolding(1));
  ASSERT_TRUE(b.send(get("/hold")));
  ASSERT_TRUE(c.send(get("/hold")));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(statusOf(exchange(get("/echo"), 2s)), 503);
  release();
  for (RawConnection* held : {&a, &b, &c}) EXPECT_EQ(bodyOf(held->answer()), "held");
}

// Bodies held at once are bounded: a body that does not fit waits, unread, until the one
// being received is served.
TEST_F(ServedServerTest, BodiesBeyondTheBudgetWaitTheirTurn) {
  ServerLimits limits;
  limits.maxBufferedBodyBytes = 1000;
  start(limits);
  RawConnection first(port_), second(port_);
  ASSERT_TRUE(first.send("POST /echo HTTP/1.1\r\nContent-Length: 600\r\n\r\n" + std::string(100, 'a')));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(second.send("POST /echo HTTP/1.1\r\nContent-Length: 600\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  std::thread secondBody([&] { (void)second.send(std::string(600, 'b')); });
  EXPECT_FALSE(second.answer(300ms)) << "the second body waits for room";
  ASSERT_TRUE(first.send(std::string(500, 'a')));
  EXPECT_EQ(bodyOf(first.answer()), "POST /echo " + std::string(600, 'a'));
  EXPECT_EQ(bodyOf(second.answer()), "POST /echo " + std::string(600, 'b'));
  secondBody.join();
}

// Stopping answers the requests already with a handler and closes the waiting connections.
TEST_F(ServedServerTest, StopAnswersRequestsInHandAndClosesTheRest) {
  start({});
  RawConnection held(port_), idle(port_);
  ASSERT_TRUE(held.send(get("/hold")));
  ASSERT_TRUE(waitHolding(1));
  std::thread stopper([this] { EXPECT_TRUE(server_->stopBy(std::chrono::steady_clock::now() + 10s)); });
  EXPECT_TRUE(idle.closedWithin(5s));
  release();
  EXPECT_EQ(bodyOf(held.answer()), "held");
  EXPECT_TRUE(held.closedWithin(5s));
  stopper.join();
  server_.reset();
}

}  // namespace
}  // namespace velmora
