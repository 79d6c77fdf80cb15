// The panel's dashboard overview behind "X-Admin-API-Key": headline statistics, the
// conversation chart, engine state, progress cards, recent activities and notifications
// ("/api/admin/dashboard/summary"), and the engine state alone
// ("/api/admin/dashboard/engine-status"). Every block falls back on its own; both routes always
// answer with success.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <httplib.h>

#include "admin/admin_hooks.hpp"
#include "admin/admin_server.hpp"
#include "admin/json_out.hpp"
#include "core/clock.hpp"
#include "core/database.hpp"

namespace velmora::admin {

// "Senin".."Minggu" / "Mon".."Sun" label of a weekday (0 = Sunday as in struct tm).
std::string dayLabel(int weekday, bool english);

// Relative time of a stored timestamp for the dashboard: {"time", "timestamp"}.
struct RelativeTime {
  std::string time;
  std::string timestamp;
};
RelativeTime relativeTime(const std::string& stored, TimePoint now);

class DashboardRoutes {
 public:
  struct Sources {
    std::function<WhatsAppState()> whatsappState;      // the "whatsapp_bot" engine state
    std::function<OwnershipCounts()> ownershipCounts;  // "active_conversations" is their total
  };

  // `db` may be null (every figure falls back). Every reference must outlive this object.
  DashboardRoutes(const Clock& clock, Database* db, Sources sources);

  void addRoutesTo(AdminServer& server);

 private:
  void handleDashboardSummary(const httplib::Request&, httplib::Response&);
  void handleDashboardEngineStatus(const httplib::Request&, httplib::Response&);

  double aiResponseRate(const std::string& companyID);
  Json buildDashStats(const std::string& companyID, double& aiResponseRate);
  Json buildDashAnalyticsChart(const std::string& companyID, const std::string& lang, const std::string& period);
  Json buildDashEngineStatus();
  Json buildDashProgressCards(const std::string& companyID, double aiResponseRate);
  Json buildDashRecentActivities(const std::string& companyID);
  Json buildDashNotifications(const std::string& companyID, int64_t& unread);

  const Clock& clock_;
  Database* const db_;
  const Sources sources_;
};

}  // namespace velmora::admin
