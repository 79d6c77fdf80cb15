// The server itself: start-up decisions, routing, both key guards, the envelope and the JSON
// conventions, liveness routes, limits and the graceful stop.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include "admin/envelope.hpp"
#include "admin_fixture.hpp"
#include "raw_http.hpp"

namespace velmora::admin::testing {
namespace {

class AdminServerTest : public ::testing::Test, public AdminServerHarness {
 protected:
  void TearDown() override {
    if (api_) stopServer();
  }
};

TEST_F(AdminServerTest, DisabledOrKeylessApiNeverListens) {
  config_.AdminAPIEnabled = false;
  AdminApi off(config_, lifecycle_, log_, clock_, nullptr, {});
  off.start();
  EXPECT_EQ(off.port(), 0);
  EXPECT_TRUE(sink_.contains("[ADMIN-API] Dilewati (ADMIN_API_ENABLED=false)."));

  sink_.clear();
  config_.AdminAPIEnabled = true;
  config_.AdminAPIKey = "";
  AdminApi keyless(config_, lifecycle_, log_, clock_, nullptr, {});
  keyless.start();
  EXPECT_EQ(keyless.port(), 0);
  EXPECT_EQ(sink_.lines(), std::vector<std::string>{"[ADMIN-API][WARN] ADMIN_API_KEY belum di-set di .env — Admin "
                                                    "API tidak dijalankan demi keamanan."});
  // Never started: the stop prints nothing.
  sink_.clear();
  keyless.stop(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(sink_.text(), "");
}

TEST_F(AdminServerTest, ListenLineThenSafeStopLine) {
  start(nullptr);
  EXPECT_TRUE(sink_.contains("[ADMIN-API] Mendengarkan di 127.0.0.1:0 (internal, wajib X-API-Key)."));
  api_->stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(sink_.contains("[ADMIN-API]       Admin API berhenti dengan aman."));
  api_.reset();
}

TEST_F(AdminServerTest, PortInUseWarnsAndTheStopFindsNothingToWaitFor) {
  start(nullptr);
  Config second = config_;
  second.AdminAPIPort = std::to_string(api_->port());
  AdminApi clash(second, lifecycle_, log_, clock_, nullptr, {});
  clash.start();
  EXPECT_TRUE(sink_.contains("[ADMIN-API][WARN] Admin API berhenti tidak normal: listen tcp 127.0.0.1:"));
  sink_.clear();
  clash.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(sink_.contains("[ADMIN-API]       Admin API berhenti dengan aman."));
}

TEST_F(AdminServerTest, StopThatOutlivesItsDeadlineIsReportedAndReturns) {
  std::latch entered(1), release(1);
  hooks_.reloadAiConfig = [&] {
    entered.count_down();
    release.wait();
  };
  start(nullptr);
  std::thread caller([&] { client_->Post("/api/admin/system/reload-config", adminKey(), "", "text/plain"); });
  entered.wait();
  api_->stop(std::chrono::steady_clock::now());  // the deadline has already passed
  EXPECT_TRUE(sink_.contains("[ADMIN-API][WARN] Gagal shutdown dengan rapi: context deadline exceeded"));
  release.count_down();
  caller.join();
  api_->stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));  // the abandoned request ends
  api_.reset();
}

TEST_F(AdminServerTest, RouterPrefersExactThenLongestPrefix) {
  struct Case {
    const char* path;
    const char* route;  // nullptr: no route
  };
  const Case cases[] = {
      {"/ping", "/ping"},
      {"/ping/", nullptr},
      {"/", nullptr},
      {"/api/admin/hotel", "/api/admin/hotel"},
      {"/api/admin/hotel/", "/api/admin/hotel/"},
      {"/api/admin/hotel/abc/def", "/api/admin/hotel/"},
      {"/api/admin/hotel-config", "/api/admin/hotel-config"},
      {"/api/admin/hotel-config/jam_checkin", "/api/admin/hotel-config/"},
      {"/api/admin/hotelx", nullptr},
      {"/api/admin/rooms/u-1", "/api/admin/rooms/"},
      {"/api/v1/summary", "/api/v1/summary"},
      {"/api/v1/summary/x", nullptr},
      {"/metrics", "/metrics"},
      {"/metrics/x", nullptr},
  };
  AdminApi api(config_, lifecycle_, log_, clock_, nullptr, {});
  const AdminServer& router = api.server();
  for (const auto& c : cases) {
    const auto* r = router.match(c.path);
    std::string got = r ? r->path : "<none>";
    EXPECT_EQ(got, c.route ? c.route : "<none>") << c.path;
  }
  EXPECT_EQ(router.routes().size(), 27u);
}

TEST(ApiKeyMatchTest, OnlyTheExactKeyPasses) {
  EXPECT_TRUE(apiKeyMatches("rahasia", "rahasia"));
  for (const char* wrong : {"", "Rahasia", "RAHASIA", "rahasia ", " rahasia", "rahasi", "rahasiaa", "rahasia\n"})
    EXPECT_FALSE(apiKeyMatches(wrong, "rahasia")) << "'" << wrong << "'";
  EXPECT_FALSE(apiKeyMatches("", ""));  // an unset key never opens anything
}

// Both guards against near misses of the key, sent byte for byte on the wire (an HTTP client
// would drop or cut some of them). A refusal never echoes what was sent, in the answer or the
// console. Keys longer than the server's header limit are turned away before any guard runs:
// refused all the same, with 431 or 400 instead of 401.
TEST_F(AdminServerTest, GuardsOfBothFamilies) {
  start(nullptr);
  const std::string key = kKey;
  const std::string mib(1 << 20, 'k');
  const std::string kib100(100 << 10, 'k');
  const std::string kib4(4 << 10, 'k');
  struct Case {
    std::string path;
    std::string headers;  // raw header lines, each ending in CRLF
    int status;           // 0: any 4xx refusal before the guard (oversized header)
    std::string sent;     // what must not come back; empty: nothing to look for
  };
  std::vector<Case> cases;
  for (const auto& [path, own, other] : {std::tuple{"/api/v1/summary", "X-API-Key", "X-Admin-API-Key"},
                                         std::tuple{"/metrics", "X-API-Key", "X-Admin-API-Key"},
                                         std::tuple{"/api/admin/dashboard/engine-status", "X-Admin-API-Key",
                                                    "X-API-Key"}}) {
    const std::string h = own, o = other;
    cases.insert(cases.end(), {
        {path, "", 401, ""},                                             // missing
        {path, h + ":\r\n", 401, ""},                                    // empty
        {path, h + ": \r\n", 401, ""},                                   // blank
        {path, o + ": " + key + "\r\n", 401, key},                        // the other family's header
        {path, "Authorization: Bearer " + key + "\r\n", 401, key},        // no other header counts
        {path, "Cookie: " + h + "=" + key + "\r\n", 401, key},
        {path, h + ": RAHASIA-ADMIN-123\r\n", 401, "RAHASIA-ADMIN-123"}, // letter case
        {path, h + ": Rahasia-admin-123\r\n", 401, "Rahasia-admin-123"},
        {path, h + ": " + key + "x\r\n", 401, key + "x"},                  // one byte more
        {path, h + ": " + key.substr(0, key.size() - 1) + "\r\n", 401, ""}, // one byte less
        {path, h + ": " + key + std::string(1, '\0') + "\r\n", 401, ""},    // NUL after the key
        {path, h + ": " + key + std::string(1, '\0') + "x\r\n", 401, ""},
        {path, h + ": rahasia-admin-12\xff\r\n", 401, "rahasia-admin-12\xff"},  // stray byte
        {path, h + ": rahasia-admin-123\xc3\xa9\r\n", 401, "rahasia-admin-123\xc3\xa9"},
        {path, h + ": wrong\r\n" + h + ": " + key + "\r\n", 401, "wrong"},  // the first value decides
        // Blanks around a header value are not part of it under the HTTP rules, so the key
        // with a trailing blank on the wire is the key (the comparison itself refuses "key ",
        // ApiKeyMatchTest); a blank inside the value is kept and refused.
        {path, h + ": " + key + " \r\n", 200, ""},
        {path, h + ": " + key + "\t\r\n", 200, ""},
        {path, h + ": " + key + " x\r\n", 401, key + " x"},
        {path, h + ": " + kib4 + "\r\n", 401, kib4.substr(0, 64)},          // long, within the header limit
        {path, h + ": " + kib100 + "\r\n", 0, kib100.substr(0, 64)},        // over the header limit
        {path, h + ": " + mib + "\r\n", 0, mib.substr(0, 64)},
        {path, h + ": " + key + "\r\n", 200, ""},                           // the key itself
    });
    // Neither guard reads the query.
    cases.push_back({std::string(path) + "?api_key=" + key, "", 401, key});
  }
  cases.push_back({"/api/v1/summary", "x-api-key: " + key + "\r\n", 200, ""});  // names are case-insensitive
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " | " + c.headers.substr(0, 80));
    std::string answer = rawExchange(api_->port(), "GET " + c.path +
                                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                                       c.headers + "\r\n");
    const int status = rawStatus(answer);
    if (c.status == 0) {
      EXPECT_TRUE(status == 431 || status == 400) << answer.substr(0, 200);
    } else {
      EXPECT_EQ(status, c.status) << answer.substr(0, 200);
    }
    if (!c.sent.empty()) {
      EXPECT_EQ(answer.find(c.sent), std::string::npos) << "the answer echoes what was sent";
      EXPECT_FALSE(sink_.contains(c.sent)) << "the console echoes what was sent";
    }
    if (status != 401) continue;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    if (c.path.starts_with("/api/v1/") || c.path.starts_with("/metrics")) {
      EXPECT_EQ(body, "{\"error\":\"unauthorized\"}\n");
    } else {
      Json b = Json::parse(body);
      EXPECT_EQ(b["success"], false);
      EXPECT_EQ(b["error"]["code"], "UNAUTHORIZED");
      EXPECT_EQ(b["error"]["message"], "API Key tidak valid.");
      EXPECT_EQ(b["error"]["detail"], "Header X-Admin-API-Key tidak ditemukan atau tidak valid.");
    }
  }
}

TEST_F(AdminServerTest, UnknownPathIs404BeforeAnyKeyCheck) {
  start(nullptr);
  for (auto headers : {httplib::Headers{}, adminKey(), apiKey()}) {
    for (const char* path : {"/", "/api/admin/unknown", "/ping/x"}) {
      auto r = client_->Get(path, headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 404) << path;
      EXPECT_EQ(r->body, "404 page not found\n");
    }
  }
}

TEST_F(AdminServerTest, PingAnswersEveryMethodAlike) {
  start(nullptr);
  std::vector<httplib::Result> results;
  results.push_back(client_->Get("/ping", apiKey()));
  results.push_back(client_->Post("/ping", apiKey(), "x", "text/plain"));
  results.push_back(client_->Delete("/ping", apiKey()));
  for (auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->body, "{\"pong\":\"pong\",\"status\":\"ok\"}\n");
  }
}

TEST_F(AdminServerTest, HealthReportsUptimeInDurationNotation) {
  start(nullptr);
  clock_.advance(std::chrono::hours(1) + std::chrono::minutes(2) + std::chrono::milliseconds(3500));
  auto r = client_->Get("/health", apiKey());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"status\":\"ok\",\"uptime\":\"1h2m3.5s\"}\n");
}

TEST_F(AdminServerTest, EnvelopeShapeAndFreshRequestIds) {
  start(nullptr);
  auto a = client_->Get("/api/admin/hotel", adminKey());  // no database: 503 envelope
  auto b = client_->Get("/api/admin/hotel", adminKey());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 503);
  Json ea = body(a), eb = body(b);
  std::vector<std::string> keys;
  for (auto& [k, v] : ea.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "error", "meta"}));
  EXPECT_EQ(ea["error"]["code"], "DB_UNAVAILABLE");
  EXPECT_EQ(ea["error"]["message"], "Database Master Data tidak tersedia.");
  EXPECT_FALSE(ea["error"].contains("detail"));  // empty detail is left out
  std::vector<std::string> metaKeys;
  for (auto& [k, v] : ea["meta"].items()) metaKeys.push_back(k);
  EXPECT_EQ(metaKeys, (std::vector<std::string>{"timestamp", "version", "api_version", "request_id"}));
  EXPECT_EQ(ea["meta"]["version"], "1.0.0");
  EXPECT_EQ(ea["meta"]["api_version"], "1.0.0");
  std::regex id("req_[0-9a-f]{16}");
  EXPECT_TRUE(std::regex_match(ea["meta"]["request_id"].get<std::string>(), id));
  EXPECT_NE(ea["meta"]["request_id"], eb["meta"]["request_id"]);  // same second, different ids
  std::regex rfc("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)");
  EXPECT_TRUE(std::regex_match(ea["meta"]["timestamp"].get<std::string>(), rfc));
  EXPECT_EQ(a->body.back(), '\n');
}

TEST(JsonOutTest, EscapesMarkupAndKeepsOneValuePerLine) {
  Json j = Json::object();
  j["b"] = "<script>&</script>";
  j["a"] = 75.0;
  j["c"] = 66.66666666666667;
  j["d"] = std::string("bad\xff utf8");
  j["e"] = "line\nbreak\u2028";
  EXPECT_EQ(encodeJson(j),
            "{\"b\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\",\"a\":75,\"c\":66.66666666666667,"
            "\"d\":\"bad\\ufffd utf8\",\"e\":\"line\\nbreak\\u2028\"}\n");
}

TEST(JsonOutTest, DecodingRejectsWrongTypesAndNonObjects) {
  EXPECT_FALSE(decodeJsonObject(""));
  EXPECT_FALSE(decodeJsonObject("[1]"));
  EXPECT_FALSE(decodeJsonObject("{\"a\":"));
  auto obj = decodeJsonObject(R"({"name":"x","n":1.5,"m":2,"s":null})");
  ASSERT_TRUE(obj);
  int64_t n = 0;
  EXPECT_FALSE(readInt(*obj, "n", n));   // a fraction is not an integer
  EXPECT_TRUE(readInt(*obj, "m", n));
  EXPECT_EQ(n, 2);
  std::string s = "kept";
  EXPECT_TRUE(readString(*obj, "s", s));  // null keeps the value
  EXPECT_EQ(s, "kept");
  EXPECT_FALSE(readString(*obj, "m", s));
}

TEST_F(AdminServerTest, OversizedBodiesAreRefused) {
  start(nullptr);
  std::string big(options_.maxRequestBodyBytes + 1, 'x');
  auto r = client_->Post("/api/admin/agen-lumo/chat", adminKey(), big, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // Methods no route reads a body for carry none at all.
  for (const char* method : {"GET", "DELETE", "HEAD", "OPTIONS"}) {
    SCOPED_TRACE(method);
    velmora::testing::RawConnection c(api_->port());
    (void)c.send(std::string(method) + " /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(velmora::testing::statusOf(c.answer()), 413);
  }
}

TEST_F(AdminServerTest, ASilentClientIsDisconnected) {
  options_.requestTimeout = std::chrono::seconds(1);
  start(nullptr);
  // Open a connection and send only half a request line; the server must give up on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(api_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_GT(::send(fd, "GET /pi", 7, 0), 0);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // returns once the server gives up on the request
  EXPECT_GE(n, 0);
  ::close(fd);
  // The server still answers others.
  auto r = client_->Get("/ping", apiKey());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The server's guard (core/http_server.hpp) stands in front of the router: every hostile
// request is refused with its status before routing, so neither a key guard nor a handler
// runs, whatever the route and key.
TEST_F(AdminServerTest, HostileRequestsNeverReachARoute) {
  std::atomic<int> calls{0};
  AdminServer server(config_, log_, clock_, options_);
  for (auto [path, guard] : {std::pair{"/probe", AdminServer::Guard::ApiKey}, {"/api/admin/probe", AdminServer::Guard::AdminKey}})
    server.add(path, guard, [&](const httplib::Request&, httplib::Response& res) {
      ++calls;
      res.set_content("{}", "application/json");
    });
  server.start();
  ASSERT_GT(server.port(), 0);
  const std::string apiKeyLine = std::string("X-API-Key: ") + kKey + "\r\n";
  const std::string adminKeyLine = std::string("X-Admin-API-Key: ") + kKey + "\r\n";
  for (auto [method, path, key] : {std::tuple{"POST", "/probe", apiKeyLine}, {"PUT", "/api/admin/probe", adminKeyLine},
                                   {"GET", "/no-such-route", std::string()}}) {
    for (const auto& h : velmora::testing::hostileRequests(method, path, key, options_.maxRequestBodyBytes)) {
      SCOPED_TRACE(std::string(method) + " " + path + ": " + h.name);
      velmora::testing::RawConnection c(server.port());
      (void)c.send(h.bytes);  // the server may stop reading once it has refused
      auto answer = c.answer();
      EXPECT_EQ(velmora::testing::statusOf(answer), h.status) << answer.value_or("(no answer)").substr(0, 200);
      EXPECT_EQ(calls, 0);
    }
  }
  // The same routes answer a proper request.
  velmora::testing::RawConnection c(server.port());
  ASSERT_TRUE(c.send("POST /probe HTTP/1.1\r\nHost: x\r\n" + apiKeyLine + "Content-Length: 2\r\n\r\n{}"));
  EXPECT_EQ(velmora::testing::statusOf(c.answer()), 200);
  EXPECT_EQ(calls, 1);
  server.stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

// Forty clients sending one header byte every six seconds hold no server thread: "/ping" is
// answered at once while they are all still connected. (The server has 32 threads.)
TEST_F(AdminServerTest, TricklingClientsDoNotTakeThePing) {
  start(nullptr);
  const size_t clients = std::max<size_t>(40, options_.serverThreads + 1);
  velmora::testing::SlowClients slow(api_->port(), clients, std::chrono::seconds(6));
  ASSERT_TRUE(slow.started());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto asked = std::chrono::steady_clock::now();
  velmora::testing::RawConnection c(api_->port());
  ASSERT_TRUE(c.send(std::string("GET /ping HTTP/1.1\r\nHost: x\r\nX-API-Key: ") + kKey + "\r\n\r\n"));
  auto answer = c.answer(std::chrono::seconds(1));
  EXPECT_EQ(velmora::testing::statusOf(answer), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(slow.cutOff(), 0u) << "the slow clients are held";
}

// Requests sent back to back on one connection are answered in their order: two pings, a
// refused key, a ping again.
TEST_F(AdminServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start(nullptr);
  const std::string ping = std::string("GET /ping HTTP/1.1\r\nHost: x\r\nX-API-Key: ") + kKey + "\r\n\r\n";
  velmora::testing::RawConnection c(api_->port());
  ASSERT_TRUE(c.send(ping + ping + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n" + ping));
  for (int status : {200, 200, 401, 200}) {
    auto answer = c.answer();
    EXPECT_EQ(velmora::testing::statusOf(answer), status) << answer.value_or("(no answer)").substr(0, 200);
  }
}

}  // namespace
}  // namespace velmora::admin::testing
