// A running admin API on a loopback port for tests, with a captured console, a fake clock and
// hooks the test can set before start().
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/admin_api.hpp"
#include "admin/json_out.hpp"
#include "fake_clock.hpp"
#include "test_database.hpp"

namespace velmora::admin::testing {

inline constexpr const char* kKey = "rahasia-admin-123";

// Texts that would change a statement built by pasting: quotes of each kind, comments,
// statement ends, LIKE wildcards, placeholder marks, backslash escapes, a NUL byte, multi-byte
// characters. At most 32 bytes each (the narrowest column, rooms.number) and without leading
// or trailing blanks (names and numbers are trimmed).
inline const std::vector<std::string>& sqlPayloads() {
  static const std::vector<std::string> payloads = {
      "x'); DROP TABLE hotels;--",
      "\" OR \"1\"=\"1",
      "a' OR 1=1 #",
      "\\' OR 1=1 -- \\",
      "%_ LIKE '%' ESCAPE '\\'",
      "`id`=0x41 /* c */ UNION",
      "? ?? :name $1 @v",
      "\\0 \\n \\Z ''''",
      std::string("nul\0byte", 8),
      "Kamar \xE2\x80\x98" "Deluxe\xE2\x80\x99 \xC3\xA9\xF0\x9F\x8F\xA8",
  };
  return payloads;
}

// Sends `request` byte for byte on a fresh loopback connection and returns everything the
// server answers until it closes (empty when it answered nothing). The request should say
// "Connection: close"; the sending side is left open, as a half-closed client counts as gone
// for the server, which then writes no answer. Unlike an HTTP client this
// passes any header value unchanged: NUL bytes, stray bytes, megabytes.
inline std::string rawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  // The server may answer and close before it has read everything; a failed send then ends
  // the sending, and the answer is still read.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Read until the answer is complete by its Content-Length (a server that could not parse
  // the request may keep the connection open), or until the server closes.
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos) continue;
    std::string head = answer.substr(0, headEnd);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = head.find("\r\ncontent-length:");
    if (at != std::string::npos && answer.size() >= headEnd + 4 + std::stoul(head.substr(at + 17))) break;
  }
  ::close(fd);
  return answer;
}

// The status code of a raw answer ("HTTP/1.1 401 Unauthorized" -> 401); 0 when there is none.
inline int rawStatus(const std::string& answer) {
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

class AdminServerHarness {
 public:
  AdminServerHarness() : log_(sink_, clock_), lifecycle_(clock_) {
    config_.AdminAPIEnabled = true;
    config_.AdminAPIHost = "127.0.0.1";
    config_.AdminAPIPort = "0";
    config_.AdminAPIKey = kKey;
    config_.LiteLLMBaseURL = "http://127.0.0.1:1/v1";
    config_.LiteLLMModelKompleks = "model-kompleks";
    config_.LiteLLMModelPro = "model-pro";
    config_.SesiChatExpiry = std::chrono::minutes(30);
    config_.OwnerTTLBot = std::chrono::hours(24);
    config_.OwnerTTLHuman = std::chrono::hours(2);
    config_.OwnerTTLWaitingHuman = std::chrono::minutes(3);
    lifecycle_.setStartupTime(clock_.now());
  }

  // Starts the API over `db` (may be null) and returns a client bound to its port.
  void start(Database* db) {
    api_ = std::make_unique<AdminApi>(config_, lifecycle_, log_, clock_, db, hooks_, options_);
    api_->start();
    ASSERT_GT(api_->port(), 0) << sink_.text();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", api_->port());
    client_->set_read_timeout(std::chrono::seconds(60));
  }

  void stopServer() {
    if (api_) api_->stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }

  httplib::Headers adminKey(const std::string& company = {}) const {
    httplib::Headers h{{"X-Admin-API-Key", kKey}};
    if (!company.empty()) h.emplace("X-Company-Id", company);
    return h;
  }
  httplib::Headers apiKey() const { return {{"X-API-Key", kKey}}; }

  // Body parsed as JSON (ordered, so the key order of the answer can be checked).
  static Json body(const httplib::Result& r) { return Json::parse(r->body); }

  velmora::testing::FakeClock clock_;
  CaptureSink sink_;
  Logger log_;
  Lifecycle lifecycle_;
  Config config_;
  AdminHooks hooks_;
  AdminOptions options_;
  std::unique_ptr<AdminApi> api_;
  std::unique_ptr<httplib::Client> client_;
};

// A test suite with a database of its own (created once, named `Name`, emptied before every
// test) next to the API harness; the server a test started is stopped after it.
template <const char* Name>
class DatabaseSuite : public ::testing::Test, public AdminServerHarness {
 protected:
  static void SetUpTestSuite() { VELMORA_REQUIRE_TEST_DB(db_, Name); }
  static void TearDownTestSuite() { db_.reset(); }
  // Skips the test without a database: a derived SetUp returns when IsSkipped().
  void SetUp() override {
    if (!db_) GTEST_SKIP();
    db_->truncateAll();
  }
  void TearDown() override {
    if (api_) stopServer();
  }

  static inline std::unique_ptr<velmora::testing::TestDatabase> db_;
};

}  // namespace velmora::admin::testing
