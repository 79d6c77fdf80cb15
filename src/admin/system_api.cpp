// Monitoring statistics ("/api/v1/...") and the WhatsApp and engine control routes.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "admin/admin_api.hpp"
#include "admin/envelope.hpp"
#include "admin/process_figures.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"

namespace velmora::admin {

namespace {

// A free-form object: keys in ascending byte order.
Json sortedObject(std::map<std::string, Json> members) {
  // Starting from an explicit object makes an empty map come out as {} and not as null.
  Json j = Json::object();
  for (auto& [k, v] : members) j[k] = std::move(v);
  return j;
}

// statsDatabase and statsGuests both put this object in place of their numbers, so a reader has to
// test its status before looking for counts.
Json unavailable() { return sortedObject({{"status", "tidak tersedia"}}); }

// Live threads of this process; at least 1.
int64_t liveThreads() { return std::max<int64_t>(1, procStatus("Threads:")); }

// Seconds from the process's start to `t` on the monotonic clock, for the "m=+" part of the
// start-time text; 0 when /proc cannot tell.
double monotonicSecondsAt(TimePoint t, TimePoint now) {
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold blanks or ")", so the last ")"
  // marks its end: in "7 (a) b) S 1" that is the one before " S".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips ") " so that the first word read is field 3, the process state; the loop below counts
  // from 3 for that reason.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long startTicks = 0;
  // Field 22 is the process start in clock ticks since boot. A line that ends earlier leaves
  // startTicks at 0, which the check below answers with 0.
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) startTicks = std::strtoull(field.c_str(), nullptr, 10);
  double uptime = 0;
  std::ifstream up("/proc/uptime");
  if (!(up >> uptime) || startTicks == 0) return 0;
  // With an uptime of 1000 s and 99000 start ticks at 100 per second, the process is 1000 - 990 =
  // 10 s old. If t lies 9.5 s before now, the result is 0.5.
  double processAge = uptime - static_cast<double>(startTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  double sinceStartup = std::chrono::duration<double>(now - t).count();
  double m = processAge - sinceStartup;
  // The /proc figures come in coarse steps, so for a t very close to the process start the
  // difference can fall a little below 0 and is cut off there.
  return m > 0 ? m : 0;
}

// The start time as "2006-01-02 15:04:05.5 +0700 WIB m=+0.012345678".
std::string startTimeText(TimePoint t, TimePoint now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  // The remainder of a negative count is negative in C++, so a time before the epoch is shifted
  // into 0 to 999999999: -250000000 becomes 750000000.
  if (ns < 0) ns += 1000000000;
  std::string text = formatLocal(t, "%Y-%m-%d %H:%M:%S");
  if (ns != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000 ns
    // is "005000000" and, with the trailing zeros cut, ".005". As ns is not 0 here, a non-zero
    // digit is always found.
    std::string frac = fmt::format("{:09d}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    text += "." + frac;
  }
  text += formatLocal(t, " %z %Z");
  text += fmt::format(" m=+{:.9f}", monotonicSecondsAt(t, now));
  return text;
}

}  // namespace

// ---- monitoring sections ----

Json AdminApi::statsSystem() {
  // The loader never returns an empty optional, and the unchecked dereference relies on that. Keep
  // it so when changing memoryFigures.
  auto [inUse, obtained] = *memoryFigures_.get([] { return std::optional(memoryFigures()); });
  // Taken once, so that the text and the whole seconds below describe the same moment; the seconds
  // are cut, not rounded (59.9 s gives 59).
  Duration up = clock_.now() - lifecycle_.startupTime();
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

// Builds two sections from one load: guest figures and knowledge base figures. They become
// available or unavailable together, because the loader returns either both or nothing.
Json AdminApi::statsDatabase() {
  auto counts = databaseCounts_.get([this]() -> std::optional<Json> {
    // An empty optional tells the caller that there are no figures, which is different from a
    // database that answers with zeros.
    if (!dbReady()) return std::nullopt;
    // A query without a value counts as 0, so it affects its own member and not the whole section.
    // The SUM below needs COALESCE because SQL gives NULL, not 0, for a sum over no rows.
    auto count = [this](std::string_view sql) { return db_->queryInt(sql).value_or(0); };
    // The ownership store writes the flag `aktif`; that is the column counted here.
    Json guests = sortedObject({
        {"status", "ok"},
        {"total_tamu", count("SELECT COUNT(*) FROM crm_leads")},
        {"total_vip", count("SELECT COUNT(*) FROM crm_leads WHERE is_vip=1")},
        {"handover_aktif", count("SELECT COUNT(*) FROM handover_sessions WHERE aktif=1")},
        {"total_chat", count("SELECT COALESCE(SUM(total_sessions), 0) FROM analytics_conversations")},
    });
    // Queried once and used twice, so the total and the entry under "tables" agree.
    int64_t kb = count("SELECT COUNT(*) FROM knowledge_bases");
    Json knowledge = sortedObject({{"status", "ok"}, {"total", kb}, {"tables", sortedObject({{"knowledge_bases", kb}})}});
    return sortedObject({{"guest_profiles_db", std::move(guests)}, {"knowledge_db", std::move(knowledge)}});
  });
  // Keeps the two section names in the answer even without figures, so its outer shape stays the
  // same.
  if (!counts) return sortedObject({{"guest_profiles_db", unavailable()}, {"knowledge_db", unavailable()}});
  return std::move(*counts);
}

namespace {

// Cuts toward zero: a wait of 1.9 ms is reported as 1, and one below a millisecond as 0.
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

}  // namespace

Json AdminApi::statsWhatsApp() {
  // These defaults stand when there is no state hook or no client exists, so the three keys are
  // present in every answer.
  std::map<std::string, Json> m = {{"jid", nullptr}, {"connected", false}, {"logged_in", false}};
  if (hooks_.whatsappState) {
    WhatsAppState s = hooks_.whatsappState();
    if (s.exists) {
      m["connected"] = s.connected;
      m["logged_in"] = s.loggedIn;
      // A client may exist without an identity; "jid" then stays null while the two flags are
      // still reported.
      if (s.jid) m["jid"] = *s.jid;
    }
  }
  // Without the hook the key is left out, which differs from {"enabled": false}, the answer of a
  // sender that is present but does not pace.
  if (hooks_.sendPacing) m["send_pacing"] = sendPacingJson(hooks_.sendPacing());
  return sortedObject(std::move(m));
}

Json AdminApi::statsMemory() {
  // Without the hook a value-initialised struct stands in, so the section keeps its shape. The
  // "context_limit" below is a fixed 10 and is not read from the hook or the configuration.
  ChatMemoryStats s = hooks_.chatMemoryStats ? hooks_.chatMemoryStats() : ChatMemoryStats{};
  std::map<std::string, Json> m = {
      {"active_sessions", s.activeSessions},
      {"context_turns", s.contextTurns},
      {"context_limit", 10},
      {"session_expiry", formatDuration(config_.SesiChatExpiry)},
  };
  // The two activity times are left out, not set to null, when the store reports none.
  if (s.oldestActivity) m["oldest_activity"] = formatRFC3339Local(*s.oldestActivity);
  if (s.newestActivity) m["newest_activity"] = formatRFC3339Local(*s.newestActivity);
  return sortedObject(std::move(m));
}

Json AdminApi::statsOwnership() {
  // The counts come from the hook and the lifetimes from the configuration, so the lifetimes are
  // real values even when no hook is set.
  OwnershipCounts c = hooks_.ownershipCounts ? hooks_.ownershipCounts() : OwnershipCounts{};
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

Json AdminApi::statsGuests() {
  // Held apart from databaseCounts_ and queried separately, so "total" here and "total_tamu" in
  // statsDatabase can differ while guests are being added.
  auto counts = guestCounts_.get([this]() -> std::optional<Json> {
    if (!dbReady()) return std::nullopt;
    auto count = [this](std::string_view sql) { return db_->queryInt(sql).value_or(0); };
    // In SQL a NULL name is not != '', so "with_name" leaves out both NULL and empty names.
    // COALESCE turns the NULL that MAX gives on an empty table into 0.
    return sortedObject({
        {"total", count("SELECT COUNT(*) FROM crm_leads")},
        {"with_name", count("SELECT COUNT(*) FROM crm_leads WHERE name != ''")},
        {"vip", count("SELECT COUNT(*) FROM crm_leads WHERE is_vip=1")},
        {"max_visit_count", count("SELECT COALESCE(MAX(visit_count), 0) FROM crm_leads")},
    });
  });
  return counts ? std::move(*counts) : unavailable();
}

namespace {

void writeStats(httplib::Response& res, Json data) {
  // The outer status is "ok" with HTTP 200 whatever the section holds; a section without figures
  // says so inside "data".
  writeJson(res, 200, sortedObject({{"status", "ok"}, {"data", std::move(data)}}));
}

}  // namespace

// This and the other statistics handlers ignore the request, so parameters and body have no effect
// on the answer.
void AdminApi::handleSystemStats(const httplib::Request&, httplib::Response& res) { writeStats(res, statsSystem()); }
void AdminApi::handleDatabaseStats(const httplib::Request&, httplib::Response& res) { writeStats(res, statsDatabase()); }
void AdminApi::handleWhatsAppStats(const httplib::Request&, httplib::Response& res) { writeStats(res, statsWhatsApp()); }
void AdminApi::handleMemoryStats(const httplib::Request&, httplib::Response& res) { writeStats(res, statsMemory()); }
void AdminApi::handleOwnershipStats(const httplib::Request&, httplib::Response& res) {
  writeStats(res, statsOwnership());
}
void AdminApi::handleGuestStats(const httplib::Request&, httplib::Response& res) { writeStats(res, statsGuests()); }

// Uses the same builders as the single routes, so a change to one section's members shows up in
// both places.
void AdminApi::handleSummaryStats(const httplib::Request&, httplib::Response& res) {
  // Built one after the other, each under its own locks: not one consistent snapshot.
  Json system = statsSystem();
  Json database = statsDatabase();
  Json whatsapp = statsWhatsApp();
  Json memory = statsMemory();
  Json ownership = statsOwnership();
  Json guests = statsGuests();
  writeStats(res, sortedObject({{"system", std::move(system)},
                                {"database", std::move(database)},
                                {"whatsapp", std::move(whatsapp)},
                                {"memory", std::move(memory)},
                                {"ownership", std::move(ownership)},
                                {"guests", std::move(guests)}}));
}

// ---- control ----

void AdminApi::handleSystemStatus(const httplib::Request&, httplib::Response& res) {
  // With no hook set the link is reported as "STARTING" with an empty QR code. Status, QR code and
  // pairing code are separate calls and may catch the link at different moments.
  std::string status = hooks_.waStatus ? hooks_.waStatus() : "STARTING";
  std::string qr = hooks_.waQrCode ? hooks_.waQrCode() : "";
  std::string pairingCode = hooks_.waPairingCode ? hooks_.waPairingCode() : "";
  // The pairing code is null when there is none, while the QR code stays an empty string. "uptime"
  // carries the start-time text here, not a duration as in statsSystem.
  writeDashSuccess(res, clock_,
                   sortedObject({{"status", status},
                                 {"qr_code", qr},
                                 {"pairing_code", pairingCode.empty() ? Json(nullptr) : Json(pairingCode)},
                                 {"uptime", startTimeText(lifecycle_.startupTime(), clock_.now())}}));
}

void AdminApi::handleWhatsAppLogout(const httplib::Request&, httplib::Response& res) {
  // Runs before the answer is written, so a caller who reads the message knows the call has
  // returned. With no hook set the answer is the same.
  if (hooks_.waLogout) hooks_.waLogout();
  writeDashSuccess(res, clock_,
                   sortedObject({{"message", "Logged out successfully. Restart engine to generate new QR."}}));
}

void AdminApi::handleSystemReloadConfig(const httplib::Request&, httplib::Response& res) {
  if (hooks_.reloadAiConfig) hooks_.reloadAiConfig();
  writeDashSuccess(res, clock_, sortedObject({{"message", "AI Configuration reloaded successfully."}}));
}

void AdminApi::handleSystemRestart(const httplib::Request&, httplib::Response& res) {
  writeDashSuccess(res, clock_, sortedObject({{"message", "Engine is restarting..."}}));
  // The trigger fires half a second later so this answer reaches the caller before the
  // shutdown stops the API; a second request finds the trigger fired and changes nothing.
  std::lock_guard lock(mu_);
  // The task uses this object after the handler has returned, so it is kept in tasks_ and not
  // detached; the lock is needed because requests can arrive on several threads.
  tasks_.emplace_back([this] {
    // A default stop token can never be stopped, so nothing cuts the pause short through it, and
    // whoever waits for the task waits out the rest of it.
    clock_.sleepFor(std::chrono::milliseconds(500), std::stop_token{});
    lifecycle_.shutdownChan().fire();
  });
}

// Works on text alone and sends nothing. "+62 812-3456-7890" is cleaned to "6281234567890", which
// goes to the user server first and to "6281234567890@lid" as the fallback.
SendTargets resolveSendTargets(std::string_view phone, const std::string& userServer) {
  std::string cleaned;
  for (char c : trimSpace(phone))
    if (c != '+' && c != '-' && c != ' ') cleaned.push_back(c);
  // Decided before the suffixes are cut, as "@lid" would be gone afterwards. Bare digits count as
  // a linked identity from 14 characters on, unless they begin with 62 or 08.
  bool lid = cleaned.find("@lid") != std::string::npos ||
             (cleaned.size() >= 14 && !startsWith(cleaned, "62") && !startsWith(cleaned, "08"));
  if (endsWith(cleaned, "@lid")) cleaned.resize(cleaned.size() - 4);
  std::string userSuffix = "@" + userServer;
  if (endsWith(cleaned, userSuffix)) cleaned.resize(cleaned.size() - userSuffix.size());
  // Turns a local number into its international form: "081234567890" becomes "6281234567890". A
  // linked identity is not a phone number, so its digits stay as they are.
  if (!lid && startsWith(cleaned, "08")) cleaned = "628" + cleaned.substr(2);
  std::string onLid = cleaned + "@lid";
  std::string onUser = cleaned + "@" + userServer;
  return lid ? SendTargets{onLid, onUser} : SendTargets{onUser, onLid};
}

SendTargets resolveSendTargets(std::string_view phone, const std::string& userServer,
                               const std::function<std::optional<std::string>(const std::string&)>& lidChatFor) {
  SendTargets t = resolveSendTargets(phone, userServer);
  const std::string userSuffix = "@" + userServer;
  // Only a phone-number primary is looked up; a target already resolved to "@lid" is returned
  // unchanged.
  if (!lidChatFor || !endsWith(t.primary, userSuffix)) return t;
  // The lookup gets the bare number without "@" and server. Its result is used as it stands, so it
  // must be a full chat address.
  if (auto lid = lidChatFor(t.primary.substr(0, t.primary.size() - userSuffix.size())))
    return SendTargets{*lid, t.primary};
  return t;
}

void AdminApi::handleWhatsAppSendMessage(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    writePlainError(res, 405, "Method not allowed");
    return;
  }
  std::string phone, message;
  auto body = decodeJsonObject(req.body);
  // The order matters: body is tested before it is dereferenced, and reading stops at the first
  // field that fails.
  bool decoded = body && readString(*body, "phone", phone) && readString(*body, "message", message);
  if (!decoded) {
    writeDashError(res, clock_, 400, "INVALID_PAYLOAD", "Invalid JSON payload");
    return;
  }
  if (phone.empty() || message.empty()) {
    writeDashError(res, clock_, 400, "REQUIRED_FIELDS", "Phone and message are required");
    return;
  }
  WhatsAppState wa = hooks_.whatsappState ? hooks_.whatsappState() : WhatsAppState{};
  // waSendText is tested here because both sends below call it directly, and calling an empty
  // std::function throws.
  if (!wa.exists || !wa.connected || !hooks_.waSendText) {
    writeDashError(res, clock_, 503, "WA_NOT_CONNECTED", "WhatsApp client is not connected");
    return;
  }
  SendTargets t = resolveSendTargets(phone, hooks_.waUserServer, hooks_.waLidChatFor);
  std::string used = t.primary;
  // The fallback is tried only after the primary has failed. The first error stays in scope
  // through the inner branch, so the 500 answer can give both reasons.
  if (auto first = hooks_.waSendText(t.primary, message); !first) {
    log_.line("[WA-SEND] Gagal ke primary ({}): {}. Mencoba fallback ke ({})...", t.primary, first.error().message,
              t.fallback);
    if (auto second = hooks_.waSendText(t.fallback, message); !second) {
      log_.line("[WA-SEND] Gagal juga ke fallback ({}): {}", t.fallback, second.error().message);
      writeDashError(res, clock_, 500, "SEND_FAILED", "Gagal kirim pesan WA",
                     fmt::format("Primary ({}): {} | Fallback ({}): {}", t.primary, first.error().message, t.fallback,
                                 second.error().message));
      return;
    }
    // The log line and the "phone" member name the address that accepted the message, which need
    // not be the one tried first.
    used = t.fallback;
  }
  log_.line("[WA-SEND] Pesan berhasil dikirim ke {}", used);
  writeDashSuccess(res, clock_, sortedObject({{"message", "Pesan WhatsApp berhasil dikirim"}, {"phone", used}}));
}

}  // namespace velmora::admin
