// The linked-device backend (WA_BACKEND=whatsapp): a wa::Client that drives a Node.js sidecar
// running a WhatsApp Web library (wa-bridge/bridge.mjs) over JSON lines on the child's
// standard input and output.
//
// The C++ side keeps everything that must survive the child: the login's credentials and
// signal keys (tables in the session file, written only from here), the connection policy
// (which closes reconnect, with what back-off, and which never do), the de-duplication of
// inbound messages, and the supervision of the child itself (a child that dies is logged,
// reported as Disconnected and started again with back-off while a login is wanted). Every
// request has a time-out, and a dead child fails its pending requests at once.
//
// The client itself holds the connection policy and the supervision; the parts that stand alone
// (requests waiting for answers, inbound de-duplication, the upload stash: bridge_parts.hpp, and
// the event dispatch thread: event_dispatcher.hpp) each own their state and lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "whatsapp/bridge_key_store.hpp"
#include "whatsapp/bridge_parts.hpp"
#include "whatsapp/bridge_process.hpp"
#include "whatsapp/bridge_settings.hpp"
#include "whatsapp/client.hpp"
#include "whatsapp/event_dispatcher.hpp"
#include "whatsapp/session_store.hpp"
#include "whatsapp/settings.hpp"
#include "whatsapp/whatsapp.hpp"

namespace velmora::wa {

class BridgeClient : public Client {
 public:
  // Use makeBridgeClient.
  BridgeClient(const WhatsAppSettings& settings, BridgeSettings bridge, SessionStore& store,
               std::unique_ptr<BridgeKeyStore> keys, Clock& clock, Logger& log);
  // Stops the sidecar and every thread of the client.
  ~BridgeClient() override;

  // Makes the device table agree with the stored credentials before the device is read: a
  // linked login is recorded as the device; a device row without credentials (which could only
  // fail to log in) is removed, and so are credentials of a pairing that never finished, so the
  // QR flow starts afresh.
  static Status prepareStore(const WhatsAppSettings& settings, SessionStore& store);

  // --- Client ---
  void setEventHandler(EventHandler handler) override;
  Result<std::shared_ptr<QRChannel>> getQRChannel() override;
  // Starts the sidecar and waits for the first outcome: the connection opened, or (without a
  // login) the first QR code offered. Error when the connection closes first, the sidecar
  // dies, or BridgeSettings::ConnectTimeout passes; the sidecar is then stopped.
  Status connect() override;
  // Stops the sidecar within BridgeSettings::StopTimeout (then kills it). Idempotent.
  void disconnect() override;
  // Unlinks the device and forgets the login (no Logged Out event; the caller reports it).
  Status logout() override;
  bool isConnected() const override;
  bool isLoggedIn() const override;
  std::optional<JID> ownID() const override;
  Result<SendResponse> sendText(const JID& to, const std::string& text) override;
  Result<SendResponse> sendExtendedText(const JID& to, const std::string& text,
                                        const std::optional<QuotedMessage>& quote) override;
  Result<SendResponse> sendImage(const JID& to, const ImageSend& image) override;
  Result<SendResponse> sendDocument(const JID& to, const DocumentSend& document) override;
  // Keeps the bytes until the send that names them (the sidecar uploads while sending);
  // URL of the result is the handle, FileSHA256 and FileLength describe the bytes.
  Result<UploadResponse> upload(const std::string& data, MediaType type) override;
  Status sendChatPresence(const JID& chat, ChatPresence state) override;
  Status markRead(const JID& chat, const std::vector<std::string>& ids) override;
  Result<std::string> downloadMedia(const MediaRef& media) override;

  // The library's own phone-number -> linked-identity mapping, read from the key store.
  std::optional<JID> lidForPhone(const std::string& phone) const override;

  // How many sidecar processes were started so far (restarts included); for tests.
  int spawnCount() const;

 private:
  struct Child {
    std::unique_ptr<BridgeProcess> proc;
    uint64_t gen = 0;
    // Both change with the client's mu_ held (atomic as they belong to no lock of their own).
    std::atomic<bool> alive{true};
    std::atomic<bool> expectedExit{false};  // asked to stop
    std::thread reader;
  };

  // Requests to the sidecar.
  // The running sidecar and a request id opened for it; an error when none runs.
  Result<std::pair<std::shared_ptr<Child>, int64_t>> openRequest() EXCLUDES(mu_);
  Result<nlohmann::json> call(nlohmann::json request, std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // Hands a request to the sidecar without waiting for its answer (which is then ignored).
  Status post(nlohmann::json request) EXCLUDES(mu_);
  Result<SendResponse> sendResult(const Result<nlohmann::json>& reply);
  nlohmann::json quoteJson(const QuotedMessage& quote) const;

  // The sidecar's life.
  Result<std::shared_ptr<Child>> ensureChild() EXCLUDES(mu_);
  Status startSession() EXCLUDES(mu_);
  void stopChild(bool wait) EXCLUDES(mu_);
  void readerLoop(std::shared_ptr<Child> child);
  void onLine(const std::shared_ptr<Child>& child, const std::string& line);
  void onReply(const nlohmann::json& msg, uint64_t gen);
  void onRequest(const std::shared_ptr<Child>& child, const nlohmann::json& msg);
  void onEvent(const nlohmann::json& msg) EXCLUDES(mu_);
  void onClose(int status, bool loggedOut, const std::string& reason) EXCLUDES(mu_);
  void onChildExit(const std::shared_ptr<Child>& child) EXCLUDES(mu_);
  void forgetLogin();
  void joinRetired() EXCLUDES(mu_);

  // Reconnects and restarts happen on the supervisor thread, after the back-off.
  // Returns the wait before that attempt (zero when immediate) and counts it among the
  // attempts since the last open connection.
  std::chrono::milliseconds scheduleReconnect(bool immediate) REQUIRES(mu_);
  void superviseLoop(std::stop_token stop) EXCLUDES(mu_);

  const WhatsAppSettings& settings_;
  const BridgeSettings bridge_;
  SessionStore& store_;
  std::unique_ptr<BridgeKeyStore> keys_;  // thread-safe itself
  Clock& clock_;
  Logger& log_;

  PendingCalls calls_;
  InboundDedup seen_;
  UploadStash uploads_;

  Mutex spawnMu_;     // held while deciding whether to start a sidecar: never two at once
  Mutex stopMu_;      // one stopChild at a time (it joins the reader thread)
  mutable Mutex mu_;  // the connection's state
  CondVar changed_;   // an outcome for connect(), or a reconnect to schedule
  std::optional<JID> own_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  bool wantConnected_ GUARDED_BY(mu_) = false;   // a connection is wanted: reconnect and restart while true
  bool connecting_ GUARDED_BY(mu_) = false;      // connect() waits for its first outcome
  std::optional<Status> outcome_ GUARDED_BY(mu_);  // that outcome
  bool loggingOut_ GUARDED_BY(mu_) = false;      // logout() in progress: its close is not a Logged Out event
  std::shared_ptr<QRChannel> qr_ GUARDED_BY(mu_);  // open while pairing
  std::shared_ptr<Child> child_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Child>> retired_ GUARDED_BY(mu_);  // exited children whose reader is to be joined
  uint64_t nextGen_ GUARDED_BY(mu_) = 1;
  int spawnCount_ GUARDED_BY(mu_) = 0;
  bool reconnectPending_ GUARDED_BY(mu_) = false;
  bool reconnectImmediate_ GUARDED_BY(mu_) = false;
  std::chrono::milliseconds backoff_ GUARDED_BY(mu_);
  int reconnects_ GUARDED_BY(mu_) = 0;  // reconnects after back-off since the connection was last open

  // Events reach the handler in order from the dispatch thread, never under mu_.
  EventDispatcher events_;
  std::jthread supervisor_;
};

// Creates the linked-device client: opens the credential and key tables in the session file
// and returns the client (not yet connected). `store` must outlive the client.
Result<std::unique_ptr<Client>> makeBridgeClient(const WhatsAppSettings& settings, const BridgeSettings& bridge,
                                                  SessionStore& store, Clock& clock, Logger& log);

// The Backend for WA_BACKEND=whatsapp: prepareStore and create as above. `settings`, `clock`
// and `log` must outlive the backend and its client.
Backend makeBridgeBackend(const WhatsAppSettings& settings, BridgeSettings bridge, Clock& clock, Logger& log);

}  // namespace velmora::wa
