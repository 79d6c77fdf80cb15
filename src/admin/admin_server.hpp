// The admin API's HTTP server: binding, the two key guards and the router. It knows no route
// of its own; each route group (monitoring_routes.hpp, dashboard_routes.hpp, …) adds its
// routes before start().
//
// Two route families share one key: the monitoring routes ("/ping", "/health", "/api/v1/...",
// "/metrics") check "X-API-Key" and answer plain JSON objects; the admin routes
// ("/api/admin/...") check "X-Admin-API-Key" and answer the envelope of envelope.hpp. A path that
// matches no route is answered 404 before any key is looked at. The server never starts without
// a key.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/http_server.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"

namespace velmora::admin {

// Whether `given` equals `expected`, byte for byte and in length, in time that does not depend
// on where they differ. An empty `given` never matches.
bool apiKeyMatches(std::string_view given, std::string_view expected);

class AdminServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  enum class Guard {
    ApiKey,    // "X-API-Key"; a refusal is {"error":"unauthorized"}
    AdminKey,  // "X-Admin-API-Key"; a refusal is the envelope's UNAUTHORIZED error
  };
  struct Route {
    std::string path;  // exact, or a prefix when it ends in "/"
    Guard guard;
    Handler handler;
  };

  // Limits of the connections the server accepts (ServedServer, core/http_server.hpp; the
  // header limits are its defaults).
  struct Limits {
    size_t maxRequestBodyBytes = 1 << 20;              // POST, PUT, PATCH; larger bodies (any on other methods) answer 413, unread
    std::chrono::milliseconds requestTimeout{10'000};  // a whole request, headers and body
    std::chrono::milliseconds writeTimeout{10'000};    // an answer, from its first byte
    std::chrono::milliseconds keepAliveTimeout{5'000}; // idle connections are closed after this
    // Handler threads: requests served at once. A connection holds one only while its request
    // is handled, never while it waits for a request.
    size_t serverThreads = 32;
    size_t maxConnections = 256;  // held at once; beyond it the oldest waiting one makes room
  };

  // Uses AdminAPIEnabled, AdminAPIHost, AdminAPIPort and AdminAPIKey of `config`. Every reference
  // must outlive this object, and so must whatever the added handlers use.
  AdminServer(const Config& config, Logger& log, const Clock& clock, Limits limits);
  // Stops serving and waits for the requests still running.
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Adds a route. Only before start(): the table is read without a lock while serving.
  void add(std::string path, Guard guard, Handler handler);

  // The routes in the order they were added, and the router's choice for a path: the exact
  // route, else the longest prefix route; null for none.
  const std::vector<Route>& routes() const { return routes_; }
  const Route* match(std::string_view path) const;

  // Answers one request as the server does (routing, guards, handler).
  void dispatch(const httplib::Request& req, httplib::Response& res) const;

  // startAdminAPI: prints why it does not start, or binds, prints the listening line and
  // serves on a background thread. Returns at once.
  void start();
  // stopAdminAPI: graceful stop bounded by `deadline`; prints the outcome. Nothing when the
  // server never started.
  void stop(std::chrono::steady_clock::time_point deadline);
  // The bound port (useful with ADMIN_API_PORT=0); 0 when not listening.
  int port() const;

 private:
  const Config& config_;
  Logger& log_;
  const Clock& clock_;
  const Limits limits_;
  std::vector<Route> routes_;

  mutable Mutex mu_;
  std::shared_ptr<ServedServer> running_ GUARDED_BY(mu_);  // adminServer; set once by start()
};

}  // namespace velmora::admin
