// The control routes behind "X-Admin-API-Key": the WhatsApp link ("/api/admin/whatsapp/status",
// ".../logout", ".../send-message") and the engine ("/api/admin/system/reload-config",
// ".../restart").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "admin/admin_hooks.hpp"
#include "admin/admin_server.hpp"
#include "core/clock.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"

namespace velmora::admin {

// Where a send-message "phone" goes: the cleaned number on its primary server, and the same
// number on the other server as the fallback ("lid" for linked identities, else userServer).
struct SendTargets {
  std::string primary;
  std::string fallback;
};
SendTargets resolveSendTargets(std::string_view phone, const std::string& userServer);
// Whether send-message may use `phone`: written with blanks, "+" and "-" as it likes, it must be a
// phone number of 8 to 15 digits (local "08…" included), that number's person chat
// ("<digits>@<userServer>"), or a linked identity's chat ("<8 to 20 digits>@lid"). Groups,
// broadcasts, device addresses and anything else are refused.
bool isSendablePhone(std::string_view phone, std::string_view userServer);
// The same, except that a phone number whose guest is known to write from a linked identity
// goes to that chat first and to the phone-number address as the fallback.
SendTargets resolveSendTargets(std::string_view phone, const std::string& userServer,
                               const std::function<std::optional<std::string>(const std::string&)>& lidChatFor);

class SystemRoutes {
 public:
  // The WhatsApp client and the configuration reload, as AdminHooks describes them.
  struct Hooks {
    std::function<WhatsAppState()> whatsappState;
    std::function<std::string()> waStatus;
    std::function<std::string()> waQrCode;
    std::function<std::string()> waPairingCode;
    std::function<void()> waLogout;
    std::function<Status(const std::string& jid, const std::string& text)> waSendText;
    std::string waUserServer = "s.whatsapp.net";
    std::function<std::optional<std::string>(const std::string& phone)> waLidChatFor;
    std::function<void()> reloadAiConfig;
  };

  // A restart fires lifecycle.shutdownChan(). Every reference must outlive this object.
  SystemRoutes(Lifecycle& lifecycle, Logger& log, Clock& clock, Hooks hooks);
  // Joins the restart tasks.
  ~SystemRoutes();
  SystemRoutes(const SystemRoutes&) = delete;
  SystemRoutes& operator=(const SystemRoutes&) = delete;

  void addRoutesTo(AdminServer& server);

  // Joins the restart tasks already started (tests).
  void joinBackgroundTasks();

 private:
  void handleSystemStatus(const httplib::Request&, httplib::Response&);
  void handleWhatsAppLogout(const httplib::Request&, httplib::Response&);
  void handleWhatsAppSendMessage(const httplib::Request&, httplib::Response&);
  void handleSystemReloadConfig(const httplib::Request&, httplib::Response&);
  void handleSystemRestart(const httplib::Request&, httplib::Response&);

  Lifecycle& lifecycle_;
  Logger& log_;
  Clock& clock_;
  const Hooks hooks_;

  Mutex mu_;
  std::vector<std::thread> tasks_ GUARDED_BY(mu_);  // restart tasks
};

}  // namespace velmora::admin
