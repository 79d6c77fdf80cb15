// The monitoring routes behind "X-API-Key": liveness ("/ping", "/health") and the statistics
// sections of "/api/v1/..." (system, database, whatsapp, memory, ownership, guests, and the
// summary of all six), each answered as {"data": …, "status": "ok"} in plain JSON.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include <httplib.h>

#include "admin/admin_hooks.hpp"
#include "admin/admin_server.hpp"
#include "admin/json_out.hpp"
#include "admin/recent_value.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"

namespace velmora::admin {

class MonitoringRoutes {
 public:
  // The other subsystems' figures; an empty one reads as absent.
  struct Sources {
    std::function<WhatsAppState()> whatsappState;
    std::function<SendPacingFigures()> sendPacing;  // without it the WhatsApp section has no "send_pacing"
    std::function<OwnershipCounts()> ownershipCounts;
    std::function<ChatMemoryStats()> chatMemoryStats;
    // Whether the knowledge index serves; without it the knowledge section has no "index_serving".
    std::function<bool()> knowledgeIndexServing;
    // Guests' voice notes; without it the summary has no "voice_notes".
    std::function<VoiceNoteCounts()> voiceNotes;
  };

  // Uses the session expiry and the ownership TTLs of `config`. `db` may be null (the database
  // sections then read "tidak tersedia"). The database counts and the allocator's figures are
  // reused for `statsMaxAge` (0: taken on every request). Every reference must outlive this.
  MonitoringRoutes(const Config& config, const Lifecycle& lifecycle, const Clock& clock, Database* db,
                   Sources sources, std::chrono::milliseconds statsMaxAge);

  void addRoutesTo(AdminServer& server);

 private:
  void handlePing(const httplib::Request&, httplib::Response&);
  void handleHealth(const httplib::Request&, httplib::Response&);
  void handleSummaryStats(const httplib::Request&, httplib::Response&);

  // The sections (free-form objects).
  Json statsSystem();
  Json statsDatabase();
  Json statsWhatsApp();
  Json statsMemory();
  Json statsOwnership();
  Json statsGuests();

  const Config& config_;
  const Lifecycle& lifecycle_;
  const Clock& clock_;
  Database* const db_;
  const Sources sources_;
  RecentValue<Json> databaseCounts_;
  RecentValue<Json> guestCounts_;
  RecentValue<std::pair<double, double>> memoryFigures_;  // bytes in use, bytes obtained
};

}  // namespace velmora::admin
