// A stand-alone monitoring page for the browser test: page servers on loopback in front of a
// fake admin API that answers "/api/v1/summary" with known figures, one page per state the page
// can show. Prints one "PAGE <state> <url>" line per page, then "READY", and serves until
// SIGTERM or SIGINT.
//
// States: ok (two sessions, database up), quiet (no session, database not available, shutdown
// begun, WhatsApp not linked), unauthorized (the page sends a key the API refuses),
// unreachable (nothing listens at the API address), hostile (values that are markup), waiting
// (the device waits for a QR scan and offers a pairing code; every status answer carries a new
// QR code, as WhatsApp's codes change while waiting).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "dashboard/dashboard.hpp"
#include "fake_http_server.hpp"

namespace {

using velmora::Config;
using velmora::dashboard::DashboardServer;
using velmora::testing::FakeHttpServer;

constexpr const char* kKey = "kunci-uji-browser";

const char* const kOkSummary = R"({"data":{
  "database":{"guest_profiles_db":{"handover_aktif":2,"status":"ok","total_chat":321,"total_tamu":17,"total_vip":3},
              "knowledge_db":{"status":"ok","tables":{"knowledge_bases":42},"total":42}},
  "guests":{"max_visit_count":9,"total":17,"vip":3,"with_name":11},
  "memory":{"active_sessions":2,"context_limit":10,"context_turns":7,"newest_activity":"2026-01-01T07:05:00+07:00",
            "oldest_activity":"2026-01-01T06:40:00+07:00","session_expiry":"30m0s"},
  "ownership":{"bot":4,"human":2,"total":7,"ttl_bot":"24h0m0s","ttl_human":"1h0m0s","ttl_waiting":"3m0s","waiting_human":1},
  "system":{"gc_runs":0,"is_shutting_down":false,"memory_alloc_mb":12.3456,"memory_sys_mb":40.5,"pekerjas":23,
            "startup_time":"2026-01-01T06:00:00+07:00","uptime":"1h5m30.25s","uptime_seconds":3930},
  "whatsapp":{"connected":true,"jid":"6281234567890:12@s.whatsapp.net","logged_in":true}},"status":"ok"})";

const char* const kQuietSummary = R"({"data":{
  "database":{"guest_profiles_db":{"status":"tidak tersedia"},"knowledge_db":{"status":"tidak tersedia"}},
  "guests":{"status":"tidak tersedia"},
  "memory":{"active_sessions":0,"context_limit":10,"context_turns":0,"session_expiry":"30m0s"},
  "ownership":{"bot":0,"human":0,"total":0,"ttl_bot":"24h0m0s","ttl_human":"1h0m0s","ttl_waiting":"3m0s","waiting_human":0},
  "system":{"gc_runs":0,"is_shutting_down":true,"memory_alloc_mb":1.5,"memory_sys_mb":8,"pekerjas":3,
            "startup_time":"2026-01-01T06:00:00+07:00","uptime":"2.5s","uptime_seconds":2},
  "whatsapp":{"connected":false,"jid":null,"logged_in":false}},"status":"ok"})";

const char* const kHostileSummary = R"({"data":{
  "system":{"uptime":"<img src=x onerror=\"document.title='pwned'\">","startup_time":"<script>document.title='pwned'</script>"},
  "whatsapp":{"jid":"<b id=\"injected\">x</b>"},
  "database":{"guest_profiles_db":{"status":"<i id=\"injected2\">down</i>"},"knowledge_db":{"status":"ok","total":1,
              "tables":{"<u id=\"injected3\">t</u>":1}}}},"status":"ok"})";

const char* const kWaitingSummary = R"({"data":{
  "database":{"guest_profiles_db":{"status":"ok","total_tamu":0},"knowledge_db":{"status":"ok","total":0}},
  "memory":{"active_sessions":0,"context_limit":10,"context_turns":0,"session_expiry":"30m0s"},
  "system":{"is_shutting_down":false,"pekerjas":9,"uptime":"12s"},
  "whatsapp":{"connected":false,"jid":null,"logged_in":false}},"status":"ok"})";

// Shaped like a linked-device QR code: ref, then three keys in base64, comma-separated. The
// counter makes every answer a new code.
std::string waitingQRCode(int n) {
  return "2@fixture-ref-" + std::to_string(n) +
         "-Xb3lq0Jh1Y5jWkq4m3Vb9pXz7T0uQ2rS8aLdFgHjKlZxCvBnM1qW2eR3tY4uI5oP6aS7dF8gH9jK0lZ1xC2vB3nM4==,"
         "hSk0s3Gz5yFq8uR8mVZb0v6QZ1mP0s2x9vQ4TqJgL1w=,kF3m9Qv8Zp2Ls7Xw1Yr5Tn6Ub4Vc0Md9Ke8Jf3Hg2Ga=,"
         "9xQ8Lh3nV5Rt1Kp4Ws7Zy2Bd6Fc0Gm3Jk8Lp0Qr4=";
}

// Serves the WhatsApp status under a path prefix, guarded by the admin key header like the real
// route; `data` makes the answer's "data" object.
void serveStatus(FakeHttpServer& api, const std::string& prefix, std::function<nlohmann::json()> data) {
  api.server().Get(prefix + "/api/admin/whatsapp/status", [data](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Admin-API-Key") != kKey) {
      res.status = 401;
      res.set_content("{\"error\":\"unauthorized\"}\n", "application/json");
      return;
    }
    res.set_content(nlohmann::json{{"success", true}, {"data", data()}}.dump(), "application/json");
  });
}

// Serves one summary under a path prefix, guarded by the key like the real monitoring route.
void serveSummary(FakeHttpServer& api, const std::string& prefix, const char* body) {
  api.server().Get(prefix + "/api/v1/summary", [body](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-API-Key") != kKey) {
      res.status = 401;
      res.set_content("{\"error\":\"unauthorized\"}\n", "application/json");
      return;
    }
    res.set_content(body, "application/json");
  });
}

}  // namespace

int main() {
  // The signals are taken by sigwait below; blocked before any thread starts so every thread
  // inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  velmora::RealClock clock;
  velmora::StdioSink sink;
  velmora::Logger log(sink, clock);

  FakeHttpServer api;
  serveSummary(api, "/ok", kOkSummary);
  serveSummary(api, "/quiet", kQuietSummary);
  serveSummary(api, "/hostile", kHostileSummary);
  serveSummary(api, "/waiting", kWaitingSummary);
  auto served = std::make_shared<std::atomic<int>>(0);
  serveStatus(api, "/waiting", [served] {
    return nlohmann::json{{"status", "WAITING_QR"}, {"qr_code", waitingQRCode(++*served)}, {"pairing_code", "7K3P-XQ9M"}};
  });
  // A stale code after pairing ended is not offered.
  serveStatus(api, "/quiet", [] {
    return nlohmann::json{{"status", "DISCONNECTED"}, {"qr_code", waitingQRCode(0)}, {"pairing_code", nullptr}};
  });
  serveStatus(api, "/hostile", [] {
    return nlohmann::json{{"status", "WAITING_QR"},
                          {"qr_code", "<svg id=\"injected4\" onload=\"document.title='pwned'\">&amp;</svg>"},
                          {"pairing_code", "<b id=\"injected5\">X</b>"}};
  });
  api.start();

  int closedPort = 0;
  {
    FakeHttpServer gone;
    closedPort = gone.start();
    gone.stop();
  }

  struct Page {
    std::string state;
    std::string baseURL;
    std::string key;
  };
  const std::vector<Page> pages = {
      {"ok", api.baseUrl() + "/ok", kKey},
      {"quiet", api.baseUrl() + "/quiet", kKey},
      {"unauthorized", api.baseUrl() + "/ok", "kunci-yang-salah"},
      {"unreachable", "http://127.0.0.1:" + std::to_string(closedPort), kKey},
      {"hostile", api.baseUrl() + "/hostile", kKey},
      {"waiting", api.baseUrl() + "/waiting", kKey},
  };

  std::vector<std::unique_ptr<Config>> configs;
  std::vector<std::unique_ptr<DashboardServer>> servers;
  for (const auto& p : pages) {
    auto cfg = std::make_unique<Config>();
    cfg->DashboardEnabled = true;
    cfg->DashboardHost = "127.0.0.1";
    cfg->DashboardPort = "0";
    cfg->AdminAPIBaseURL = p.baseURL;
    cfg->AdminAPIKey = p.key;
    auto server = std::make_unique<DashboardServer>(*cfg, log, clock);
    server->start();
    if (server->port() == 0) {
      std::fprintf(stderr, "page %s did not start\n", p.state.c_str());
      return 1;
    }
    log.line("PAGE {} http://127.0.0.1:{}/", p.state, server->port());
    configs.push_back(std::move(cfg));
    servers.push_back(std::move(server));
  }
  log.line("READY");

  int sig = 0;
  sigwait(&stopSignals, &sig);
  for (auto& s : servers) s->stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  api.stop();
  return 0;
}
