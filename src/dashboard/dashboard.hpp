// The monitoring page: a small self-refreshing HTML page served on its own port. Every page
// view asks the process's own admin API for "/api/v1/summary" over HTTP, exactly as an outside
// client would, and renders the answer as six cards (system, WhatsApp, ownership, chat memory,
// guests, database); when that request fails the page shows the error and what to check.
//
// The page has no key of its own: it is meant for the local machine (default 127.0.0.1:8080)
// and shows only the figures of the summary, never the API key it sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "core/http_server.hpp"

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"

namespace velmora::dashboard {

// The typed reading of the summary's "data" object. Keys missing or null in the answer read as
// zero values, as the admin API leaves out figures it cannot give (no database, no session).
struct dashSystemStats {
  std::string Uptime;          // "uptime"
  std::string StartupTime;     // "startup_time"
  int64_t Pekerjas = 0;        // "pekerjas"
  bool IsShuttingDown = false; // "is_shutting_down"
  double MemoryAllocMB = 0;    // "memory_alloc_mb"
  double MemorySysMB = 0;      // "memory_sys_mb"
  int64_t GCRuns = 0;          // "gc_runs"
};

struct dashGuestProfilesDB {
  std::string Status;          // "ok" or "tidak tersedia"
  int64_t TotalTamu = 0;
  int64_t TotalVIP = 0;
  int64_t HandoverAktif = 0;
  int64_t TotalChat = 0;
};

struct dashKnowledgeDB {
  std::string Status;
  int64_t Total = 0;
  std::map<std::string, int64_t> Tables;  // table name -> rows, in ascending name order
};

struct dashDatabaseStats {
  dashGuestProfilesDB GuestProfilesDB;  // "guest_profiles_db"
  dashKnowledgeDB KnowledgeDB;          // "knowledge_db"
};

struct dashWhatsAppStats {
  bool Connected = false;
  bool LoggedIn = false;
  std::string JID;             // empty when the answer holds null
  // "alert": the device's last alert for staff (null: none was raised).
  std::string AlertKind;       // "kind": "logged_out", "disconnected"
  std::string AlertSince;      // "since"
  bool AlertCleared = false;   // "cleared"
  std::string AlertClearedAt;  // "cleared_at"
};

struct dashMemoryStats {
  int64_t ActiveSessions = 0;
  int64_t ContextTurns = 0;
  int64_t ContextLimit = 0;
  std::string SessionExpiry;
  std::string OldestActivity;  // empty when there is no session
  std::string NewestActivity;
};

struct dashOwnershipStats {
  int64_t Total = 0;
  int64_t Bot = 0;
  int64_t Human = 0;
  int64_t WaitingHuman = 0;
  std::string TTLBot;
  std::string TTLHuman;
  std::string TTLWaiting;
};

struct dashGuestStats {
  int64_t Total = 0;
  int64_t WithName = 0;
  int64_t VIP = 0;
  int64_t MaxVisitCount = 0;
};

// Guests' voice notes since start: transcribed, or asked to be typed instead.
struct dashVoiceNoteStats {
  bool Present = false;  // the summary carried the section
  int64_t Transcribed = 0;
  int64_t Unheard = 0;
  int64_t AudioSeconds = 0;
};

struct dashSummaryData {
  dashSystemStats System;
  dashDatabaseStats Database;
  dashWhatsAppStats WhatsApp;
  dashMemoryStats Memory;
  dashOwnershipStats Ownership;
  dashGuestStats Guests;
  dashVoiceNoteStats VoiceNotes;
};

// The WhatsApp link as the admin API's status endpoint reports it ("/api/admin/whatsapp/status").
struct dashWhatsAppLink {
  std::string Status;       // "status": STARTING, WAITING_QR, CONNECTED, DISCONNECTED
  std::string QRCode;       // "qr_code": the QR code text on offer, empty when none
  std::string PairingCode;  // "pairing_code": "ABCD-EFGH", empty when none (null)
};

// What one page view renders.
struct dashboardPageData {
  std::string FetchedAt;               // local "YYYY-MM-DD HH:MM:SS WIB"
  std::string FetchError;              // empty when the summary was fetched
  std::optional<dashSummaryData> Data; // absent on error, or when the answer had no "data"
  // Asked for only while the summary says the device is not logged in; absent otherwise or
  // when that request failed. While its status is WAITING_QR the page shows how to link.
  std::optional<dashWhatsAppLink> Link;
};

// The page template built into the program (mustache; every inserted value is HTML-escaped).
extern const char* const rawDashboardTemplate;

// The time of a page view as the page shows it: the host's local time followed by " WIB".
std::string formatFetchedAt(TimePoint t);

// Decodes a summary answer: a JSON object whose "data" is the summary; other keys are ignored.
// nullopt when "data" is missing or null. Error (the decoder's text) on anything that is not
// JSON, not an object, or holds a value of the wrong type.
Result<std::optional<dashSummaryData>> parseSummaryResponse(std::string_view body);

// Decodes a status answer: a JSON object whose "data" holds "status", "qr_code" and
// "pairing_code" (missing or null: empty). Error on anything else.
Result<dashWhatsAppLink> parseStatusResponse(std::string_view body);

// Limits of this implementation.
struct DashboardOptions {
  std::chrono::milliseconds fetchTimeout{5000};  // overall limit of one summary request
  size_t maxSummaryBytes = 4 << 20;              // a larger answer is refused, not rendered
  // The page server's connections (ServedServer, core/http_server.hpp).
  std::chrono::milliseconds requestTimeout{10'000};  // a whole request from a browser, headers and body
  std::chrono::milliseconds writeTimeout{10'000};    // the page to a browser, from its first byte
  size_t maxRequestBodyBytes = 64 << 10;             // the page reads no body; larger answer 413, unread
  size_t serverThreads = 8;                          // page views served at once
  size_t maxConnections = 64;                        // held at once; beyond it the oldest waiting one makes room
};

// fetchFromAdminAPI: one GET of baseURL + "/api/v1/summary" with "X-API-Key", through a fresh
// client. Errors carry the page's texts: "gagal membuat request ke Admin API: ...",
// "Admin API tidak dapat diakses (<url>): ...", the 401 hint, "Admin API mengembalikan HTTP %d",
// "gagal membaca response body: ..." and "gagal parse JSON response: ...". Redirects are not
// followed, so the key is sent to the configured address only. Thread-safe.
Result<std::optional<dashSummaryData>> fetchFromAdminAPI(const std::string& baseURL, const std::string& apiKey,
                                                         const DashboardOptions& options = {});

// fetchWhatsAppLink: one GET of baseURL + "/api/admin/whatsapp/status" with
// "X-Admin-API-Key" (the same key), under the same rules and error texts as fetchFromAdminAPI.
Result<dashWhatsAppLink> fetchWhatsAppLink(const std::string& baseURL, const std::string& apiKey,
                                           const DashboardOptions& options = {});

// The parsed page template, rendered concurrently by page views.
class DashboardTemplate {
 public:
  // Parses `text`; error with the template engine's message when it does not parse.
  static Result<std::unique_ptr<DashboardTemplate>> parse(const std::string& text);
  ~DashboardTemplate();

  // Renders the page. On a rendering failure returns the error together with what was
  // rendered before it (`partial`), which the caller may still send.
  Result<std::string> render(const dashboardPageData& page, std::string* partial = nullptr) const;

 private:
  struct Impl;
  explicit DashboardTemplate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The page server: startDashboard / stopDashboard and the page handler. Created once in main
// and started after the admin API; every reference must outlive it.
class DashboardServer {
 public:
  DashboardServer(const Config& config, Logger& log, const Clock& clock, DashboardOptions options = {},
                  std::string templateText = rawDashboardTemplate);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // startDashboard: prints why the page does not run, or binds DashboardHost:DashboardPort,
  // prints the listening line and serves on a background thread. Returns at once; a bind
  // failure is printed and the process carries on without the page. Call once.
  void start();
  // stopDashboard: graceful stop bounded by `deadline` (page views in progress may finish);
  // prints the outcome. Nothing when the page never started. Page views still running after
  // the deadline are left to finish; the destructor waits for them.
  void stop(std::chrono::steady_clock::time_point deadline);
  // The bound port (useful with DASHBOARD_PORT=0); 0 when not listening.
  int port() const;

  // The value one page view renders: the time, and the summary or the error text.
  dashboardPageData pageData();
  // handleDashboardIndex: answers every path and method with the rendered page, status 200.
  void handleDashboardIndex(const httplib::Request& req, httplib::Response& res);

 private:
  const Config& config_;
  Logger& log_;
  const Clock& clock_;
  const DashboardOptions options_;
  const std::string templateText_;

  mutable Mutex mu_;  // mutable: port() reads running_ from a const member
  // dashboardTmpl; set by start(), then read-only.
  std::unique_ptr<DashboardTemplate> template_ GUARDED_BY(mu_);
  std::shared_ptr<ServedServer> running_ GUARDED_BY(mu_);  // dashboardServer; set once by start()
};

}  // namespace velmora::dashboard
