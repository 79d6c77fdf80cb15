// The WhatsApp client the whole process uses: one linked device of the hotel's account. The
// assistant codes against this interface only; backends (the linked-device client, the local
// simulator, the recording fake of tests) implement it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/mutex.hpp"
#include "core/result.hpp"
#include "whatsapp/jid.hpp"
#include "whatsapp/message.hpp"

namespace velmora::wa {

// The events the assistant acts on; every other event arrives as OtherEvent.
struct ConnectedEvent {};
struct DisconnectedEvent {};
struct LoggedOutEvent {
  std::string Reason;
};
struct OtherEvent {
  std::string Name;
};
// A message that arrived but could not be decrypted. The library asks the sender's phone for a
// readable copy, which arrives later as an ordinary MessageEvent with the same ID.
struct UndecryptableEvent {
  MessageInfo Info;  // chat, sender (and the sender's phone-number address when known), ID
};
using Event = std::variant<ConnectedEvent, DisconnectedEvent, LoggedOutEvent, MessageEvent, OtherEvent, UndecryptableEvent>;

// A send the WhatsApp server refused (an error acknowledgement: 463 account restricted, 479 and
// the like) fails with the server's code in Error::code; no other send failure carries a code
// in that range.
inline bool isServerRefusal(const Error& e) { return e.code >= 400 && e.code < 600; }

// Returns whether the event was handled (this assistant always reports true).
using EventHandler = std::function<bool(const Event&)>;

// One item of the QR pairing channel: Event "code" carries the code text in Code;
// "pairing_code" carries the eight characters to type on the phone instead of scanning (only
// when a pairing phone number is configured; pairing goes on); "success" ends pairing
// successfully; any other name ("timeout", "error", ...) ends it otherwise.
struct QRItem {
  std::string Event;
  std::string Code;
};

inline constexpr const char* kQREventCode = "code";
inline constexpr const char* kQREventSuccess = "success";
inline constexpr const char* kQREventTimeout = "timeout";
inline constexpr const char* kQREventPairingCode = "pairing_code";

// A closable queue of pairing items: the backend pushes, one reader receives until it closes.
// Thread-safe.
class QRChannel {
 public:
  // Queues an item; ignored once closed.
  void push(QRItem item) {
    {
      MutexLock lock(mu_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    cv_.notifyAll();
  }
  // Closes the channel; queued items can still be received.
  void close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notifyAll();
  }
  // Waits for the next item; nullopt once the channel is closed and drained.
  std::optional<QRItem> receive() {
    MutexLock lock(mu_);
    cv_.wait(mu_, [this]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    QRItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<QRItem> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Typing state shown in a chat.
enum class ChatPresence { Composing, Paused };
inline const char* toString(ChatPresence p) { return p == ChatPresence::Composing ? "composing" : "paused"; }

class Client {
 public:
  virtual ~Client() = default;

  // Registers the handler that receives every event, from the backend's own dispatch thread.
  // Set once, before connect().
  virtual void setEventHandler(EventHandler handler) = 0;

  // For a device without a stored login: the pairing channel. Must be asked for before
  // connect(); it closes when pairing is over (success, time-out, error, disconnect).
  virtual Result<std::shared_ptr<QRChannel>> getQRChannel() = 0;
  // Opens the connection. Error when it cannot be established.
  virtual Status connect() = 0;
  // Closes the connection (no event is raised). Idempotent.
  virtual void disconnect() = 0;
  // Unlinks this device from the account and forgets the stored login.
  virtual Status logout() = 0;
  virtual bool isConnected() const = 0;
  // True when the device has a stored login (linked), connected or not.
  virtual bool isLoggedIn() const = 0;
  // The linked device's own address (user part = the hotel's number); nullopt before linking.
  virtual std::optional<JID> ownID() const = 0;

  // Sends a plain conversation text.
  virtual Result<SendResponse> sendText(const JID& to, const std::string& text) = 0;
  // Sends an extended text message, quoting `quote` when given.
  virtual Result<SendResponse> sendExtendedText(const JID& to, const std::string& text,
                                                const std::optional<QuotedMessage>& quote) = 0;
  virtual Result<SendResponse> sendImage(const JID& to, const ImageSend& image) = 0;
  virtual Result<SendResponse> sendDocument(const JID& to, const DocumentSend& document) = 0;
  // Uploads media bytes for a later sendImage/sendDocument.
  virtual Result<UploadResponse> upload(const std::string& data, MediaType type) = 0;
  // Shows or clears the typing indicator in a chat.
  virtual Status sendChatPresence(const JID& chat, ChatPresence state) = 0;
  // Marks messages of `chat` received from the other party read (the sender sees the blue
  // ticks). An empty list does nothing.
  virtual Status markRead(const JID& chat, const std::vector<std::string>& ids) = 0;
  // Downloads the media of a received image or document.
  virtual Result<std::string> downloadMedia(const MediaRef& media) = 0;

  // The linked-identity address ("…@lid") that the backend's own stored mapping pairs with a
  // phone number (user part only, "6281…"); nullopt when it knows none. Backends without such
  // a mapping keep this default.
  virtual std::optional<JID> lidForPhone(const std::string& phone) const {
    (void)phone;
    return std::nullopt;
  }
};

}  // namespace velmora::wa
