/*
 * Connects the admin hooks to the running parts through closures that hold references, so figures
 * are read when a hook is called, not when it is built. Some hooks copy a part's own record into
 * the admin type; others act on the part, by logging out, sending a text, reloading configuration
 * or calling the model. Hooks that depend on a client share one check for its existence.
 */
#include "app/admin_wiring.hpp"

#include "core/time_format.hpp"
#include "whatsapp/jid.hpp"
#include "whatsapp/status.hpp"

namespace velmora {

using admin::AdminHooks;
using admin::DeviceAlert;
using admin::ChatMemoryStats;
using admin::OwnershipCounts;
using admin::SendPacingFigures;
using admin::WhatsAppState;

AdminHooks makeAdminHooks(wa::WhatsAppChannel& channel, OwnershipTable& owners, SesiChatStore& sessions,
                          LlmGateway& gateway, PanelConfigFetcher& fetcher, Lifecycle& lifecycle) {
  AdminHooks h;
  // The handle exists from construction; "a client exists" means the backend was created.
  auto* handle = dynamic_cast<wa::ClientHandle*>(&channel.client());
  // A client of another type makes the cast give null and counts as existing, as there is no
  // backend to ask about.
  auto exists = [handle] { return handle == nullptr || handle->backend() != nullptr; };

  h.whatsappState = [&channel, exists] {
    WhatsAppState s;
    // The device's alert is the channel's own, kept also before a client exists.
    if (const wa::ConnectionAlert a = channel.status().alert(); !a.kind.empty())
      s.alert = DeviceAlert{a.kind, formatRFC3339Local(a.since), formatRFC3339Local(a.raisedAt), a.cleared,
                            a.cleared ? formatRFC3339Local(a.clearedAt) : std::string()};
    s.exists = exists();
    // The client is queried only once it exists; until then the connection fields keep their
    // defaults.
    if (!s.exists) return s;
    s.connected = channel.client().isConnected();
    s.loggedIn = channel.client().isLoggedIn();
    if (auto id = channel.client().ownID()) s.jid = id->toString();
    return s;
  };
  h.waStatus = [&channel] { return channel.status().CurrentWAStatus(); };
  h.waQrCode = [&channel] { return channel.status().CurrentWAQRCode(); };
  h.waPairingCode = [&channel] { return channel.status().CurrentWAPairingCode(); };
  h.waLogout = [&channel, exists] {
    if (exists()) (void)channel.client().logout();  // errors are ignored: the answer is success
    // Runs with or without a client and whatever logout returned, so the status ends as
    // disconnected either way.
    channel.status().setStatusClearQR(wa::kWAStatusDisconnected);
  };
  h.waSendText = [&channel](const std::string& jid, const std::string& text) -> Status {
    // Splits at the last '@': "123@host" gives user "123" and server "host". Without one, rfind
    // returns npos, substr takes the whole string as the user, and the server is empty.
    auto at = jid.rfind('@');
    wa::JID to = wa::newJID(jid.substr(0, at), at == std::string::npos ? "" : jid.substr(at + 1));
    auto sent = channel.client().sendText(to, text);
    if (!sent) return tl::unexpected(sent.error());
    return ok();
  };
  h.sendPacing = [&channel] {
    SendPacingFigures f;
    const wa::SendPacer* pacer = channel.sendPacer();
    // Without a pacer the figures go back as constructed; enabled is set only past this point.
    if (!pacer) return f;
    wa::SendPacerStats s = pacer->stats();
    f.enabled = true;
    f.queueDepth = static_cast<int64_t>(s.queueDepth);
    f.peakQueueDepth = static_cast<int64_t>(s.peakQueueDepth);
    f.longestWait = s.longestWait;
    f.currentWait = s.currentWait;
    f.sent = static_cast<int64_t>(s.sent);
    f.delayed = static_cast<int64_t>(s.delayed);
    f.ratePerSecond = pacer->settings().RatePerSecond;
    f.jitter = pacer->settings().Jitter;
    f.chatGap = pacer->settings().ChatGap;
    return f;
  };
  h.waUserServer = std::string(wa::kDefaultUserServer);
  h.waLidChatFor = [&channel](const std::string& phone) -> std::optional<std::string> {
    wa::JID chat = channel.guestChat(phone);
    // An empty result means the chat sits on another server, not that the number is invalid.
    if (chat.Server != wa::kHiddenUserServer) return std::nullopt;
    return chat.toString();
  };

  h.ownershipCounts = [&owners] {
    // The total and its three parts come from one result, so they belong to the same count.
    OwnerCounts c = owners.countByState();
    return OwnershipCounts{c.total(), c.bot, c.human, c.waitingHuman};
  };
  h.chatMemoryStats = [&sessions] {
    SesiChatStats s = sessions.stats();
    return ChatMemoryStats{s.sessions, s.totalTurns, s.oldestActivity, s.newestActivity};
  };
  h.metricSources.push_back([&channel](MetricsText& out) { channel.writeMetrics(out); });
  h.metricSources.push_back([&gateway](MetricsText& out) { gateway.writeMetrics(out); });
  h.reloadAiConfig = [&fetcher] { fetcher.fetchAll(); };
  // Blocks its caller through every attempt and back-off wait, so it can last well beyond one
  // attempt's time-out.
  h.aiCall = [&gateway, &lifecycle](const std::string& url, const std::string& body, const std::string& model) {
    return gateway.doAICallWithRetry(lifecycle.appToken(), url, body, model);
  };
  return h;
}

}  // namespace velmora
