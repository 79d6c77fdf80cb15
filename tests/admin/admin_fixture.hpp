// A running admin API on a loopback port for tests, with a captured console, a fake clock and
// hooks the test can set before start().
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "admin/admin_api.hpp"
#include "admin/json_out.hpp"
#include "fake_clock.hpp"
#include "test_database.hpp"

namespace velmora::admin::testing {

inline constexpr const char* kKey = "rahasia-admin-123";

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

}  // namespace velmora::admin::testing
