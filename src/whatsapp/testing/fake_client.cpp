/*
 * Stands in for a WhatsApp connection in memory: sends become entries in one list, and uploaded
 * bytes go into a map keyed by their SHA-256, from which later sends and downloads take them back.
 * Each operation that can fail first looks up a planned failure, and a failed one leaves no record
 * behind. Connecting and logging out change only flags; connection events reach the handler when a
 * test raises them. All state sits behind one mutex, which is released before the event handler
 * runs.
 */
#include "whatsapp/testing/fake_client.hpp"

#include <atomic>
#include <utility>

#include "core/bytes.hpp"

namespace velmora::wa::testing {

FakeClient::FakeClient(std::optional<JID> ownID) : ownID_(std::move(ownID)) {}

void FakeClient::failOn(Op op, std::string message) {
  MutexLock lock(mu_);
  failures_[op] = std::move(message);
}

void FakeClient::failUploadOf(const std::string& data, std::string message) {
  MutexLock lock(mu_);
  failingUploads_[data] = std::move(message);
}

void FakeClient::clearFailures() {
  MutexLock lock(mu_);
  failures_.clear();
  failingUploads_.clear();
}

// Copies the handler out and calls it with mu_ released, so a handler may call back into this
// client, for example to send a reply. Returns false when no handler is set.
bool FakeClient::raise(const Event& evt) {
  EventHandler handler;
  {
    MutexLock lock(mu_);
    handler = handler_;
  }
  return handler ? handler(evt) : false;
}

void FakeClient::addMedia(const std::string& sha, std::string data) {
  MutexLock lock(mu_);
  media_[sha] = std::move(data);
}

std::shared_ptr<QRChannel> FakeClient::qrChannel() {
  MutexLock lock(mu_);
  if (!qr_) qr_ = std::make_shared<QRChannel>();
  return qr_;
}

void FakeClient::setOwnID(std::optional<JID> id) {
  MutexLock lock(mu_);
  ownID_ = std::move(id);
}

void FakeClient::setConnected(bool connected) {
  MutexLock lock(mu_);
  connected_ = connected;
}

std::vector<SentItem> FakeClient::sent() const {
  MutexLock lock(mu_);
  return sent_;
}

// Filters out the typing states, which share sent_ with the real sends so that sent() shows their
// order relative to each other.
std::vector<SentItem> FakeClient::messages() const {
  MutexLock lock(mu_);
  std::vector<SentItem> out;
  for (const auto& s : sent_)
    if (s.Kind != "presence") out.push_back(s);
  return out;
}

// Planned failures, stored media, call counts and the id counter stay, so message ids keep rising
// across a clear.
void FakeClient::clearSent() {
  MutexLock lock(mu_);
  sent_.clear();
  reads_.clear();
}

int FakeClient::connectCalls() const {
  MutexLock lock(mu_);
  return connectCalls_;
}

int FakeClient::disconnectCalls() const {
  MutexLock lock(mu_);
  return disconnectCalls_;
}

void FakeClient::setEventHandler(EventHandler handler) {
  MutexLock lock(mu_);
  handler_ = std::move(handler);
}

Result<std::shared_ptr<QRChannel>> FakeClient::getQRChannel() { return qrChannel(); }

Status FakeClient::connect() {
  MutexLock lock(mu_);
  // Counted before the failure check, so refused attempts show up in connectCalls() too. A refused
  // attempt leaves connected_ as it was.
  ++connectCalls_;
  if (auto f = failure(Op::Connect)) return fail(*f);
  connected_ = true;
  return ok();
}

void FakeClient::disconnect() {
  MutexLock lock(mu_);
  ++disconnectCalls_;
  connected_ = false;
  // Closing the pairing channel lets a reader blocked on it finish.
  if (qr_) qr_->close();
}

Status FakeClient::logout() {
  MutexLock lock(mu_);
  if (auto f = failure(Op::Logout)) return fail(*f);
  // Dropping the own ID is what makes isLoggedIn() false; the connection flag plays no part in
  // that answer.
  ownID_.reset();
  connected_ = false;
  return ok();
}

bool FakeClient::isConnected() const {
  MutexLock lock(mu_);
  return connected_;
}

bool FakeClient::isLoggedIn() const {
  MutexLock lock(mu_);
  return ownID_.has_value();
}

std::optional<JID> FakeClient::ownID() const {
  MutexLock lock(mu_);
  return ownID_;
}

// Callers hold mu_ already, so this must not lock. The text is returned as a copy, and nothing is
// used up: the failure repeats until clearFailures.
std::optional<std::string> FakeClient::failure(Op op) const {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// Common end of the four message sends. It locks mu_ itself, so callers must have released it. A
// planned failure neither records the item nor uses up an id: one success, one failure and another
// success on a fresh client give "FAKE1", the error, then "FAKE2".
Result<SendResponse> FakeClient::record(SentItem item, Op op) {
  MutexLock lock(mu_);
  if (auto f = failure(op)) return fail(*f);
  sent_.push_back(std::move(item));
  return SendResponse{"FAKE" + std::to_string(nextID_++), {}};
}

Result<SendResponse> FakeClient::sendText(const JID& to, const std::string& text) {
  SentItem item;
  item.Kind = "text";
  item.To = to;
  item.Text = text;
  return record(std::move(item), Op::SendText);
}

Result<SendResponse> FakeClient::sendExtendedText(const JID& to, const std::string& text,
                                                  const std::optional<QuotedMessage>& quote) {
  SentItem item;
  item.Kind = "extended_text";
  item.To = to;
  item.Text = text;
  item.Quote = quote;
  return record(std::move(item), Op::SendExtendedText);
}

Result<SendResponse> FakeClient::sendImage(const JID& to, const ImageSend& image) {
  SentItem item;
  item.Kind = "image";
  item.To = to;
  item.Caption = image.Caption;
  item.Mimetype = image.Mimetype;
  item.Size = image.Upload.FileLength;
  item.Quote = image.Quote;
  {
    // The lock ends with this block because record() takes it again. Bytes are found by the hash
    // that upload() returned; an unknown hash leaves Data empty and the send still succeeds.
    MutexLock lock(mu_);
    if (auto it = media_.find(image.Upload.FileSHA256); it != media_.end()) item.Data = it->second;
  }
  return record(std::move(item), Op::SendImage);
}

Result<SendResponse> FakeClient::sendDocument(const JID& to, const DocumentSend& document) {
  SentItem item;
  item.Kind = "document";
  item.To = to;
  item.Caption = document.Caption;
  item.Title = document.Title;
  item.FileName = document.FileName;
  item.Mimetype = document.Mimetype;
  item.Size = document.Upload.FileLength;
  item.Quote = document.Quote;
  {
    MutexLock lock(mu_);
    if (auto it = media_.find(document.Upload.FileSHA256); it != media_.end()) item.Data = it->second;
  }
  return record(std::move(item), Op::SendDocument);
}

Result<UploadResponse> FakeClient::upload(const std::string& data, MediaType type) {
  MutexLock lock(mu_);
  if (auto f = failure(Op::Upload)) return fail(*f);
  // Checked after the general upload failure, whose message therefore wins when both are set.
  // Neither kind of failure stores the bytes.
  if (auto it = failingUploads_.find(data); it != failingUploads_.end()) return fail(it->second);
  UploadResponse up;
  up.FileSHA256 = sha256(data);
  up.FileEncSHA256 = up.FileSHA256;
  up.FileLength = data.size();
  // Uses the counter without advancing it, as only record() does that: on a fresh client an image
  // gets "/fake/image/1" and the first send after it is still "FAKE1".
  up.DirectPath = std::string(type == MediaType::Image ? "/fake/image/" : "/fake/document/") + std::to_string(nextID_);
  up.URL = "https://fake.invalid" + up.DirectPath;
  up.MediaKey = "fake-key";
  media_[up.FileSHA256] = data;
  return up;
}

Status FakeClient::markRead(const JID& chat, const std::vector<std::string>& ids) {
  MutexLock lock(mu_);
  // Comes before the empty-list check, so a planned failure also hits a call without ids.
  if (auto f = failure(Op::Read)) return fail(*f);
  // The library refuses a receipt without ids (sendReceipt in Socket/messages-send.js throws
  // "missing ids in receipt"); the real backends send none for an empty list.
  if (ids.empty()) return ok();
  reads_.push_back(ReadMark{chat, ids});
  return ok();
}

std::vector<FakeClient::ReadMark> FakeClient::reads() const {
  MutexLock lock(mu_);
  return reads_;
}

Status FakeClient::sendChatPresence(const JID& chat, ChatPresence state) {
  MutexLock lock(mu_);
  if (auto f = failure(Op::Presence)) return fail(*f);
  SentItem item;
  item.Kind = "presence";
  item.To = chat;
  item.Presence = toString(state);
  sent_.push_back(std::move(item));
  return ok();
}

Result<std::string> FakeClient::downloadMedia(const MediaRef& media) {
  MutexLock lock(mu_);
  if (auto f = failure(Op::Download)) return fail(*f);
  auto it = media_.find(media.FileSHA256);
  if (it == media_.end()) return fail("media tidak ditemukan");
  return it->second;
}

// Chat and sender get the same JID, also when the server is the group server.
MessageEvent makeTextEvent(const std::string& user, const std::string& text, std::string_view server,
                           const std::string& id) {
  MessageEvent evt;
  evt.Info.Chat = newJID(user, server);
  evt.Info.Sender = newJID(user, server);
  evt.Info.IsGroup = server == kGroupServer;
  // Every WhatsApp message carries an id of its own (the message key's id); the assistant drops
  // a message whose id it has taken already, so a test message without one gets a fresh one.
  static std::atomic<uint64_t> next{1};
  // The counter is shared by the whole process, so generated ids run on across tests: "AUTO-1",
  // "AUTO-2" and so forth. Tests should not expect a particular number.
  evt.Info.ID = id.empty() ? "AUTO-" + std::to_string(next++) : id;
  evt.Info.PushName = "Tamu";
  evt.Message.Conversation = text;
  return evt;
}

}  // namespace velmora::wa::testing
