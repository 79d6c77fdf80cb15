// The WhatsApp channel of the process: creates the one client (clientWA) for the configured
// backend, opens the session store, logs in (stored login or QR pairing on the console), keeps
// the connection status, records connect/disconnect history in the panel database, and hands
// every inbound message to the message entry point: a guest's on the bounded guest pool, in the
// newcomer lane while the sender is new (newcomers.hpp), the hotel's own on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/metrics.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "whatsapp/client.hpp"
#include "whatsapp/newcomers.hpp"
#include "whatsapp/send_pacer.hpp"
#include "whatsapp/session_store.hpp"
#include "whatsapp/settings.hpp"
#include "whatsapp/staff_alerts.hpp"
#include "whatsapp/status.hpp"

namespace velmora::wa {

class StandbyGate;

// The message entry point (handleMessage of the pipeline), run as counted work (below).
using MessageHandler = std::function<void(const MessageEvent&)>;
// The message entry point in two steps: run on the client's event thread, in arrival order, it
// takes in the message quickly and returns what is left to do (nothing: an empty function),
// which then runs as counted work: a guest's on the guest pool (Lifecycle::spawnGuestWork), in
// the newcomer lane while the sender is new; the hotel's own on a thread of its own
// (Lifecycle::spawnCounted), so staff messages never wait behind guests.
using MessageAdmitter = std::function<std::function<void()>(const MessageEvent&)>;

// A WhatsApp backend: prepares the opened session store (optional), then creates the client
// for the device read from it. Tests pass their own (usually returning a FakeClient).
struct Backend {
  std::string name;
  std::function<Status(SessionStore& store)> prepareStore;
  std::function<Result<std::shared_ptr<Client>>(SessionStore& store, const Device& device)> create;
};

// The client the rest of the process holds from construction on: forwards to the backend
// client once initWhatsAppClient created it; before that every operation fails with
// "whatsapp client belum siap" and the state queries answer false / nullopt. With a pacer set,
// every outgoing message (sendText, sendExtendedText, sendImage, sendDocument) first waits for
// its turn there; typing states, uploads and downloads go straight through. Thread-safe.
class ClientHandle : public Client {
 public:
  void attach(std::shared_ptr<Client> backend);
  std::shared_ptr<Client> backend() const;
  // Null (the default) sends unpaced. Set before sending starts.
  void setPacer(std::shared_ptr<SendPacer> pacer);
  // Told of every message the server refused (isServerRefusal), with its chat and the code.
  // Set before sending starts.
  void setRefusalObserver(std::function<void(const JID& to, int code)> observer);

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
  Status markRead(const JID& chat, const std::vector<std::string>& ids) override;
  Result<std::string> downloadMedia(const MediaRef& media) override;
  std::optional<JID> lidForPhone(const std::string& phone) const override;

 private:
  // The backend a message goes to, after waiting for its turn when paced; null before attach
  // (then nothing waits).
  std::shared_ptr<Client> backendForSend(const JID& to);
  // Passes a send's result on, telling the refusal observer of a refusal first.
  Result<SendResponse> observed(const JID& to, Result<SendResponse> result);

  mutable Mutex mu_;
  std::function<void(const JID&, int)> refusalObserver_ GUARDED_BY(mu_);
  std::shared_ptr<Client> backend_ GUARDED_BY(mu_);   // set once
  std::shared_ptr<SendPacer> pacer_ GUARDED_BY(mu_);  // null: unpaced
};

// Which linked-identity chat a guest known by phone number writes from, learnt from the
// guest's messages (the chat is "…@lid" and the phone-number address came with it). Bounded:
// when full it starts again (the backend's own mapping still answers). Thread-safe.
class LidChatDirectory {
 public:
  void learn(const MessageInfo& info);
  std::optional<JID> find(const std::string& phone) const;
  // The phone number whose chat `chat` is (a linear search: for rare events only).
  std::optional<std::string> phoneFor(const JID& chat) const;

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, JID> chats_ GUARDED_BY(mu_);  // phone number -> "…@lid" chat
};
inline constexpr size_t kLidChatDirectoryLimit = 65536;

// The backend for settings.Backend: "simulator" (the local stand-in) or "whatsapp" (the
// linked-device client, made by `linkedDevice`; without it "whatsapp" is an error). An unknown
// value is an error naming the accepted values. Checked at start-up, before anything connects.
Result<Backend> selectBackend(const WhatsAppSettings& settings, const Clock& clock, Logger& log,
                              const std::function<Result<Backend>()>& linkedDevice = {});

// With settings.SendPacing.Enabled, every message sent through client() is paced (see
// send_pacer.hpp): the pacer waits on `clock` and lets everything through once the
// application's stop token (lifecycle.appToken()) fires.
class WhatsAppChannel {
 public:
  WhatsAppChannel(const WhatsAppSettings& settings, Database& db, Lifecycle& lifecycle, Logger& log,
                  Clock& clock, WAStatus& status, Backend backend);
  ~WhatsAppChannel();

  // clientWA: valid for the whole life of the channel; operational after initWhatsAppClient.
  Client& client() { return handle_; }
  WAStatus& status() { return status_; }
  // The pacer every outgoing message goes through; null when pacing is off.
  const SendPacer* sendPacer() const { return pacer_.get(); }

  // The message entry point; set before initWhatsAppClient.
  void setMessageHandler(MessageHandler handler);
  // Or the two-step entry point (replaces the handler).
  void setMessageAdmitter(MessageAdmitter admitter);
  // Called on the event thread each time the connection comes up (true) or goes down (false).
  void setConnectionObserver(std::function<void(bool connected)> observer);

  // Startup step 7: opens the session store, reads its device, creates the client and logs in
  // (stored login: connects; none: status WAITING_QR, QR reader started, connects). Prints the
  // "[FATAL] ..." line and returns an error on any failure; the caller exits with status 1.
  Status initWhatsAppClient();

  // Every event of the client lands here (always reports handled). Once shutdown has begun a
  // message still goes to the admitter, which may keep it for the next start (the library has
  // acknowledged it: WhatsApp never delivers it again), but no work is started for it.
  bool eventHandler(const Event& evt);
  // Reads from the panel's leads the guests who wrote in the last day, first heard from before
  // the newcomer window, into the newcomers' memory; a failure is logged and leaves it empty.
  void rememberKnownGuests();
  // From now on no event reaches the handler, admitter or observer; waits for the event being
  // handled right now. The owner of what they call calls it before that goes.
  void stopEvents();

  // Waits until the QR reader has ended (its channel closed); returns at once when none runs.
  void waitQRReader();

  // Shutdown step 3.
  void disconnect();
  // Shutdown step 8: closes the session store (no-op when it was never opened).
  Status closeSessionStore();

  // The chat to write to a guest given by phone number ("6281…"): the linked-identity chat the
  // guest writes from when that is known (learnt from the guest's messages, else from the
  // backend's stored mapping), else the number on the phone-number server.
  JID guestChat(const std::string& phone) const;

  // Start-up: the guests who wrote in the last day are remembered as known (not newcomers), and
  // the channel's own loops start (the staff alerts' watch; the number lock's poll when
  // WA_NUMBER_LOCK is on), counted background threads that end with the application.
  void startBackgroundLoops();

  // Whether this process answers guests: always, unless another process holds the hotel's
  // number (WA_NUMBER_LOCK; standby_gate.hpp). Senders of their own accord (the offline
  // queue's dispatcher) ask it first.
  bool answersGuests() const;

  // Inserts one login-history row ("CONNECTED" or "DISCONNECTED") for `phone`.
  Status insertLoginHistory(const std::string& phone, bool connected);

  // The connection as a scraper sees it: velmora_whatsapp_connected, the velmora_whatsapp_status
  // state set, and the connection events counted (connections, disconnections, reconnects: a
  // connection after an earlier one of this process).
  void writeMetrics(MetricsText& out) const;

 private:
  void readQRChannel(std::shared_ptr<QRChannel> channel);
  void onConnection(bool connected);
  // Runs one step of a message's handling; an exception is logged with the message's id.
  void runGuarded(const std::string& id, const std::function<void()>& step);
  // Hands one message to the entry point and its remaining work to a worker.
  void admitMessage(const MessageEvent& msg);
  // During shutdown: lets the admitter keep the message; whatever work it returns is dropped.
  void keepDuringShutdown(const MessageEvent& msg);
  // The guest's number for a chat: a linked-identity chat's phone number when known.
  std::string chatNumber(const JID& chat) const;

  const WhatsAppSettings& settings_;
  Database& db_;
  Lifecycle& lifecycle_;
  Logger& log_;
  Clock& clock_;
  WAStatus& status_;
  Backend backend_;
  Newcomers newcomers_;               // which guests' work and sends go to the newcomer lane
  StaffAlerts alerts_;                // refused replies, unreadable messages, the device's outages
  std::shared_ptr<SendPacer> pacer_;  // null when pacing is off; set at construction
  ClientHandle handle_;

  // Closed by the destructor: a backend that outlives the channel (or is in the middle of
  // dispatching) never reaches a destroyed channel. Handlers in progress hold it shared.
  struct EventGate {
    SharedMutex mu;
    bool closed GUARDED_BY(mu) = false;
  };
  std::shared_ptr<EventGate> gate_ = std::make_shared<EventGate>();

  Counter connections_;     // connected events
  Counter disconnections_;  // disconnected and logged-out events
  Counter reconnects_;      // connected events after the first

  Mutex mu_;
  MessageAdmitter admitter_ GUARDED_BY(mu_);
  std::function<void(bool)> connectionObserver_ GUARDED_BY(mu_);
  std::unique_ptr<SessionStore> store_;     // set by initWhatsAppClient (startup thread), closed at shutdown
  std::shared_ptr<QRChannel> qrChannel_;    // set by initWhatsAppClient in the QR path
  std::jthread qrReader_;                   // reads the pairing channel until it closes
  LidChatDirectory lidChats_;
  // With settings.NumberLock: holds messages while another process answers on the number.
  // Last, so it (and its poll thread) goes first.
  std::unique_ptr<StandbyGate> standby_;
};

// The eight characters of a phone-number pairing code as the phone asks for them, "ABCD-EFGH".
// Error for anything that is not eight characters of the library's code alphabet.
Result<std::string> formatPairingCode(std::string_view code);
// The console box around a pairing code (already formatted), with where to type it on the phone.
std::vector<std::string> pairingCodeBox(const std::string& shown);

// Draws `code` as a QR symbol (level L) with half-block characters, two module rows per line,
// inside a quiet zone. One string per console line. Error when the code cannot be encoded.
Result<std::vector<std::string>> renderQRHalfBlock(const std::string& code);

}  // namespace velmora::wa
