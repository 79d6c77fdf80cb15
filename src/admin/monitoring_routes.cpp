/*
 * Each statistics section is a method that returns a Json object. The section routes wrap one such
 * object in the common envelope, and the summary calls the same six methods and nests their
 * results, so a change to a section shows in both places. The two sections counted from the
 * database and the allocator's figures go through RecentValue caches, while the other subsystems'
 * figures are read through the sources on each request. A missing source or database changes the
 * content of a section, not the status of the answer.
 */
#include "admin/monitoring_routes.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "admin/db_access.hpp"
#include "admin/envelope.hpp"
#include "admin/process_figures.hpp"
#include "core/time_format.hpp"

namespace velmora::admin {

namespace {

// Takes the place of counts that cannot be read. It sits inside "data", so the envelope around it
// still says "ok".
Json unavailable() { return sortedObject({{"status", "tidak tersedia"}}); }

// Live threads of this process; at least 1.
int64_t liveThreads() { return std::max<int64_t>(1, procStatus("Threads:")); }

// The cast cuts toward zero, so a wait shorter than one millisecond reads as 0.
int64_t wholeMilliseconds(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The "send_pacing" object: {"enabled": false} alone when sends are not paced.
Json sendPacingJson(const SendPacingFigures& f) {
  if (!f.enabled) return sortedObject({{"enabled", false}});
  return sortedObject({
      {"enabled", true},
      {"queue_depth", f.queueDepth},
      {"queue_depth_max", f.peakQueueDepth},
      {"longest_wait_ms", wholeMilliseconds(f.longestWait)},
      {"current_wait_ms", wholeMilliseconds(f.currentWait)},
      {"sent", f.sent},
      {"delayed", f.delayed},
      {"rate_per_second", f.ratePerSecond},
      {"jitter", f.jitter},
      {"chat_gap_ms", wholeMilliseconds(f.chatGap)},
  });
}

void writeStats(httplib::Response& res, Json data) {
  writeJson(res, 200, sortedObject({{"status", "ok"}, {"data", std::move(data)}}));
}

}  // namespace

// The three caches share one maximum age but are filled separately, each at its own first request,
// so they do not expire together.
MonitoringRoutes::MonitoringRoutes(const Config& config, const Lifecycle& lifecycle, const Clock& clock, Database* db,
                                   Sources sources, std::chrono::milliseconds statsMaxAge)
    : config_(config),
      lifecycle_(lifecycle),
      clock_(clock),
      db_(db),
      sources_(std::move(sources)),
      databaseCounts_(statsMaxAge),
      guestCounts_(statsMaxAge),
      memoryFigures_(statsMaxAge) {}

void MonitoringRoutes::addRoutesTo(AdminServer& server) {
  using Guard = AdminServer::Guard;
  // Turns a section method into a route handler. The inner lambda copies `this` and the method
  // pointer because it is called long after `section` and its parameter are gone; this object must
  // therefore outlive the server's use of the routes.
  auto section = [this](Json (MonitoringRoutes::*build)()) {
    return [this, build](const httplib::Request&, httplib::Response& res) { writeStats(res, (this->*build)()); };
  };
  server.add("/ping", Guard::ApiKey, [this](const auto& req, auto& res) { handlePing(req, res); });
  server.add("/health", Guard::ApiKey, [this](const auto& req, auto& res) { handleHealth(req, res); });
  server.add("/api/v1/system", Guard::ApiKey, section(&MonitoringRoutes::statsSystem));
  server.add("/api/v1/database", Guard::ApiKey, section(&MonitoringRoutes::statsDatabase));
  server.add("/api/v1/whatsapp", Guard::ApiKey, section(&MonitoringRoutes::statsWhatsApp));
  server.add("/api/v1/memory", Guard::ApiKey, section(&MonitoringRoutes::statsMemory));
  server.add("/api/v1/ownership", Guard::ApiKey, section(&MonitoringRoutes::statsOwnership));
  server.add("/api/v1/guests", Guard::ApiKey, section(&MonitoringRoutes::statsGuests));
  server.add("/api/v1/summary", Guard::ApiKey, [this](const auto& req, auto& res) { handleSummaryStats(req, res); });
}

// Reads no database, source or clock for its body, so the answer depends on nothing but the server
// running.
void MonitoringRoutes::handlePing(const httplib::Request&, httplib::Response& res) {
  Json body = Json::object();
  body["pong"] = "pong";
  body["status"] = "ok";
  writeJson(res, 200, body);
}

// The status is a constant: it tells that the process answers, not that the database or another
// subsystem works.
void MonitoringRoutes::handleHealth(const httplib::Request&, httplib::Response& res) {
  Json body = Json::object();
  body["status"] = "ok";
  body["uptime"] = formatDuration(clock_.now() - lifecycle_.startupTime());
  writeJson(res, 200, body);
}

Json MonitoringRoutes::statsSystem() {
  // The lambda never returns nullopt, so the result of get() can be dereferenced without a test.
  auto [inUse, obtained] = *memoryFigures_.get([] { return std::optional(memoryFigures()); });
  // Taken once, so that the readable uptime and the number of seconds describe the same moment.
  Duration up = clock_.now() - lifecycle_.startupTime();
  // The memory figures are divided as doubles and keep their fraction: 1572864 bytes read as 1.5.
  // `gc_runs` is a fixed 0, not a measurement.
  return sortedObject({
      {"uptime", formatDuration(up)},
      {"uptime_seconds", std::chrono::duration_cast<std::chrono::seconds>(up).count()},
      {"startup_time", formatRFC3339Local(lifecycle_.startupTime())},
      {"pekerjas", liveThreads()},
      {"is_shutting_down", lifecycle_.isShuttingDown()},
      {"memory_alloc_mb", inUse / 1024 / 1024},
      {"memory_sys_mb", obtained / 1024 / 1024},
      {"gc_runs", 0},
  });
}

Json MonitoringRoutes::statsDatabase() {
  auto counts = databaseCounts_.get([this]() -> std::optional<Json> {
    // A nullopt is not kept by the cache, so the next request tries the database again instead of
    // repeating the unavailable answer until the age has passed.
    if (!dbReady(db_)) return std::nullopt;
    // A statement that fails counts as 0 in its own field and does not take the other counts with
    // it. That 0 is kept like any other count until the value ages.
    auto count = [this](std::string_view sql) { return db_->queryInt(sql).value_or(0); };
    // The ownership store writes the flag `aktif`; that is the column counted here.
    Json guests = sortedObject({
        {"status", "ok"},
        {"total_tamu", count("SELECT COUNT(*) FROM crm_leads")},
        {"total_vip", count("SELECT COUNT(*) FROM crm_leads WHERE is_vip=1")},
        {"handover_aktif", count("SELECT COUNT(*) FROM handover_sessions WHERE aktif=1")},
        {"total_chat", count("SELECT COALESCE(SUM(total_sessions), 0) FROM analytics_conversations")},
    });
    // Counted once and used twice, so `total` and the table's entry cannot differ.
    int64_t kb = count("SELECT COUNT(*) FROM knowledge_bases");
    Json knowledge = sortedObject({{"status", "ok"}, {"total", kb}, {"tables", sortedObject({{"knowledge_bases", kb}})}});
    return sortedObject({{"guest_profiles_db", std::move(guests)}, {"knowledge_db", std::move(knowledge)}});
  });
  // get() returns a copy, so moving out of it and adding a key below leave the kept value
  // unchanged.
  Json section = counts ? std::move(*counts)
                        : sortedObject({{"guest_profiles_db", unavailable()}, {"knowledge_db", unavailable()}});
  if (sources_.knowledgeIndexServing) {
    // Read on every request (the index may serve while the database is unavailable), not kept
    // with the counts.
    std::map<std::string, Json> knowledge;
    // The object is copied into a map and rebuilt by sortedObject, so the new key takes its place
    // among the others. With the database unavailable the result holds just `index_serving` and
    // `status`.
    for (auto& [key, value] : section["knowledge_db"].items()) knowledge[key] = value;
    knowledge["index_serving"] = sources_.knowledgeIndexServing();
    section["knowledge_db"] = sortedObject(std::move(knowledge));
  }
  return section;
}

Json MonitoringRoutes::statsWhatsApp() {
  // The defaults keep these four keys in the answer even without a source or a device.
  std::map<std::string, Json> m = {{"jid", nullptr}, {"connected", false}, {"logged_in", false}, {"alert", nullptr}};
  if (sources_.whatsappState) {
    // One call gives the whole state, so the flags and the jid come from the same reading. The
    // alert is reported even when no device exists; the other three keep their defaults then.
    WhatsAppState s = sources_.whatsappState();
    m["alert"] = deviceAlertJson(s.alert);
    if (s.exists) {
      m["connected"] = s.connected;
      m["logged_in"] = s.loggedIn;
      if (s.jid) m["jid"] = *s.jid;
    }
  }
  if (sources_.sendPacing) m["send_pacing"] = sendPacingJson(sources_.sendPacing());
  return sortedObject(std::move(m));
}

Json MonitoringRoutes::statsMemory() {
  // Without a source a default-constructed value stands in, so the section has the same main keys
  // either way.
  ChatMemoryStats s = sources_.chatMemoryStats ? sources_.chatMemoryStats() : ChatMemoryStats{};
  std::map<std::string, Json> m = {
      {"active_sessions", s.activeSessions},
      {"context_turns", s.contextTurns},
      {"context_limit", 10},
      {"session_expiry", formatDuration(config_.SesiChatExpiry)},
  };
  // The two times are optional and their keys are left out when unset, not sent as null.
  if (s.oldestActivity) m["oldest_activity"] = formatRFC3339Local(*s.oldestActivity);
  if (s.newestActivity) m["newest_activity"] = formatRFC3339Local(*s.newestActivity);
  return sortedObject(std::move(m));
}

Json MonitoringRoutes::statsOwnership() {
  // The counts come from the source, but the three TTLs come from the configuration and are
  // reported without a source too.
  OwnershipCounts c = sources_.ownershipCounts ? sources_.ownershipCounts() : OwnershipCounts{};
  return sortedObject({
      {"total", c.total},
      {"bot", c.bot},
      {"human", c.human},
      {"waiting_human", c.waitingHuman},
      {"ttl_bot", formatDuration(config_.OwnerTTLBot)},
      {"ttl_human", formatDuration(config_.OwnerTTLHuman)},
      {"ttl_waiting", formatDuration(config_.OwnerTTLWaitingHuman)},
  });
}

Json MonitoringRoutes::statsGuests() {
  // Has its own cache, so `total` here and `total_tamu` of the database section may differ for a
  // while, although both run the same statement.
  auto counts = guestCounts_.get([this]() -> std::optional<Json> {
    if (!dbReady(db_)) return std::nullopt;
    auto count = [this](std::string_view sql) { return db_->queryInt(sql).value_or(0); };
    // In SQL `name != ''` is not true for NULL, so `with_name` leaves out both empty and NULL
    // names. MAX over an empty table is NULL, which COALESCE turns into 0.
    return sortedObject({
        {"total", count("SELECT COUNT(*) FROM crm_leads")},
        {"with_name", count("SELECT COUNT(*) FROM crm_leads WHERE name != ''")},
        {"vip", count("SELECT COUNT(*) FROM crm_leads WHERE is_vip=1")},
        {"max_visit_count", count("SELECT COALESCE(MAX(visit_count), 0) FROM crm_leads")},
    });
  });
  return counts ? std::move(*counts) : unavailable();
}

void MonitoringRoutes::handleSummaryStats(const httplib::Request&, httplib::Response& res) {
  // Built one after the other, each under its own locks: not one consistent snapshot.
  Json system = statsSystem();
  Json database = statsDatabase();
  Json whatsapp = statsWhatsApp();
  Json memory = statsMemory();
  Json ownership = statsOwnership();
  Json guests = statsGuests();
  std::map<std::string, Json> summary = {{"system", std::move(system)},       {"database", std::move(database)},
                                         {"whatsapp", std::move(whatsapp)}, {"memory", std::move(memory)},
                                         {"ownership", std::move(ownership)}, {"guests", std::move(guests)}};
  // The voice note counts have no route of their own and appear in the summary alone.
  if (sources_.voiceNotes) {
    const VoiceNoteCounts v = sources_.voiceNotes();
    summary["voice_notes"] = sortedObject(
        {{"transcribed", v.transcribed}, {"unheard", v.unheard}, {"audio_seconds", v.audioSeconds}});
  }
  writeStats(res, sortedObject(std::move(summary)));
}

}  // namespace velmora::admin
