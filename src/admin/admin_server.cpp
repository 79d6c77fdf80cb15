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
  auto running = std::make_shared<ServedServer>();
  httplib::Server& srv = running->server();
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  // Every method reaches the router; each handler checks its own methods.
  routeEveryRequestTo(srv, handler);
  useExclusivePort(srv);
  srv.set_payload_max_length(limits_.maxRequestBodyBytes);
  // The library applies that cap to bodies of a stated length only: a body in chunks, or one
  // that runs until the connection closes, would be read whole into memory. Such requests are
  // answered before any body is read. Chunked bodies are refused with 411; a request with
  // neither a length nor chunks has no body by the HTTP rules and is served at once.
  srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using Outcome = httplib::Server::HandlerResponse;
    if (req.has_header("Content-Length")) return Outcome::Unhandled;
    if (req.has_header("Transfer-Encoding")) {
      writePlainError(res, 411, "411 length required");
      return Outcome::Handled;
    }
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE") {
      dispatch(req, res);
      return Outcome::Handled;
    }
    return Outcome::Unhandled;
  });
  // A client that sends nothing cannot hold a server thread: reads and writes on a connection
  // time out; the handlers themselves (scraping, model calls) are not limited here.
  srv.set_read_timeout(limits_.readTimeout);
  srv.set_write_timeout(limits_.writeTimeout);
  srv.set_keep_alive_timeout(limits_.keepAliveTimeout.count());
  // Answers go out at once: without TCP_NODELAY a kept-alive connection waits on the client's
  // delayed acknowledgement (about 40 ms) before the body that follows the headers is sent.
  srv.set_tcp_nodelay(true);
  srv.new_task_queue = [threads = limits_.serverThreads] { return new httplib::ThreadPool(threads); };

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
