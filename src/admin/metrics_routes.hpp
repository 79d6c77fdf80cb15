// "/metrics": the process's counters and gauges in the Prometheus text exposition format 0.0.4,
// behind the same key as the monitoring routes ("X-API-Key").
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "admin/admin_hooks.hpp"
#include "admin/admin_server.hpp"
#include "admin/recent_value.hpp"
#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/metrics.hpp"

namespace velmora::admin {

class MetricsRoutes {
 public:
  struct Sources {
    // The parts that count write their own families.
    std::vector<std::function<void(MetricsText&)>> metricSources;
    // Conversations by owner state; without it the family is left out.
    std::function<OwnershipCounts()> ownershipCounts;
    // Guests waiting in the offline queue; an error (or no database) leaves the gauge out.
    std::function<Result<int64_t>()> offlineQueueDepth;
    // Whether the knowledge index serves; without it the gauge is left out.
    std::function<bool()> knowledgeIndexServing;
  };

  // `db` may be null (no pool gauge). The allocator's figures are reused for `statsMaxAge`.
  // Every reference must outlive this object.
  MetricsRoutes(const Lifecycle& lifecycle, const Clock& clock, Database* db, Sources sources,
                std::chrono::milliseconds statsMaxAge);

  void addRoutesTo(AdminServer& server);

 private:
  void handleMetrics(const httplib::Request&, httplib::Response&);
  std::string metricsText();

  const Lifecycle& lifecycle_;
  const Clock& clock_;
  Database* const db_;
  const Sources sources_;
  RecentValue<std::pair<double, double>> memoryFigures_;  // bytes in use, bytes obtained
};

}  // namespace velmora::admin
