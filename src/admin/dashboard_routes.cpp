/*
 * Turns SQL counts, recent rows and two callbacks into the dashboard's JSON. The summary handler
 * reads the company, language and period from the request, then calls one builder per block; each
 * builder returns a default when the database is unusable or its query fails, so no error reaches
 * the response. The company id picks between a plain and a filtered form of each statement. The
 * stats builder also hands its response rate to the progress cards, so it has to run before them.
 */
#include "admin/dashboard_routes.hpp"

#include <cmath>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "admin/db_access.hpp"
#include "admin/envelope.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"

namespace velmora::admin {

namespace {

// An empty id and "0" both mean every company; any other text is bound as the filter.
bool companyFiltered(const std::string& companyID) { return !companyID.empty() && companyID != "0"; }

// Runs the filtered form (company bound first) or the plain one.
Result<std::vector<Row>> queryScoped(Database& db, const std::string& companyID, const std::string& plain,
                                     const std::string& filtered, SqlParams tail = {}) {
  if (!companyFiltered(companyID)) return db.query(plain, tail);
  SqlParams args{companyID};
  // The company goes in front because the filtered statements have `company_id = ?` ahead of any
  // other placeholder. For company "12" and a tail of {7} the bound list is {"12", 7}, matching
  // `company_id = ? ... LIMIT ?`.
  for (auto& v : tail) args.push_back(std::move(v));
  return db.query(filtered, args);
}

// `db` is dereferenced only when `ready` is true, so a null pointer is fine with false. The caller
// passes `ready` so that several counts can share one dbReady check. A failed count gives 0, the
// same as an empty table.
int64_t countScoped(Database* db, bool ready, const std::string& companyID, const std::string& plain,
                    const std::string& filtered) {
  if (!ready) return 0;
  auto r = companyFiltered(companyID) ? db->queryInt(filtered, {companyID}) : db->queryInt(plain);
  return r.value_or(0);
}

Json statItem(const char* key, const char* label, Json value, const char* icon, const char* color) {
  Json j = Json::object();
  j["key"] = key;
  j["label"] = label;
  j["value"] = std::move(value);
  j["change"] = "-";
  j["trend"] = "neutral";
  j["icon"] = icon;
  j["color"] = color;
  return j;
}

// "YYYY-MM-DD" alone, or any form parseTimestamp reads.
std::optional<TimePoint> parseDate(const std::string& text) {
  std::tm tm{};
  // The length test keeps strptime from accepting the first ten characters of a longer timestamp
  // and silently dropping its time. timegm reads the date as midnight UTC whatever the server's
  // zone. Ten characters that do not fit the pattern still get a try with parseTimestamp.
  if (text.size() == 10 && strptime(text.c_str(), "%Y-%m-%d", &tm) != nullptr)
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  if (auto t = parseTimestamp(text)) return *t;
  return std::nullopt;
}

}  // namespace

std::string dayLabel(int weekday, bool english) {
  static const char* kEn[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kId[] = {"Minggu", "Senin", "Selasa", "Rabu", "Kamis", "Jumat", "Sabtu"};
  // Guards the array index; the tables hold exactly the entries 0 to 6.
  if (weekday < 0 || weekday > 6) return "-";
  return english ? kEn[weekday] : kId[weekday];
}

RelativeTime relativeTime(const std::string& stored, TimePoint now) {
  auto t = parseTimestamp(stored);
  // Text that cannot be parsed is passed through as the timestamp, so the caller still has the
  // stored value to show.
  if (!t) return {"-", stored};
  RelativeTime out;
  out.timestamp = formatRFC3339UTC(*t);
  // Fractional hours are compared strictly and then cut to whole units: 49 hours gives "2 hari",
  // exactly 24 hours still gives "24 jam", and exactly 60 minutes gives "60 menit". A time in the
  // future is negative, fails every test and ends as "Baru saja".
  double hours = std::chrono::duration<double, std::ratio<3600>>(now - *t).count();
  double minutes = hours * 60;
  if (hours > 24) out.time = fmt::format("{} hari yang lalu", static_cast<int64_t>(hours / 24));
  else if (hours > 1) out.time = fmt::format("{} jam yang lalu", static_cast<int64_t>(hours));
  else if (minutes > 1) out.time = fmt::format("{} menit yang lalu", static_cast<int64_t>(minutes));
  else out.time = "Baru saja";
  return out;
}

DashboardRoutes::DashboardRoutes(const Clock& clock, Database* db, Sources sources)
    : clock_(clock), db_(db), sources_(std::move(sources)) {}

void DashboardRoutes::addRoutesTo(AdminServer& server) {
  using Guard = AdminServer::Guard;
  // Both handlers hold a bare `this`, so this object must stay alive for as long as the server can
  // dispatch to them.
  server.add("/api/admin/dashboard/summary", Guard::AdminKey,
             [this](const auto& req, auto& res) { handleDashboardSummary(req, res); });
  server.add("/api/admin/dashboard/engine-status", Guard::AdminKey,
             [this](const auto& req, auto& res) { handleDashboardEngineStatus(req, res); });
}

// The percentage of sessions that were not handed to a human, over all stored rows in scope rather
// than over the chart's period. With 200 sessions and 30 handovers it is (200 - 30) * 100 / 200 =
// 85. Without usable data it is 100.
double DashboardRoutes::aiResponseRate(const std::string& companyID) {
  if (!dbReady(db_)) return 100;
  auto rows = queryScoped(*db_, companyID,
                          "SELECT SUM(total_sessions), SUM(human_handover_count) FROM analytics_conversations",
                          "SELECT SUM(total_sessions), SUM(human_handover_count) FROM analytics_conversations WHERE "
                          "company_id = ?");
  // SUM over no rows still returns one row holding NULL, so an empty table is caught by isNull and
  // not by empty().
  if (!rows || rows->empty() || (*rows)[0].isNull(0)) return 100;
  double sessions = (*rows)[0].number(size_t{0});
  double handovers = (*rows)[0].number(size_t{1}, 0);
  if (sessions <= 0) return 100;
  // Multiplying first gives the documented figure for 2 of 3 (66.66666666666667).
  return (sessions - handovers) * 100 / sessions;
}

Json DashboardRoutes::buildDashStats(const std::string& companyID, double& rate) {
  bool ready = dbReady(db_);
  // Calling an empty std::function would throw, hence the test. The callback takes no company, so
  // this figure is not narrowed by the filter as the two counts below are.
  int64_t active = sources_.ownershipCounts ? sources_.ownershipCounts().total : 0;
  int64_t guests = countScoped(db_, ready, companyID, "SELECT COUNT(*) FROM crm_leads",
                               "SELECT COUNT(*) FROM crm_leads WHERE company_id = ?");
  int64_t knowledge = countScoped(db_, ready, companyID, "SELECT COUNT(*) FROM knowledge_bases",
                                  "SELECT COUNT(*) FROM knowledge_bases WHERE company_id = ?");
  // Stored in the caller's variable as well as shown in the list, which spares the progress cards
  // a second query.
  rate = aiResponseRate(companyID);
  Json list = Json::array();
  list.push_back(statItem("active_conversations", "Active Conversations", active, "bi-chat-dots", "primary"));
  list.push_back(statItem("total_guests", "Total Guests", guests, "bi-people", "success"));
  list.push_back(statItem("knowledge_entries", "Knowledge Entries", knowledge, "bi-book", "warning"));
  list.push_back(statItem("ai_response_rate", "AI Response Rate", rate, "bi-activity", "info"));
  return list;
}

Json DashboardRoutes::buildDashAnalyticsChart(const std::string& companyID, const std::string& lang,
                                       const std::string& period) {
  // An unknown period counts as 7. The number is used as a row LIMIT, so when dates are missing
  // the chart reaches further back than that many days.
  int64_t limit = period == "30d" ? 30 : period == "90d" ? 90 : 7;
  bool english = lang == "en";
  struct Point {
    std::string label;
    int64_t total;
    int64_t resolved;
  };
  std::vector<Point> points;
  if (dbReady(db_)) {
    auto rows = queryScoped(*db_, companyID,
                            "SELECT date, total_sessions, human_handover_count FROM analytics_conversations ORDER BY "
                            "date DESC LIMIT ?",
                            "SELECT date, total_sessions, human_handover_count FROM analytics_conversations WHERE "
                            "company_id = ? ORDER BY date DESC LIMIT ?",
                            {limit});
    if (rows) {
      // The query sorts newest first so that LIMIT keeps the latest rows; walking backwards
      // restores the time order the chart needs.
      for (auto it = rows->rbegin(); it != rows->rend(); ++it) {  // oldest first
        const Row& r = *it;
        if (r.isNull(0)) continue;
        int64_t total = r.integer(size_t{1});
        // Sessions without a handover count as resolved: 40 sessions with 6 handovers give 34.
        int64_t resolved = total - r.integer(size_t{2});
        std::string label = "-";
        // A date that cannot be read leaves the label at "-" but keeps the point, so its numbers
        // still enter the sums.
        if (auto day = parseDate(r.text(size_t{0}))) {
          std::time_t tt = std::chrono::system_clock::to_time_t(*day);
          std::tm tm{};
          // Has to be the UTC conversion because parseDate builds a plain date as midnight UTC.
          // Local time west of UTC would turn it into the evening before and label the wrong
          // weekday.
          gmtime_r(&tt, &tm);
          label = dayLabel(tm.tm_wday, english);
        }
        points.push_back({label, total, resolved});
      }
    }
  }
  Json labels = Json::array();
  Json totals = Json::array();
  Json resolvedList = Json::array();
  int64_t sumTotal = 0, sumResolved = 0;
  // With no points the chart still gets seven labels and zeros, whatever the period. The list
  // starts on Monday, which puts Sunday (0 in struct tm) last.
  if (points.empty()) {
    for (int wd : {1, 2, 3, 4, 5, 6, 0}) {
      labels.push_back(dayLabel(wd, english));
      totals.push_back(0);
      resolvedList.push_back(0);
    }
  } else {
    for (const auto& p : points) {
      labels.push_back(p.label);
      totals.push_back(p.total);
      resolvedList.push_back(p.resolved);
      sumTotal += p.total;
      sumResolved += p.resolved;
    }
  }
  auto dataset = [](const char* label, Json data) {
    Json d = Json::object();
    d["label"] = label;
    d["data"] = std::move(data);
    return d;
  };
  Json summary = Json::object();
  summary["total"] = sumTotal;
  summary["resolved"] = sumResolved;
  // Computed from the charted rows only, so it can differ from the "ai_response_rate" statistic,
  // which covers all rows. 45 resolved of 50 gives 90; without sessions it is 100 and the division
  // is skipped.
  summary["rate"] = sumTotal >= 1 ? static_cast<double>(sumResolved) * 100 / static_cast<double>(sumTotal) : 100.0;
  Json chart = Json::object();
  chart["period"] = english ? fmt::format("Last {} Days", limit) : fmt::format("{} Hari Terakhir", limit);
  chart["labels"] = std::move(labels);
  // Both data arrays run parallel to `labels`: entry i of each belongs to the same point, so all
  // three must be filled together.
  chart["datasets"] =
      Json::array({dataset("Total Conversations", std::move(totals)), dataset("AI Resolved", std::move(resolvedList))});
  chart["summary"] = std::move(summary);
  return chart;
}

Json DashboardRoutes::buildDashEngineStatus() {
  // Without a callback a default-constructed state is used.
  WhatsAppState wa = sources_.whatsappState ? sources_.whatsappState() : WhatsAppState{};
  auto item = [](const char* key, const char* label, const char* icon, const char* status, double uptime) {
    Json j = Json::object();
    j["key"] = key;
    j["label"] = label;
    j["icon"] = icon;
    j["status"] = status;
    j["uptime"] = uptime;
    return j;
  };
  Json list = Json::array();
  // Online needs both flags; a session that exists but is not connected shows as offline.
  list.push_back(item("whatsapp_bot", "WhatsApp Bot", "bi-whatsapp", wa.exists && wa.connected ? "online" : "offline", 99.8));
  list.push_back(item("ai_engine", "AI Engine", "bi-robot", "online", 100));
  list.push_back(item("admin_api", "Admin API", "bi-hdd-network", "online", 99.9));
  list.push_back(item("database", "Database", "bi-database", db_ != nullptr ? "online" : "offline", 100));
  return list;
}

Json DashboardRoutes::buildDashProgressCards(const std::string& companyID, double rate) {
  // The offset depends only on the length of the id, not on stored data, so the same company gets
  // the same figures on each call. An empty id gives 3 and "12" gives 5 * 2 = 10.
  int64_t offset = companyID.empty() ? 3 : 5 * static_cast<int64_t>(companyID.size());
  auto card = [](const char* key, const char* label, int64_t value, int64_t target, const char* color, const char* icon,
                 std::string note) {
    Json j = Json::object();
    j["key"] = key;
    j["label"] = label;
    j["value"] = value;
    j["target"] = target;
    j["unit"] = "%";
    j["color"] = color;
    j["icon"] = icon;
    j["note"] = std::move(note);
    return j;
  };
  // The remainder keeps the value between 60 and 89; offset 10 gives 70. The cards below do the
  // same with their own ranges: satisfaction stays in 80 to 94 (90 here) and speed in 75 to 94 (85
  // here).
  int64_t coverage = offset % 30 + 60;
  Json list = Json::array();
  // The rate is cut, not rounded, so 94.9 shows as 94 and the card does not reach its target of 95
  // early.
  list.push_back(card("bot_accuracy", "Bot Accuracy", static_cast<int64_t>(std::trunc(rate)), 95, "success", "bi-robot",
                      "Target: 95%"));
  list.push_back(card("guest_satisfaction", "Guest Satisfaction", offset % 15 + 80, 90, "primary", "bi-emoji-smile",
                      "Target: 90%"));
  list.push_back(card("knowledge_coverage", "Knowledge Coverage", coverage, 100, "warning", "bi-book",
                      fmt::format("{} dari 100 topik", coverage)));
  list.push_back(card("response_speed", "Response Speed", offset % 20 + 75, 100, "info", "bi-lightning", "Sangat Cepat"));
  return list;
}

Json DashboardRoutes::buildDashRecentActivities(const std::string& companyID) {
  Json list = Json::array();
  if (dbReady(db_)) {
    auto rows = queryScoped(*db_, companyID,
                            "SELECT id, icon, color, message, detail, created_at FROM activity_logs ORDER BY created_at "
                            "DESC LIMIT 5",
                            "SELECT id, icon, color, message, detail, created_at FROM activity_logs WHERE company_id = "
                            "? ORDER BY created_at DESC LIMIT 5");
    if (rows) {
      for (const auto& r : *rows) {
        // icon, color, message and created_at are required text; detail may be NULL.
        if (r.isNull(1) || r.isNull(2) || r.isNull(3) || r.isNull(5)) continue;
        RelativeTime rt = relativeTime(r.text(size_t{5}), clock_.now());
        Json j = Json::object();
        j["id"] = std::to_string(r.integer(size_t{0}));
        j["icon"] = r.text(size_t{1});
        j["color"] = r.text(size_t{2});
        j["message"] = r.text(size_t{3});
        j["detail"] = r.text(size_t{4});
        j["time"] = rt.time;
        j["timestamp"] = rt.timestamp;
        list.push_back(std::move(j));
      }
    }
  }
  // An empty result is sent as JSON null rather than []. This also happens when every row was
  // skipped, so a client must accept null here.
  return list.empty() ? Json(nullptr) : list;
}

// Returns up to five of the latest notifications and sets `unread` separately. `unread` covers
// every unread row in scope, so it can be larger than the list.
Json DashboardRoutes::buildDashNotifications(const std::string& companyID, int64_t& unread) {
  Json list = Json::array();
  // Cleared first so that the caller gets 0, not its old value, when the database is unusable.
  unread = 0;
  if (dbReady(db_)) {
    auto rows = queryScoped(*db_, companyID,
                            "SELECT id, type, icon, title, message, is_read, created_at FROM notifications ORDER BY "
                            "created_at DESC LIMIT 5",
                            "SELECT id, type, icon, title, message, is_read, created_at FROM notifications WHERE "
                            "company_id = ? ORDER BY created_at DESC LIMIT 5");
    if (rows) {
      for (const auto& r : *rows) {
        // A row without type, icon, title or creation time is dropped whole; message and read flag
        // are not checked.
        if (r.isNull(1) || r.isNull(2) || r.isNull(3) || r.isNull(6)) continue;
        RelativeTime rt = relativeTime(r.text(size_t{6}), clock_.now());
        Json j = Json::object();
        j["id"] = std::to_string(r.integer(size_t{0}));
        j["type"] = r.text(size_t{1});
        j["icon"] = r.text(size_t{2});
        j["title"] = r.text(size_t{3});
        j["message"] = r.text(size_t{4});
        j["time"] = rt.time;
        j["timestamp"] = rt.timestamp;
        j["read"] = r.integer(size_t{5}) == 1;
        list.push_back(std::move(j));
      }
    }
    // Runs even if the list query failed, as the two results are independent. `ready` is simply
    // true because this branch has already passed dbReady.
    unread = countScoped(db_, true, companyID, "SELECT COUNT(*) FROM notifications WHERE is_read = 0",
                         "SELECT COUNT(*) FROM notifications WHERE is_read = 0 AND company_id = ?");
  }
  return list.empty() ? Json(nullptr) : list;
}

void DashboardRoutes::handleDashboardSummary(const httplib::Request& req, httplib::Response& res) {
  // A missing header reads as an empty string, which selects the figures of all companies.
  std::string companyID = req.get_header_value("X-Company-Id");
  // The language reaches only the chart, where anything but "en" gives Indonesian labels.
  std::string lang = req.has_param("lang") ? req.get_param_value("lang") : "id";
  std::string period = req.has_param("period") ? req.get_param_value("period") : "7d";
  int64_t unread = 0;
  Json notifications = buildDashNotifications(companyID, unread);
  double rate = 100;
  // Overwrites `rate`, which buildDashProgressCards reads below; swapping the two calls would show
  // the starting 100 as the bot accuracy.
  Json stats = buildDashStats(companyID, rate);
  Json chart = buildDashAnalyticsChart(companyID, lang, period);
  Json engine = buildDashEngineStatus();
  Json cards = buildDashProgressCards(companyID, rate);
  Json activities = buildDashRecentActivities(companyID);
  Json data = Json::object();  // free-form: keys in ascending order
  data["analytics_chart"] = std::move(chart);
  data["engine_status"] = std::move(engine);
  data["notifications"] = std::move(notifications);
  data["notifications_unread"] = unread;
  data["progress_cards"] = std::move(cards);
  data["recent_activities"] = std::move(activities);
  data["stats"] = std::move(stats);
  writeDashSuccess(res, clock_, std::move(data));
}

void DashboardRoutes::handleDashboardEngineStatus(const httplib::Request&, httplib::Response& res) {
  Json data = Json::object();
  data["engine_status"] = buildDashEngineStatus();
  writeDashSuccess(res, clock_, std::move(data));
}

}  // namespace velmora::admin
