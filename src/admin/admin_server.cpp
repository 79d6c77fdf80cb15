#include "admin/admin_server.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "admin/envelope.hpp"
#include "core/bytes.hpp"

namespace velmora::admin {

bool apiKeyMatches(std::string_view given, std::string_view expected) {
  if (given.empty() || expected.empty()) return false;
  // Comparing digests makes the time independent of both the contents and the lengths.
  const std::string a = sha256(given);
  const std::string b = sha256(expected);
  bool sameDigest = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  return sameDigest && given.size() == expected.size();
}

AdminServer::AdminServer(const Config& config, Logger& log, const Clock& clock, Limits limits)
    : config_(config), log_(log), clock_(clock), limits_(limits) {}

AdminServer::~AdminServer() {
  std::shared_ptr<ServedServer> running;
  {
    MutexLock lock(mu_);
    running = running_;
  }
  if (running && running->owned()) running->stopBy(std::chrono::steady_clock::time_point::max());
}

void AdminServer::add(std::string path, Guard guard, Handler handler) {
  routes_.push_back({std::move(path), guard, std::move(handler)});
}

const AdminServer::Route* AdminServer::match(std::string_view path) const {
  const Route* best = nullptr;
  size_t bestLen = 0;
  for (const auto& r : routes_) {
    std::string_view pattern = r.path;
    bool prefix = !pattern.empty() && pattern.back() == '/';
    bool hit = prefix ? path.substr(0, pattern.size()) == pattern : path == pattern;
    if (hit && pattern.size() > bestLen) {
      best = &r;
      bestLen = pattern.size();
    }
  }
  return best;
}

namespace {

// The first value of a request header, whole. The library's get_header_value goes through a C
// string and would cut a value at its first NUL byte, so "<key>\0<anything>" would pass as the
// key.
std::string_view firstHeaderValue(const httplib::Request& req, const std::string& name) {
  auto range = req.headers.equal_range(name);
  return range.first == range.second ? std::string_view{} : std::string_view(range.first->second);
}

}  // namespace

void AdminServer::dispatch(const httplib::Request& req, httplib::Response& res) const {
  const Route* route = match(req.path);
  if (route == nullptr) {
    writePlainError(res, 404, "404 page not found");
    return;
  }
  if (route->guard == Guard::ApiKey) {
    if (!apiKeyMatches(firstHeaderValue(req, "X-API-Key"), config_.AdminAPIKey)) {
      Json body = Json::object();
      body["error"] = "unauthorized";
      writeJson(res, 401, body);
      return;
    }
  } else if (!apiKeyMatches(firstHeaderValue(req, "X-Admin-API-Key"), config_.AdminAPIKey)) {
    writeDashError(res, clock_, 401, "UNAUTHORIZED", "API Key tidak valid.",
                   "Header X-Admin-API-Key tidak ditemukan atau tidak valid.");
    return;
  }
  route->handler(req, res);
}

void AdminServer::start() {
  if (!config_.AdminAPIEnabled) {
    log_.line("[ADMIN-API] Dilewati (ADMIN_API_ENABLED=false).");
    return;
  }
  if (config_.AdminAPIKey.empty()) {
    log_.line("[ADMIN-API][WARN] ADMIN_API_KEY belum di-set di .env — Admin API tidak dijalankan demi keamanan.");
    return;
  }
  ServerLimits limits;
  // Only the methods the routes read a body for may carry one: a GET or DELETE with a body is
  // refused unread.
  limits.bodyLimit = [max = limits_.maxRequestBodyBytes](const std::string& method, const std::string&) -> size_t {
    return method == "POST" || method == "PUT" || method == "PATCH" ? max : 0;
  };
  limits.maxBufferedBodyBytes = 16 * limits_.maxRequestBodyBytes;
  limits.requestTimeout = limits_.requestTimeout;
  limits.writeTimeout = limits_.writeTimeout;
  limits.idleTimeout = limits_.keepAliveTimeout;
  limits.threads = limits_.serverThreads;
  limits.maxConnections = limits_.maxConnections;
  // Bodies, headers and slow clients are bounded by the server's guard before any of this
  // runs: a refused request never reaches the router. The handlers themselves (scraping,
  // model calls) are not time-limited here.
  auto running = std::make_shared<ServedServer>(std::move(limits));
  // Every method reaches the router; each handler checks its own methods.
  routeEveryRequestTo(running->server(), [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });

  std::string address = fmt::format("{}:{}", config_.AdminAPIHost, config_.AdminAPIPort);
  {
    MutexLock lock(mu_);
    running_ = running;
  }
  log_.line("[ADMIN-API] Mendengarkan di {} (internal, wajib X-API-Key).", address);

  const BindOutcome bind = running->serve(config_.AdminAPIHost, config_.AdminAPIPort);
  if (bind.port == 0) log_.line("[ADMIN-API][WARN] Admin API berhenti tidak normal: {}", bind.why);
}

int AdminServer::port() const {
  MutexLock lock(mu_);
  return running_ ? running_->port() : 0;
}

void AdminServer::stop(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<ServedServer> running;
  {
    MutexLock lock(mu_);
    running = running_;
  }
  if (!running) return;
  // Requests still running after the deadline are abandoned.
  if (!running->stopBy(deadline)) {
    log_.line("[ADMIN-API][WARN] Gagal shutdown dengan rapi: context deadline exceeded");
    return;
  }
  log_.line("[ADMIN-API]       Admin API berhenti dengan aman.");
}

}  // namespace velmora::admin
