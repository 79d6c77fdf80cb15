/*
 * Builds the admin API from its parts. Settings start from the defaults in AdminOptions and are
 * overridden from the environment; the constructor then deals hooks and options out to the route
 * groups. Each group registers itself on the shared server in the constructor body, so the routes
 * are in place before start() can be called.
 */
#include "admin/admin_api.hpp"

namespace velmora::admin {

AdminOptions AdminOptions::fromEnv() {
  AdminOptions o;
  o.debugLog = getEnvAsBool("ADMIN_API_DEBUG_LOG", false);
  int64_t cap = getEnvAsInt("SCRAPER_MAX_PAGE_BYTES", static_cast<int64_t>(o.scraperMaxPageBytes));
  // Zero or a negative number keeps the default; cast to size_t, -1 would become a practically
  // unlimited page size.
  if (cap > 0) o.scraperMaxPageBytes = static_cast<size_t>(cap);
  return o;
}

namespace {

ScraperSettings scraperSettings(const AdminOptions& o) {
  ScraperSettings s;
  s.maxPageBytes = o.scraperMaxPageBytes;
  s.allowAddress = o.scraperAddressPolicy;
  return s;
}

}  // namespace

// The braced hook lists are matched by position, so their order must follow the receiving type:
// swapping waStatus and waQrCode, which share one type, would still compile.
AdminApi::AdminApi(const Config& config, Lifecycle& lifecycle, Logger& log, Clock& clock, Database* db,
                   const AdminHooks& hooks, const AdminOptions& options)
    : monitoring_(config, lifecycle, clock, db,
                  {hooks.whatsappState, hooks.sendPacing, hooks.ownershipCounts, hooks.chatMemoryStats,
                   hooks.knowledgeIndexServing, hooks.voiceNotes},
                  options.statsMaxAge),
      metrics_(lifecycle, clock, db,
               {hooks.metricSources, hooks.ownershipCounts, hooks.offlineQueueDepth, hooks.knowledgeIndexServing},
               options.statsMaxAge),
      knowledge_(config, lifecycle, log, clock, db, hooks.aiCall, scraperSettings(options), options.debugLog),
      dashboard_(clock, db, {hooks.whatsappState, hooks.ownershipCounts}),
      masterData_(clock, log, db),
      hotelConfig_(clock, log, db),
      system_(lifecycle, log, clock,
              {hooks.whatsappState, hooks.waStatus, hooks.waQrCode, hooks.waPairingCode, hooks.waLogout,
               hooks.waSendText, hooks.waUserServer, hooks.waLidChatFor, hooks.reloadAiConfig}),
      server_(config, log, clock, options) {
  monitoring_.addRoutesTo(server_);
  metrics_.addRoutesTo(server_);
  knowledge_.addRoutesTo(server_);
  dashboard_.addRoutesTo(server_);
  masterData_.addRoutesTo(server_);
  hotelConfig_.addRoutesTo(server_);
  system_.addRoutesTo(server_);
}

}  // namespace velmora::admin
