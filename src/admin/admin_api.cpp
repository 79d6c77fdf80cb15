#include "admin/admin_api.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/http_server.hpp"
#include "admin/envelope.hpp"
#include "core/time_format.hpp"

namespace velmora::admin {

// The running server with the thread that serves it. Shared with that thread so a stop that
// gives up at its deadline can leave the thread to finish on its own.
namespace {


}  // namespace

AdminOptions AdminOptions::fromEnv() {
  AdminOptions o;
  o.debugLog = getEnvAsBool("ADMIN_API_DEBUG_LOG", false);
  int64_t cap = getEnvAsInt("SCRAPER_MAX_PAGE_BYTES", static_cast<int64_t>(o.scraperMaxPageBytes));
  if (cap > 0) o.scraperMaxPageBytes = static_cast<size_t>(cap);
  return o;
}

bool apiKeyMatches(std::string_view given, std::string_view expected) {
  if (given.empty() || expected.empty()) return false;
  // Comparing digests makes the time independent of both the contents and the lengths.
  const std::string a = sha256(given);
  const std::string b = sha256(expected);
  bool sameDigest = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  return sameDigest && given.size() == expected.size();
}

namespace {

ScraperSettings scraperSettings(const AdminOptions& o) {
  ScraperSettings s;
  s.maxPageBytes = o.scraperMaxPageBytes;
  s.allowAddress = o.scraperAddressPolicy;
  return s;
}

}  // namespace

AdminApi::AdminApi(const Config& config, Lifecycle& lifecycle, Logger& log, Clock& clock, Database* db,
                   AdminHooks hooks, AdminOptions options)
    : config_(config),
      lifecycle_(lifecycle),
      log_(log),
      clock_(clock),
      db_(db),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      scraper_(scraperSettings(options_)),
      databaseCounts_(options_.statsMaxAge),
      guestCounts_(options_.statsMaxAge),
      memoryFigures_(options_.statsMaxAge) {}

AdminApi::~AdminApi() {
  std::shared_ptr<ServedServer> running;
  {
    std::lock_guard lock(mu_);
    running = running_;
  }
  if (running && running->owned()) running->release(running->stopAndWait(std::chrono::steady_clock::time_point::max()));
  joinBackgroundTasks();
}

void AdminApi::joinBackgroundTasks() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

const std::vector<AdminApi::Route>& AdminApi::routes() {
  static const std::vector<Route> kRoutes = {
      {"/ping", &AdminApi::handlePing, Guard::ApiKey},
      {"/health", &AdminApi::handleHealth, Guard::ApiKey},
      {"/api/v1/system", &AdminApi::handleSystemStats, Guard::ApiKey},
      {"/api/v1/database", &AdminApi::handleDatabaseStats, Guard::ApiKey},
      {"/api/v1/whatsapp", &AdminApi::handleWhatsAppStats, Guard::ApiKey},
      {"/api/v1/memory", &AdminApi::handleMemoryStats, Guard::ApiKey},
      {"/api/v1/ownership", &AdminApi::handleOwnershipStats, Guard::ApiKey},
      {"/api/v1/guests", &AdminApi::handleGuestStats, Guard::ApiKey},
      {"/api/v1/summary", &AdminApi::handleSummaryStats, Guard::ApiKey},
      {"/metrics", &AdminApi::handleMetrics, Guard::ApiKey},
      {"/api/admin/knowledge/scrape", &AdminApi::handleKnowledgeScrape, Guard::AdminKey},
      {"/api/admin/dashboard/summary", &AdminApi::handleDashboardSummary, Guard::AdminKey},
      {"/api/admin/dashboard/engine-status", &AdminApi::handleDashboardEngineStatus, Guard::AdminKey},
      {"/api/admin/agen-lumo/chat", &AdminApi::handleAgenLumoChat, Guard::AdminKey},
      {"/api/admin/hotel", &AdminApi::handleHotelDispatch, Guard::AdminKey},
      {"/api/admin/hotel/", &AdminApi::handleHotelItemDispatch, Guard::AdminKey},
      {"/api/admin/room-types", &AdminApi::handleRoomTypeDispatch, Guard::AdminKey},
      {"/api/admin/room-types/", &AdminApi::handleRoomTypeItemDispatch, Guard::AdminKey},
      {"/api/admin/rooms", &AdminApi::handleRoomDispatch, Guard::AdminKey},
      {"/api/admin/rooms/", &AdminApi::handleRoomItemDispatch, Guard::AdminKey},
      {"/api/admin/hotel-config", &AdminApi::handleHotelConfigDispatch, Guard::AdminKey},
      {"/api/admin/hotel-config/", &AdminApi::handleHotelConfigDispatch, Guard::AdminKey},
      {"/api/admin/whatsapp/status", &AdminApi::handleSystemStatus, Guard::AdminKey},
      {"/api/admin/whatsapp/logout", &AdminApi::handleWhatsAppLogout, Guard::AdminKey},
      {"/api/admin/whatsapp/send-message", &AdminApi::handleWhatsAppSendMessage, Guard::AdminKey},
      {"/api/admin/system/reload-config", &AdminApi::handleSystemReloadConfig, Guard::AdminKey},
      {"/api/admin/system/restart", &AdminApi::handleSystemRestart, Guard::AdminKey},
  };
  return kRoutes;
}

const AdminApi::Route* AdminApi::match(std::string_view path) {
  const Route* best = nullptr;
  size_t bestLen = 0;
  for (const auto& r : routes()) {
    std::string_view pattern = r.path;
    bool prefix = pattern.back() == '/';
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

void AdminApi::dispatch(const httplib::Request& req, httplib::Response& res) {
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
  (this->*(route->handler))(req, res);
}

void AdminApi::start() {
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
  srv.set_payload_max_length(options_.maxRequestBodyBytes);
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
  srv.set_read_timeout(options_.readTimeout);
  srv.set_write_timeout(options_.writeTimeout);
  srv.set_keep_alive_timeout(options_.keepAliveTimeout.count());
  // Answers go out at once: without TCP_NODELAY a kept-alive connection waits on the client's
  // delayed acknowledgement (about 40 ms) before the body that follows the headers is sent.
  srv.set_tcp_nodelay(true);
  srv.new_task_queue = [threads = options_.serverThreads] { return new httplib::ThreadPool(threads); };

  std::string address = fmt::format("{}:{}", config_.AdminAPIHost, config_.AdminAPIPort);
  {
    std::lock_guard lock(mu_);
    running_ = running;
  }
  log_.line("[ADMIN-API] Mendengarkan di {} (internal, wajib X-API-Key).", address);

  const BindOutcome bind = running->serve(config_.AdminAPIHost, config_.AdminAPIPort);
  if (bind.port == 0) log_.line("[ADMIN-API][WARN] Admin API berhenti tidak normal: {}", bind.why);
}

int AdminApi::port() const {
  std::lock_guard lock(mu_);
  return running_ ? running_->port() : 0;
}

void AdminApi::stop(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<ServedServer> running;
  {
    std::lock_guard lock(mu_);
    running = running_;
  }
  if (!running) return;
  const bool finished = running->stopAndWait(deadline);
  // Requests still running after the deadline are abandoned; the serving thread ends by itself
  // later and keeps the server alive until then.
  running->release(finished);
  if (!finished) {
    log_.line("[ADMIN-API][WARN] Gagal shutdown dengan rapi: context deadline exceeded");
    return;
  }
  log_.line("[ADMIN-API]       Admin API berhenti dengan aman.");
}

void AdminApi::handlePing(const httplib::Request&, httplib::Response& res) {
  Json body = Json::object();
  body["pong"] = "pong";
  body["status"] = "ok";
  writeJson(res, 200, body);
}

void AdminApi::handleHealth(const httplib::Request&, httplib::Response& res) {
  Json body = Json::object();
  body["status"] = "ok";
  body["uptime"] = formatDuration(clock_.now() - lifecycle_.startupTime());
  writeJson(res, 200, body);
}

bool AdminApi::dbReady() const { return db_ != nullptr && !db_->isClosed(); }

bool AdminApi::answerDbUnavailable(httplib::Response& res) {
  if (dbReady()) return false;
  writeDashError(res, clock_, 503, "DB_UNAVAILABLE", "Database Master Data tidak tersedia.");
  return true;
}

int64_t AdminApi::findId(std::string_view sql, const SqlParams& params) {
  auto row = db_->queryOne(sql, params);
  if (!row || !*row || (*row)->size() == 0) return 0;
  return (*row)->integer(size_t{0}, 0);
}

}  // namespace velmora::admin
