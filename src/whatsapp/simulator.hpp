// The simulator backend (WA_BACKEND=simulator): an in-process WhatsApp stand-in for one linked
// hotel account, so the assistant can be run, shown and tested end to end without a phone.
// It serves a small JSON API and a chat page on a loopback address:
//   POST /sim/inbound   deliver a guest (or hotel-phone) message   -> {"id": "..."}
//   POST /sim/event     {"type": "connected"|"disconnected"|"logged_out"}
//   POST /sim/pair      complete pairing ({"event": "success"|"timeout"|"code"}, default success),
//                       or type the phone-number pairing code ({"event": "link_code", "code": "ABCD-EFGH"})
//   GET  /sim/outbox?after=N   every outgoing action with seq > N
//   GET  /sim/inbox?after=N    every delivered inbound message with seq > N (for the chat page)
//   GET  /sim/media/<sha256>   the bytes of uploaded or inbound media
//   GET  /sim/state     connection, login and pairing state
//   GET  /              the chat page
// The API is served by a ServedServer (core/http_server.hpp), like the process's other HTTP
// servers. Events are dispatched in order from an EventDispatcher's thread, like a real client
// library.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "whatsapp/client.hpp"
#include "whatsapp/event_dispatcher.hpp"
#include "whatsapp/session_store.hpp"
#include "whatsapp/settings.hpp"

namespace httplib {
class Server;
}

namespace velmora {
class ServedServer;
struct ServerLimits;
}

namespace velmora::wa {

// POST /sim/pair: the phone types the pairing code it was notified of.
inline constexpr const char* kLinkCodeEntered = "link_code";

class SimulatorClient : public Client {
 public:
  // `device` is the store's first device: with an identity the simulator starts linked.
  SimulatorClient(const WhatsAppSettings& settings, SessionStore& store, const Device& device, const Clock& clock,
                  Logger& log);
  ~SimulatorClient() override;

  // Checks the simulator's settings: a loopback listen address and a plain own number.
  static Status checkSettings(const WhatsAppSettings& settings);
  // Makes the store match the configured mode before its device is read: linked as
  // WA_SIM_OWN_NUMBER, or (pairing mode) without a stored login.
  static Status prepareStore(const WhatsAppSettings& settings, SessionStore& store);

  // The limits of the API's server (core/http_server.hpp): every request body bounded by its
  // route's need.
  static ServerLimits serverLimits(const WhatsAppSettings& settings);

  // Waits until every event queued so far has been handled.
  void waitIdle();

  // The port the HTTP API listens on (valid after connect; useful with WA_SIM_PORT=0).
  int port() const;
  std::string baseUrl() const;

  // --- Client ---
  void setEventHandler(EventHandler handler) override;
  Result<std::shared_ptr<QRChannel>> getQRChannel() override;
  Status connect() override;
  void disconnect() override;
  Status logout() override;
  bool isConnected() const override;
  bool isLoggedIn() const override;
  std::optional<JID> ownID() const override;
  Result<SendResponse> sendText(const JID& to, const std::string& text) override;
  Result<SendResponse> sendExtendedText(const JID& to, const std::string& text,
                                        const std::optional<QuotedMessage>& quote) override;
  Result<SendResponse> sendImage(const JID& to, const ImageSend& image) override;
  Result<SendResponse> sendDocument(const JID& to, const DocumentSend& document) override;
  Result<UploadResponse> upload(const std::string& data, MediaType type) override;
  Status sendChatPresence(const JID& chat, ChatPresence state) override;
  // Recorded in the outbox as kind "read" with the message ids in "ids".
  Status markRead(const JID& chat, const std::vector<std::string>& ids) override;
  Result<std::string> downloadMedia(const MediaRef& media) override;

 private:
  struct StoredMedia {
    std::string data;
    std::string mime;
  };
  struct HttpReply {
    int status = 200;
    nlohmann::json body;
  };

  void setupRoutes(httplib::Server& server);
  HttpReply handleInbound(const std::string& body);
  HttpReply handleEvent(const std::string& body);
  HttpReply handlePair(const std::string& body);
  static nlohmann::json itemsAfter(const std::deque<nlohmann::json>& items, int64_t after);
  nlohmann::json state() const;

  Status checkSendable() const REQUIRES(mu_);
  Result<SendResponse> recordOutgoing(nlohmann::json item);
  std::string storeMedia(std::string data, std::string mime) REQUIRES(mu_);  // returns sha256 hex
  std::string newMessageID();
  std::string newPairingCode();
  std::string newLinkCode();

  const WhatsAppSettings& settings_;
  SessionStore& store_;
  const Clock& clock_;
  Logger& log_;

  mutable Mutex mu_;
  std::optional<JID> ownID_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  std::shared_ptr<QRChannel> qr_ GUARDED_BY(mu_);  // the open pairing channel, while unpaired
  std::string qrCode_ GUARDED_BY(mu_);              // the code on offer
  std::string linkCode_ GUARDED_BY(mu_);  // the phone-number pairing code on offer (WA_PAIRING_PHONE)
  int64_t nextSeq_ GUARDED_BY(mu_) = 1;
  std::deque<nlohmann::json> outbox_ GUARDED_BY(mu_);  // the newest kKeptItems
  int64_t nextInboxSeq_ GUARDED_BY(mu_) = 1;
  int64_t nextOrder_ GUARDED_BY(mu_) = 1;  // shared by inbox and outbox items: the order things happened in
  std::deque<nlohmann::json> inbox_ GUARDED_BY(mu_);  // the newest kKeptItems
  std::map<std::string, StoredMedia> media_ GUARDED_BY(mu_);  // sha256 hex -> bytes
  std::deque<std::string> mediaOrder_ GUARDED_BY(mu_);        // oldest first, for the memory bound
  uint64_t mediaBytes_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<ServedServer> server_ GUARDED_BY(mu_);  // while connected
  int port_ GUARDED_BY(mu_) = 0;

  // Last: its thread is stopped (after running what is queued) before the state above goes.
  EventDispatcher events_;
};

// The chat page served at "/".
const std::string& simulatorChatPage();

}  // namespace velmora::wa
