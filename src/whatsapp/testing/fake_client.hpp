// A WhatsApp client for tests: records every send, upload and typing state, hands out uploaded
// and registered media, lets a test raise events and drive the pairing channel, and can be
// told to fail chosen operations. Thread-safe.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/mutex.hpp"
#include "whatsapp/client.hpp"

namespace velmora::wa::testing {

// One recorded outgoing action. Kind: "text", "extended_text", "image", "document", "presence".
struct SentItem {
  std::string Kind;
  JID To;
  std::string Text;                    // text kinds
  std::string Caption;                 // image, document
  std::string Title;                   // document
  std::string FileName;                // document
  std::string Mimetype;                // image, document
  uint64_t Size = 0;                   // image, document: FileLength of the upload
  std::string Data;                    // image, document: the uploaded bytes
  std::optional<QuotedMessage> Quote;  // extended_text, image, document
  std::string Presence;                // presence: "composing" / "paused"
};

class FakeClient : public Client {
 public:
  // Operations that can be made to fail (with the error text given to failOn).
  enum class Op { Connect, Logout, SendText, SendExtendedText, SendImage, SendDocument, Upload, Presence, Download, Read };

  // One markRead call: the chat and the message ids it named.
  struct ReadMark {
    JID Chat;
    std::vector<std::string> IDs;
  };

  explicit FakeClient(std::optional<JID> ownID = JID{"6281100000000", 1, "s.whatsapp.net"});

  // --- test controls ---
  // Every later call of `op` fails with `message` (until clearFailures).
  void failOn(Op op, std::string message = "fake failure");
  // Uploads of exactly these bytes fail (per file), e.g. one marker of several.
  void failUploadOf(const std::string& data, std::string message = "upload gagal");
  void clearFailures();
  // Raises an event as the backend's dispatch thread would (calls the handler inline).
  bool raise(const Event& evt);
  // Registers bytes that downloadMedia returns for media whose FileSHA256 equals `sha256`.
  void addMedia(const std::string& sha256, std::string data);
  // The pairing channel handed out by getQRChannel (created on first use).
  std::shared_ptr<QRChannel> qrChannel();
  void setOwnID(std::optional<JID> id);
  void setConnected(bool connected);

  std::vector<SentItem> sent() const;
  // Sent items without typing states.
  std::vector<SentItem> messages() const;
  void clearSent();
  // The markRead calls made, in order (a failed one is not recorded).
  std::vector<ReadMark> reads() const;
  int connectCalls() const;
  int disconnectCalls() const;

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
  Status markRead(const JID& chat, const std::vector<std::string>& ids) override;
  Result<std::string> downloadMedia(const MediaRef& media) override;

 private:
  std::optional<std::string> failure(Op op) const REQUIRES(mu_);
  Result<SendResponse> record(SentItem item, Op op);

  mutable Mutex mu_;
  EventHandler handler_ GUARDED_BY(mu_);
  std::optional<JID> ownID_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  int connectCalls_ GUARDED_BY(mu_) = 0;
  int disconnectCalls_ GUARDED_BY(mu_) = 0;
  int nextID_ GUARDED_BY(mu_) = 1;
  std::map<Op, std::string> failures_ GUARDED_BY(mu_);
  std::map<std::string, std::string> failingUploads_ GUARDED_BY(mu_);  // bytes -> error text
  std::map<std::string, std::string> media_ GUARDED_BY(mu_);           // FileSHA256 -> bytes (uploads and registered)
  std::shared_ptr<QRChannel> qr_ GUARDED_BY(mu_);
  std::vector<SentItem> sent_ GUARDED_BY(mu_);
  std::vector<ReadMark> reads_ GUARDED_BY(mu_);
};

// A received text message for tests: sender `user` on `server`, in its own chat; without an
// id it gets one no other message of the test run has.
MessageEvent makeTextEvent(const std::string& user, const std::string& text,
                           std::string_view server = kDefaultUserServer, const std::string& id = {});

}  // namespace velmora::wa::testing
