// The internal admin HTTP API as the process runs it: one AdminServer (binding, key guards,
// router) with every route group on it. Operators and the hotel panel read statistics, control
// the WhatsApp link and the engine, maintain hotel configuration and master data, scrape pages
// into the knowledge base and ask the analysis agent about recent conversations.
//
// This class only assembles: each group is built with the part of AdminHooks and AdminOptions it
// uses and adds its own routes. The groups, in the order their routes are added:
//   MonitoringRoutes  "/ping", "/health", "/api/v1/..."           (monitoring_routes.hpp)
//   MetricsRoutes     "/metrics"                                   (metrics_routes.hpp)
//   KnowledgeRoutes   "/api/admin/knowledge/scrape", ".../agen-lumo/chat" (knowledge_routes.hpp)
//   DashboardRoutes   "/api/admin/dashboard/..."                   (dashboard_routes.hpp)
//   MasterDataRoutes  "/api/admin/hotel", ".../room-types", ".../rooms" (master_data_routes.hpp)
//   HotelConfigRoutes "/api/admin/hotel-config"                    (hotel_config_routes.hpp)
//   SystemRoutes      "/api/admin/whatsapp/...", ".../system/..."  (system_routes.hpp)
#pragma once

#include <chrono>
#include <cstddef>

#include "admin/admin_hooks.hpp"
#include "admin/admin_server.hpp"
#include "admin/dashboard_routes.hpp"
#include "admin/hotel_config_routes.hpp"
#include "admin/knowledge_routes.hpp"
#include "admin/master_data_routes.hpp"
#include "admin/metrics_routes.hpp"
#include "admin/monitoring_routes.hpp"
#include "admin/scraper.hpp"
#include "admin/system_routes.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"

namespace velmora::admin {

// Limits and switches of this implementation beyond the panel's settings: the server's connection
// limits (AdminServer::Limits) and the ones below.
struct AdminOptions : AdminServer::Limits {
  // The database counts and the allocator's memory figures of the monitoring endpoints
  // ("/api/v1/database", "/api/v1/guests", "/api/v1/system", the summary and "/metrics") are
  // reused for this long; 0 takes them on every request. (Reading the allocator's figures locks
  // every heap arena.)
  std::chrono::milliseconds statsMaxAge{1000};
  size_t scraperMaxPageBytes = 5 << 20;           // SCRAPER_MAX_PAGE_BYTES
  bool debugLog = false;                          // ADMIN_API_DEBUG_LOG: print full model requests
  // Which addresses the scraper may connect to; tests widen it to one loopback address.
  AddressPolicy scraperAddressPolicy;             // empty: isIPSafe

  // Reads ADMIN_API_DEBUG_LOG (default false) and SCRAPER_MAX_PAGE_BYTES (default 5 MiB).
  static AdminOptions fromEnv();
};

class AdminApi {
 public:
  // `db` may be null (no database: the figures and endpoints degrade as each route says).
  // Every reference must outlive this object.
  AdminApi(const Config& config, Lifecycle& lifecycle, Logger& log, Clock& clock, Database* db, const AdminHooks& hooks,
           const AdminOptions& options = {});
  // Stops the server (waiting for its requests), then joins the restart tasks.
  ~AdminApi() = default;
  AdminApi(const AdminApi&) = delete;
  AdminApi& operator=(const AdminApi&) = delete;

  // See AdminServer: start() binds and serves in the background, stop() is graceful until the
  // deadline, port() is the bound port (0 when not listening).
  void start() { server_.start(); }
  void stop(std::chrono::steady_clock::time_point deadline) { server_.stop(deadline); }
  int port() const { return server_.port(); }

  // The server with every route on it (routing, guards, dispatch).
  const AdminServer& server() const { return server_; }

  // Joins the restart tasks already started (tests).
  void joinBackgroundTasks() { system_.joinBackgroundTasks(); }

 private:
  MonitoringRoutes monitoring_;
  MetricsRoutes metrics_;
  KnowledgeRoutes knowledge_;
  DashboardRoutes dashboard_;
  MasterDataRoutes masterData_;
  HotelConfigRoutes hotelConfig_;
  SystemRoutes system_;
  // Last, so that it is destroyed first: no request runs once the groups go.
  AdminServer server_;
};

}  // namespace velmora::admin
