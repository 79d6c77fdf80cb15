/*
 * Builds the whole "/metrics" answer anew for each request, one family after the other, into a
 * single text. The registered metric sources write first, then the gauges fed by optional sources
 * and the database pool, then the figures of the process itself. A gauge whose source or database
 * is absent is left out and the rest is still served. Only the allocator's figures are kept
 * between requests.
 */
#include "admin/metrics_routes.hpp"

#include "admin/db_access.hpp"
#include "admin/process_figures.hpp"

namespace velmora::admin {

MetricsRoutes::MetricsRoutes(const Lifecycle& lifecycle, const Clock& clock, Database* db, Sources sources,
                             std::chrono::milliseconds statsMaxAge)
    : lifecycle_(lifecycle), clock_(clock), db_(db), sources_(std::move(sources)), memoryFigures_(statsMaxAge) {}

void MetricsRoutes::addRoutesTo(AdminServer& server) {
  // The handler captures this object's address, so the object must stay in place for as long as
  // the server can call the route.
  server.add("/metrics", AdminServer::Guard::ApiKey, [this](const auto& req, auto& res) { handleMetrics(req, res); });
}

std::string MetricsRoutes::metricsText() {
  MetricsText out;
  for (const auto& source : sources_.metricSources) source(out);

  if (sources_.ownershipCounts) {
    const OwnershipCounts c = sources_.ownershipCounts();
    out.family("velmora_conversations", "gauge", "Conversations with an ownership entry, by owner state.");
    out.sample("velmora_conversations", {{"state", "BOT"}}, static_cast<double>(c.bot));
    out.sample("velmora_conversations", {{"state", "HUMAN"}}, static_cast<double>(c.human));
    out.sample("velmora_conversations", {{"state", "WAITING_HUMAN"}}, static_cast<double>(c.waitingHuman));
  }
  // The readiness test comes before the call, so no query is tried on a database that is not
  // ready. A failed read leaves the gauge out, since a 0 would read as an empty queue.
  if (sources_.offlineQueueDepth && dbReady(db_)) {
    if (auto depth = sources_.offlineQueueDepth()) {
      out.family("velmora_offline_queue_depth", "gauge", "Guests queued outside working hours, waiting for the opening.");
      out.sample("velmora_offline_queue_depth", static_cast<double>(*depth));
    }
  }
  if (sources_.knowledgeIndexServing) {
    out.family("velmora_knowledge_index_serving", "gauge",
               "1 while the knowledge search answers from its in-process index, 0 while it runs the statements.");
    out.sample("velmora_knowledge_index_serving", sources_.knowledgeIndexServing() ? 1.0 : 0.0);
  }
  if (db_ != nullptr) {
    const DbStats pool = db_->stats();
    out.family("velmora_db_connections", "gauge", "Database pool connections, by state.");
    out.sample("velmora_db_connections", {{"state", "in_use"}}, static_cast<double>(pool.inUse));
    out.sample("velmora_db_connections", {{"state", "idle"}}, static_cast<double>(pool.idle));
  }

  // The dereference relies on the lambda never returning nullopt: get() then has a value on every
  // path, kept or fresh.
  const auto [heapInUse, heapObtained] = *memoryFigures_.get([] { return std::optional(memoryFigures()); });
  out.family("velmora_process_resident_memory_bytes", "gauge", "Resident set size of the process.");
  // The kernel gives this field in kB: 2048 becomes 2097152 bytes.
  out.sample("velmora_process_resident_memory_bytes", static_cast<double>(procStatus("VmRSS:")) * 1024);
  out.family("velmora_heap_inuse_bytes", "gauge", "Heap bytes in use according to the allocator.");
  out.sample("velmora_heap_inuse_bytes", heapInUse);
  out.family("velmora_heap_obtained_bytes", "gauge", "Heap bytes the allocator obtained from the system.");
  out.sample("velmora_heap_obtained_bytes", heapObtained);
  out.family("velmora_process_threads", "gauge", "Live threads of the process.");
  out.sample("velmora_process_threads", static_cast<double>(procStatus("Threads:")));
  out.family("velmora_uptime_seconds", "gauge", "Seconds since the process started.");
  // A floating-point duration keeps the fraction: 1500 ms is written as 1.5.
  out.sample("velmora_uptime_seconds",
             std::chrono::duration<double>(clock_.now() - lifecycle_.startupTime()).count());
  return out.text();
}

void MetricsRoutes::handleMetrics(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content(metricsText(), kMetricsContentType);
}

}  // namespace velmora::admin
