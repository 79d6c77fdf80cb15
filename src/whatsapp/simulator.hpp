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
// Events are dispatched in order from one dispatch thread of its own, like a real client library.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "whatsapp/client.hpp"
#include "whatsapp/session_store.hpp"
#include "whatsapp/settings.hpp"

namespace httplib {
class Server;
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

  // Queues work for the dispatch thread (events reach the handler in order, never under mu_).
  void post(std::function<void()> task);
  void dispatch(const Event& evt);
  void dispatchLoop(std::stop_token stop);

  Status checkSendable() const;  // caller holds mu_
  Result<SendResponse> recordOutgoing(nlohmann::json item);
  std::string storeMedia(std::string data, std::string mime);  // caller holds mu_; returns sha256 hex
  std::string newMessageID();
  std::string newPairingCode();
  std::string newLinkCode();

  const WhatsAppSettings& settings_;
  SessionStore& store_;
  const Clock& clock_;
  Logger& log_;

  mutable std::mutex mu_;  // guards everything below up to the dispatch queue
  EventHandler handler_;
  std::optional<JID> ownID_;
  bool connected_ = false;
  std::shared_ptr<QRChannel> qr_;   // the open pairing channel, while unpaired
  std::string qrCode_;              // the code on offer
  std::string linkCode_;            // the phone-number pairing code on offer (WA_PAIRING_PHONE)
  int64_t nextSeq_ = 1;
  std::deque<nlohmann::json> outbox_;     // the newest kKeptItems
  int64_t nextInboxSeq_ = 1;
  int64_t nextOrder_ = 1;  // shared by inbox and outbox items: the order things happened in
  std::deque<nlohmann::json> inbox_;      // the newest kKeptItems
  std::map<std::string, StoredMedia> media_;  // sha256 hex -> bytes
  std::deque<std::string> mediaOrder_;        // oldest first, for the memory bound
  uint64_t mediaBytes_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread serverThread_;
  int port_ = 0;

  std::mutex queueMu_;
  std::condition_variable_any queueCv_;
  std::deque<std::function<void()>> queue_;  // guarded by queueMu_
  int pending_ = 0;                          // guarded by queueMu_: queued or running tasks
  std::condition_variable idleCv_;
  std::jthread dispatcher_;
};

// The chat page served at "/".
const std::string& simulatorChatPage();

}  // namespace velmora::wa
