// The internal admin HTTP API: operators and the hotel panel read statistics, control the
// WhatsApp link and the engine, maintain hotel configuration and master data, scrape pages
// into the knowledge base and ask the analysis agent about recent conversations.
//
// Two route families share one key: the monitoring routes ("/ping", "/health", "/api/v1/...")
// check "X-API-Key" and answer plain JSON objects; the admin routes ("/api/admin/...") check
// "X-Admin-API-Key" and answer the envelope of envelope.hpp. A path that matches no route is
// answered 404 before any key is looked at. The server never starts without a key.
//
// Everything that belongs to other subsystems (the WhatsApp client, the ownership table, the
// chat sessions, the model gateway, the configuration reload) comes in through AdminHooks,
// filled by main; an empty hook reads as "absent" (no client, nothing to count).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "core/http_server.hpp"

#include "admin/json_out.hpp"
#include "admin/recent_value.hpp"
#include "admin/scraper.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/metrics.hpp"
#include "core/result.hpp"

namespace velmora::admin {

// What the WhatsApp client reports about itself right now.
struct WhatsAppState {
  bool exists = false;                 // a client was created
  bool connected = false;              // live connection
  bool loggedIn = false;               // a logged-in session is stored
  std::optional<std::string> jid;      // the linked device's own address ("user:device@server")
};

struct OwnershipCounts {
  int64_t total = 0;
  int64_t bot = 0;
  int64_t human = 0;
  int64_t waitingHuman = 0;
};

struct ChatMemoryStats {
  int64_t activeSessions = 0;
  int64_t contextTurns = 0;
  std::optional<TimePoint> oldestActivity;  // unset when there is no session
  std::optional<TimePoint> newestActivity;
};

// The pacing of outgoing WhatsApp messages, for the "send_pacing" object of the WhatsApp
// statistics. The figures mean something only when enabled.
struct SendPacingFigures {
  bool enabled = false;
  int64_t queueDepth = 0;        // messages waiting for their turn now
  int64_t peakQueueDepth = 0;    // the most ever waiting at once
  Duration longestWait{0};       // the longest any message waited
  Duration currentWait{0};       // how long the oldest message still waiting has waited
  int64_t sent = 0;              // messages given their turn
  int64_t delayed = 0;           // of those, the ones that had to wait
  double ratePerSecond = 0;      // settings: the ceiling of the rate over all chats
  double jitter = 0;             // each gap is 1..1+jitter times 1/rate
  Duration chatGap{0};           // the least gap between two messages to one chat
};

struct AdminHooks {
  // WhatsApp (CurrentWAStatus, CurrentWAQRCode, clientWA).
  std::function<WhatsAppState()> whatsappState;
  std::function<std::string()> waStatus;
  std::function<std::string()> waQrCode;
  // The phone-number pairing code on offer ("ABCD-EFGH"), empty when none.
  std::function<std::string()> waPairingCode;
  // Logs the linked device out when a client exists (errors ignored), then sets the status
  // to "DISCONNECTED" and clears the QR code.
  std::function<void()> waLogout;
  // Sends a plain text to an address in text form ("user@server").
  std::function<Status(const std::string& jid, const std::string& text)> waSendText;
  std::string waUserServer = "s.whatsapp.net";
  // The linked-identity chat ("…@lid") a guest given by phone number writes from, when known.
  std::function<std::optional<std::string>(const std::string& phone)> waLidChatFor;
  // The send pacer's figures; without the hook the WhatsApp statistics carry no "send_pacing".
  std::function<SendPacingFigures()> sendPacing;

  // Conversation ownership and chat-session figures, each taken under its owner's read lock.
  std::function<OwnershipCounts()> ownershipCounts;
  std::function<ChatMemoryStats()> chatMemoryStats;

  // Re-fetches the panel's AI configuration and rebuilds the derived indexes; blocks.
  std::function<void()> reloadAiConfig;

  // "/metrics": the parts that count write their own families; then guests waiting in the offline
  // queue (an error leaves that gauge out).
  std::vector<std::function<void(MetricsText&)>> metricSources;
  std::function<Result<int64_t>()> offlineQueueDepth;

  // One chat-completions call with the gateway's retry policy: (url, body, model) -> raw
  // response body, or the error text the retry routine reports.
  std::function<Result<std::string>(const std::string& url, const std::string& body, const std::string& model)>
      aiCall;
};

// Limits and switches of this implementation beyond the panel's settings.
struct AdminOptions {
  size_t maxRequestBodyBytes = 1 << 20;           // larger bodies answer 413
  std::chrono::seconds readTimeout{10};           // per read of a request from a client
  std::chrono::seconds writeTimeout{10};          // per write of an answer to a client
  std::chrono::seconds keepAliveTimeout{5};       // idle kept-alive connections are closed after this
  // Threads serving connections. A kept-alive connection holds its thread, so this many clients
  // can be served at once before others wait.
  size_t serverThreads = 32;
  // The database counts and the allocator's memory figures of the monitoring endpoints
  // ("/api/v1/database", "/api/v1/guests", "/api/v1/system" and the summary) are reused for this
  // long; 0 takes them on every request. (Reading the allocator's figures locks every heap arena.)
  std::chrono::milliseconds statsMaxAge{1000};
  size_t scraperMaxPageBytes = 5 << 20;           // SCRAPER_MAX_PAGE_BYTES
  bool debugLog = false;                          // ADMIN_API_DEBUG_LOG: print full model requests
  // Which addresses the scraper may connect to; tests widen it to one loopback address.
  AddressPolicy scraperAddressPolicy;             // empty: isIPSafe

  // Reads ADMIN_API_DEBUG_LOG (default false) and SCRAPER_MAX_PAGE_BYTES (default 5 MiB).
  static AdminOptions fromEnv();
};

// Whether `given` equals `expected`, byte for byte and in length, in time that does not depend
// on where they differ. An empty `given` never matches.
bool apiKeyMatches(std::string_view given, std::string_view expected);

// "Senin".."Minggu" / "Mon".."Sun" label of a weekday (0 = Sunday as in struct tm).
std::string dayLabel(int weekday, bool english);

// Relative time of a stored timestamp for the dashboard: {"time", "timestamp"}.
struct RelativeTime {
  std::string time;
  std::string timestamp;
};
RelativeTime relativeTime(const std::string& stored, TimePoint now);

// Where a send-message "phone" goes: the cleaned number on its primary server, and the same
// number on the other server as the fallback ("lid" for linked identities, else userServer).
struct SendTargets {
  std::string primary;
  std::string fallback;
};
SendTargets resolveSendTargets(std::string_view phone, const std::string& userServer);
// The same, except that a phone number whose guest is known to write from a linked identity
// goes to that chat first and to the phone-number address as the fallback.
SendTargets resolveSendTargets(std::string_view phone, const std::string& userServer,
                               const std::function<std::optional<std::string>(const std::string&)>& lidChatFor);

class AdminApi {
 public:
  using Handler = void (AdminApi::*)(const httplib::Request&, httplib::Response&);
  enum class Guard { ApiKey, AdminKey };
  struct Route {
    const char* path;
    Handler handler;
    Guard guard;
  };

  // `db` may be null (no database: the figures and endpoints degrade as each route says).
  // Every reference must outlive this object.
  AdminApi(const Config& config, Lifecycle& lifecycle, Logger& log, Clock& clock, Database* db, AdminHooks hooks,
           AdminOptions options = {});
  ~AdminApi();
  AdminApi(const AdminApi&) = delete;
  AdminApi& operator=(const AdminApi&) = delete;

  // startAdminAPI: prints why it does not start, or binds, prints the listening line and
  // serves on a background thread. Returns at once.
  void start();
  // stopAdminAPI: graceful stop bounded by `deadline`; prints the outcome. Nothing when the
  // API never started.
  void stop(std::chrono::steady_clock::time_point deadline);
  // The bound port (useful with ADMIN_API_PORT=0); 0 when not listening.
  int port() const;

  // The route table in registration order, and the router's choice for a path: the exact
  // route, else the longest prefix route (patterns ending in "/"); null for none.
  static const std::vector<Route>& routes();
  static const Route* match(std::string_view path);

  // Answers one request as the server does (routing, guards, handler).
  void dispatch(const httplib::Request& req, httplib::Response& res);

  // Handlers (public so the route table can name them).
  void handlePing(const httplib::Request&, httplib::Response&);
  void handleHealth(const httplib::Request&, httplib::Response&);
  void handleSystemStats(const httplib::Request&, httplib::Response&);
  void handleDatabaseStats(const httplib::Request&, httplib::Response&);
  void handleWhatsAppStats(const httplib::Request&, httplib::Response&);
  void handleMemoryStats(const httplib::Request&, httplib::Response&);
  void handleOwnershipStats(const httplib::Request&, httplib::Response&);
  void handleGuestStats(const httplib::Request&, httplib::Response&);
  void handleSummaryStats(const httplib::Request&, httplib::Response&);
  void handleMetrics(const httplib::Request&, httplib::Response&);
  void handleKnowledgeScrape(const httplib::Request&, httplib::Response&);
  void handleDashboardSummary(const httplib::Request&, httplib::Response&);
  void handleDashboardEngineStatus(const httplib::Request&, httplib::Response&);
  void handleAgenLumoChat(const httplib::Request&, httplib::Response&);
  void handleHotelDispatch(const httplib::Request&, httplib::Response&);
  void handleHotelItemDispatch(const httplib::Request&, httplib::Response&);
  void handleRoomTypeDispatch(const httplib::Request&, httplib::Response&);
  void handleRoomTypeItemDispatch(const httplib::Request&, httplib::Response&);
  void handleRoomDispatch(const httplib::Request&, httplib::Response&);
  void handleRoomItemDispatch(const httplib::Request&, httplib::Response&);
  void handleHotelConfigDispatch(const httplib::Request&, httplib::Response&);
  void handleSystemStatus(const httplib::Request&, httplib::Response&);
  void handleWhatsAppLogout(const httplib::Request&, httplib::Response&);
  void handleWhatsAppSendMessage(const httplib::Request&, httplib::Response&);
  void handleSystemReloadConfig(const httplib::Request&, httplib::Response&);
  void handleSystemRestart(const httplib::Request&, httplib::Response&);

  // Section builders of the monitoring routes (free-form objects).
  Json statsSystem();
  Json statsDatabase();
  Json statsWhatsApp();
  Json statsMemory();
  Json statsOwnership();
  Json statsGuests();
  // The Prometheus text exposition of "/metrics".
  std::string metricsText();

  // Dashboard builders.
  Json buildDashStats(const std::string& companyID, double& aiResponseRate);
  Json buildDashAnalyticsChart(const std::string& companyID, const std::string& lang, const std::string& period);
  Json buildDashEngineStatus();
  Json buildDashProgressCards(const std::string& companyID, double aiResponseRate);
  Json buildDashRecentActivities(const std::string& companyID);
  Json buildDashNotifications(const std::string& companyID, int64_t& unread);

  // Model calls of the scraper and the analysis agent.
  Result<std::string> summarizeURLText(const std::string& rawText);
  Result<std::string> panggilGemini(const std::string& systemPrompt, const std::string& userPrompt,
                                    const std::vector<std::pair<std::string, std::string>>& history);


  // Joins the restart tasks already started (tests).
  void joinBackgroundTasks();

 private:
  bool dbReady() const;
  // 503 DB_UNAVAILABLE when the database is not connected; true when it was answered.
  bool answerDbUnavailable(httplib::Response& res);
  double aiResponseRate(const std::string& companyID);

  // Hotel configuration.
  void handleHotelConfigGet(const httplib::Request&, httplib::Response&);
  void handleHotelConfigUpdate(const httplib::Request&, httplib::Response&);
  void handleHotelConfigGetKey(const std::string& key, httplib::Response&);
  void handleHotelConfigUpdateKey(const std::string& key, const httplib::Request&, httplib::Response&);

  // Master data.
  void handleHotelList(const httplib::Request&, httplib::Response&);
  void handleHotelCreate(const httplib::Request&, httplib::Response&);
  void handleHotelShow(const std::string& uuid, httplib::Response&);
  void handleHotelUpdate(const std::string& uuid, const httplib::Request&, httplib::Response&);
  void handleHotelDelete(const std::string& uuid, httplib::Response&);
  void handleRoomTypeList(const httplib::Request&, httplib::Response&);
  void handleRoomTypeCreate(const httplib::Request&, httplib::Response&);
  void handleRoomTypeShow(const std::string& uuid, httplib::Response&);
  void handleRoomTypeUpdate(const std::string& uuid, const httplib::Request&, httplib::Response&);
  void handleRoomTypeDelete(const std::string& uuid, httplib::Response&);
  void handleRoomList(const httplib::Request&, httplib::Response&);
  void handleRoomCreate(const httplib::Request&, httplib::Response&);
  void handleRoomShowByUUID(const std::string& uuid, httplib::Response&, int status = 200);
  void handleRoomUpdate(const std::string& uuid, const httplib::Request&, httplib::Response&);
  void handleRoomDelete(const std::string& uuid, httplib::Response&);
  // The id of a live row found by a one-column query; 0 when none or on failure.
  int64_t findId(std::string_view sql, const SqlParams& params);

  const Config& config_;
  Lifecycle& lifecycle_;
  Logger& log_;
  Clock& clock_;
  Database* const db_;
  const AdminHooks hooks_;
  const AdminOptions options_;
  ScraperClient scraper_;
  RecentValue<Json> databaseCounts_;
  RecentValue<Json> guestCounts_;
  RecentValue<std::pair<double, double>> memoryFigures_;  // bytes in use, bytes obtained

  mutable std::mutex mu_;                     // guards the members below
  std::shared_ptr<ServedServer> running_;          // adminServer; set once by start()
  std::vector<std::thread> tasks_;            // restart tasks
};

}  // namespace velmora::admin
