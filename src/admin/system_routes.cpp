/*
 * Serves the admin-key routes that report on the WhatsApp link, log it out, send a text through
 * it, reload the AI configuration and restart the engine. The WhatsApp and reload handlers work
 * through the functions in hooks_, and an unset one leads to a default value, a skipped call or a
 * 503. A send passes isSendablePhone, then the connection check, then resolveSendTargets, and
 * makes at most two attempts. A restart only answers and starts a thread that later fires the
 * shutdown channel. Those threads are kept in tasks_ under mu_ and use this object, so they are
 * joined before it goes away.
 */
#include "admin/system_routes.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "admin/envelope.hpp"
#include "admin/json_out.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"

namespace velmora::admin {

namespace {

// Seconds from the process's start to `t` on the monotonic clock, for the "m=+" part of the
// start-time text; 0 when /proc cannot tell.
double monotonicSecondsAt(TimePoint t, TimePoint now) {
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // Searching from the end passes over any ")" inside the process name, which would shift the
  // field count.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long startTicks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) startTicks = std::strtoull(field.c_str(), nullptr, 10);
  double uptime = 0;
  std::ifstream up("/proc/uptime");
  // Either figure missing gives 0, as an age worked out from one of them alone would be
  // meaningless.
  if (!(up >> uptime) || startTicks == 0) return 0;
  double processAge = uptime - static_cast<double>(startTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  double sinceStartup = std::chrono::duration<double>(now - t).count();
  // Process age less the time since t: a process 42 s old whose t was 41.25 s ago gives 0.75.
  double m = processAge - sinceStartup;
  return m > 0 ? m : 0;
}

// The start time as "2006-01-02 15:04:05.5 +0700 WIB m=+0.012345678".
std::string startTimeText(TimePoint t, TimePoint now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  if (ns < 0) ns += 1000000000;
  std::string text = formatLocal(t, "%Y-%m-%d %H:%M:%S");
  // A whole second gets no fraction at all, so the text then has no "." after the seconds;
  // 120000000 ns gives ".12".
  if (ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    text += "." + frac;
  }
  text += formatLocal(t, " %z %Z");
  text += fmt::format(" m=+{:.9f}", monotonicSecondsAt(t, now));
  return text;
}

}  // namespace

SystemRoutes::SystemRoutes(Lifecycle& lifecycle, Logger& log, Clock& clock, Hooks hooks)
    : lifecycle_(lifecycle), log_(log), clock_(clock), hooks_(std::move(hooks)) {}

// The threads use clock_ and lifecycle_ through this object, and destroying a std::thread that is
// still joinable ends the program, so the join has to come first.
SystemRoutes::~SystemRoutes() { joinBackgroundTasks(); }

void SystemRoutes::joinBackgroundTasks() {
  std::vector<std::thread> tasks;
  {
    MutexLock lock(mu_);
    // Taking the threads out under the lock and joining after its release keeps a restart request
    // from waiting on mu_ during the pause. A thread added after the swap is left for the next
    // call.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

// The handlers capture this object, so it must live for as long as the server can call them. No
// HTTP method is given here; handleWhatsAppSendMessage tests for POST itself.
void SystemRoutes::addRoutesTo(AdminServer& server) {
  using Guard = AdminServer::Guard;
  server.add("/api/admin/whatsapp/status", Guard::AdminKey,
             [this](const auto& req, auto& res) { handleSystemStatus(req, res); });
  server.add("/api/admin/whatsapp/logout", Guard::AdminKey,
             [this](const auto& req, auto& res) { handleWhatsAppLogout(req, res); });
  server.add("/api/admin/whatsapp/send-message", Guard::AdminKey,
             [this](const auto& req, auto& res) { handleWhatsAppSendMessage(req, res); });
  server.add("/api/admin/system/reload-config", Guard::AdminKey,
             [this](const auto& req, auto& res) { handleSystemReloadConfig(req, res); });
  server.add("/api/admin/system/restart", Guard::AdminKey,
             [this](const auto& req, auto& res) { handleSystemRestart(req, res); });
}

void SystemRoutes::handleSystemStatus(const httplib::Request&, httplib::Response& res) {
  std::string status = hooks_.waStatus ? hooks_.waStatus() : "STARTING";
  std::string qr = hooks_.waQrCode ? hooks_.waQrCode() : "";
  std::string pairingCode = hooks_.waPairingCode ? hooks_.waPairingCode() : "";
  // Without a state hook a default alert is used, so the "alert" member is present in every
  // answer.
  const DeviceAlert alert = hooks_.whatsappState ? hooks_.whatsappState().alert : DeviceAlert{};
  writeDashSuccess(res, clock_,
                   sortedObject({{"status", status},
                                 {"qr_code", qr},
                                 {"pairing_code", pairingCode.empty() ? Json(nullptr) : Json(pairingCode)},
                                 {"alert", deviceAlertJson(alert)},
                                 {"uptime", startTimeText(lifecycle_.startupTime(), clock_.now())}}));
}

void SystemRoutes::handleWhatsAppLogout(const httplib::Request&, httplib::Response& res) {
  if (hooks_.waLogout) hooks_.waLogout();
  writeDashSuccess(res, clock_,
                   sortedObject({{"message", "Logged out successfully. Restart engine to generate new QR."}}));
}

void SystemRoutes::handleSystemReloadConfig(const httplib::Request&, httplib::Response& res) {
  if (hooks_.reloadAiConfig) hooks_.reloadAiConfig();
  writeDashSuccess(res, clock_, sortedObject({{"message", "AI Configuration reloaded successfully."}}));
}

void SystemRoutes::handleSystemRestart(const httplib::Request&, httplib::Response& res) {
  writeDashSuccess(res, clock_, sortedObject({{"message", "Engine is restarting..."}}));
  // The trigger fires half a second later so this answer reaches the caller before the
  // shutdown stops the API; a second request finds the trigger fired and changes nothing.
  MutexLock lock(mu_);
  // Each request adds its own thread, which stays in tasks_ after it has finished, until
  // joinBackgroundTasks takes it out.
  tasks_.emplace_back([this] {
    clock_.sleepFor(std::chrono::milliseconds(500), std::stop_token{});
    lifecycle_.shutdownChan().fire();
  });
}

namespace {

// The phone as send-message reads it: trimmed, without blanks, "+" and "-".
std::string cleanPhone(std::string_view phone) {
  // Shared by isSendablePhone and resolveSendTargets, so the text that was checked is the text
  // that gets addressed. "+62 812-3456-7890" becomes "6281234567890".
  std::string cleaned;
  for (char c : trimSpace(phone))
    if (c != '+' && c != '-' && c != ' ') cleaned.push_back(c);
  return cleaned;
}

bool allDigits(std::string_view s, size_t minLen, size_t maxLen) {
  // Both limits are inclusive. The callers pass a minimum of 8, so an empty text is refused here.
  if (s.size() < minLen || s.size() > maxLen) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool isSendablePhone(std::string_view phone, std::string_view userServer) {
  const std::string cleaned = cleanPhone(phone);
  // Splitting at the first "@" leaves any later one in the server part: "12345678@x@lid" has the
  // server "x@lid" and is refused.
  const size_t at = cleaned.find('@');
  if (at == std::string::npos) return allDigits(cleaned, 8, 15);
  const std::string_view user = std::string_view(cleaned).substr(0, at);
  const std::string_view server = std::string_view(cleaned).substr(at + 1);
  if (server == "lid") return allDigits(user, 8, 20);
  // The server must match exactly, which keeps out groups. A device address such as
  // "6281234567890:3@" plus the user server fails on the ":" in the digits.
  return server == userServer && allDigits(user, 8, 15);
}

SendTargets resolveSendTargets(std::string_view phone, const std::string& userServer) {
  std::string cleaned = cleanPhone(phone);
  // Of the bare numbers isSendablePhone lets through, those of 14 or 15 digits without a leading
  // 62 or 08 are taken as linked identities: "10203040506070" goes to "10203040506070@lid" first.
  bool lid = cleaned.find("@lid") != std::string::npos ||
             (cleaned.size() >= 14 && !startsWith(cleaned, "62") && !startsWith(cleaned, "08"));
  if (endsWith(cleaned, "@lid")) cleaned.resize(cleaned.size() - 4);
  std::string userSuffix = "@" + userServer;
  // An address that already names its server is cut back to the digits, so that both targets can
  // be built from them without a doubled suffix.
  if (endsWith(cleaned, userSuffix)) cleaned.resize(cleaned.size() - userSuffix.size());
  if (!lid && startsWith(cleaned, "08")) cleaned = "628" + cleaned.substr(2);
  std::string onLid = cleaned + "@lid";
  std::string onUser = cleaned + "@" + userServer;
  return lid ? SendTargets{onLid, onUser} : SendTargets{onUser, onLid};
}

SendTargets resolveSendTargets(std::string_view phone, const std::string& userServer,
                               const std::function<std::optional<std::string>(const std::string&)>& lidChatFor) {
  SendTargets t = resolveSendTargets(phone, userServer);
  const std::string userSuffix = "@" + userServer;
  if (!lidChatFor || !endsWith(t.primary, userSuffix)) return t;
  if (auto lid = lidChatFor(t.primary.substr(0, t.primary.size() - userSuffix.size())))
    return SendTargets{*lid, t.primary};
  return t;
}

void SystemRoutes::handleWhatsAppSendMessage(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    writePlainError(res, 405, "Method not allowed");
    return;
  }
  std::string phone, message;
  auto body = decodeJsonObject(req.body);
  bool decoded = body && readString(*body, "phone", phone) && readString(*body, "message", message);
  if (!decoded) {
    writeDashError(res, clock_, 400, "INVALID_PAYLOAD", "Invalid JSON payload");
    return;
  }
  // The phone is trimmed for this test, so one made of blanks is reported as missing and not as
  // invalid. The message is not trimmed, and blanks alone pass.
  if (trimSpace(phone).empty() || message.empty()) {
    writeDashError(res, clock_, 400, "REQUIRED_FIELDS", "Phone and message are required");
    return;
  }
  // Checked before the connection, so a bad number gets its 422 even while the client is offline,
  // and resolveSendTargets sees only phones that passed.
  if (!isSendablePhone(phone, hooks_.waUserServer)) {
    log_.line("[WA-SEND] Nomor tujuan tidak valid, pesan tidak dikirim: {}", phone);
    writeDashError(res, clock_, 422, "INVALID_PHONE", "Phone must be a number of 8 to 15 digits or a person chat address",
                   fmt::format("Phone '{}' is not a phone number or a person chat address", truncateChars(phone, 64)),
                   "phone");
    return;
  }
  WhatsAppState wa = hooks_.whatsappState ? hooks_.whatsappState() : WhatsAppState{};
  // The state is read once, before sending. A link that drops after this point shows up as a
  // failed send and not as a 503.
  if (!wa.exists || !wa.connected || !hooks_.waSendText) {
    writeDashError(res, clock_, 503, "WA_NOT_CONNECTED", "WhatsApp client is not connected");
    return;
  }
  SendTargets t = resolveSendTargets(phone, hooks_.waUserServer, hooks_.waLidChatFor);
  std::string used = t.primary;
  if (auto first = hooks_.waSendText(t.primary, message); !first) {
    log_.line("[WA-SEND] Gagal ke primary ({}): {}. Mencoba fallback ke ({})...", t.primary, first.error().message,
              t.fallback);
    // Reached only when the primary failed; if this fails too, the answer is a 500 with both
    // addresses and both reasons.
    if (auto second = hooks_.waSendText(t.fallback, message); !second) {
      log_.line("[WA-SEND] Gagal juga ke fallback ({}): {}", t.fallback, second.error().message);
      writeDashError(res, clock_, 500, "SEND_FAILED", "Gagal kirim pesan WA",
                     fmt::format("Primary ({}): {} | Fallback ({}): {}", t.primary, first.error().message, t.fallback,
                                 second.error().message));
      return;
    }
    used = t.fallback;
  }
  log_.line("[WA-SEND] Pesan berhasil dikirim ke {}", used);
  writeDashSuccess(res, clock_, sortedObject({{"message", "Pesan WhatsApp berhasil dikirim"}, {"phone", used}}));
}

}  // namespace velmora::admin
