#include "whatsapp/simulator.hpp"

#include <httplib.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "core/browser_origin.hpp"
#include "core/bytes.hpp"
#include "core/http_server.hpp"
#include "core/text.hpp"

namespace velmora::wa {

using nlohmann::json;

namespace {

// Uploaded and inbound media kept for /sim/media; the oldest go first beyond this.
constexpr uint64_t kMediaMemoryBound = 256ull << 20;
// Outbox and inbox items kept for polling; long load runs drop the oldest.
constexpr size_t kKeptItems = 50000;

std::string hex(const unsigned char* p, size_t n, bool upper = false) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The source of randomness failing is not worth a crash in a local stand-in: fall back to
    // the clock, which only has to give distinct identifiers.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((t >> ((i % 8) * 8)) ^ static_cast<int64_t>(i * 131));
  }
  return out;
}

// A user part given to the simulator: digits and a few separators, no address syntax.
bool validUser(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

std::string jsonString(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(fmt::format("field \"{}\" must be a string", key));
  return it->get<std::string>();
}

bool jsonBool(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw std::invalid_argument(fmt::format("field \"{}\" must be true or false", key));
  return it->get<bool>();
}

json quoteJson(const std::optional<QuotedMessage>& q, json item) {
  item["quoted_id"] = q ? q->StanzaID : "";
  item["quoted_participant"] = q ? q->Participant : "";
  return item;
}

}  // namespace

SimulatorClient::SimulatorClient(const WhatsAppSettings& settings, SessionStore& store, const Device& device,
                                 const Clock& clock, Logger& log)
    : settings_(settings), store_(store), clock_(clock), log_(log), ownID_(device.ID) {}

SimulatorClient::~SimulatorClient() {
  // Events still queued are dropped: whoever handled them may be going away too.
  events_.setHandler(nullptr);
  disconnect();
  events_.stop();
}

Status SimulatorClient::checkSettings(const WhatsAppSettings& settings) {
  // The simulator answers anyone who reaches it as if it were WhatsApp; it never listens
  // beyond this machine.
  if (!isLoopbackHost(settings.SimHost))
    return fail(fmt::format("WA_SIM_HOST harus alamat loopback (127.0.0.1, ::1, localhost), bukan {}", settings.SimHost));
  if (!validUser(settings.SimOwnNumber))
    return fail(fmt::format("WA_SIM_OWN_NUMBER tidak valid: {}", settings.SimOwnNumber));
  return ok();
}

Status SimulatorClient::prepareStore(const WhatsAppSettings& settings, SessionStore& store) {
  if (settings.SimPairing) return store.deleteDevice();  // a fresh phone: pairing starts from scratch
  auto device = store.getFirstDevice();
  if (!device) return tl::unexpected(device.error());
  if (device->ID && device->ID->User == settings.SimOwnNumber) return ok();
  return store.saveDevice(Device{JID{settings.SimOwnNumber, 1, std::string(kDefaultUserServer)}, "Le Velmora"});
}

int SimulatorClient::port() const {
  MutexLock lock(mu_);
  return port_;
}

std::string SimulatorClient::baseUrl() const {
  std::string host = settings_.SimHost.find(':') != std::string::npos ? "[" + settings_.SimHost + "]" : settings_.SimHost;
  return fmt::format("http://{}:{}", host, port());
}

void SimulatorClient::waitIdle() { events_.waitIdle(); }

// --- connection ---------------------------------------------------------------------------

void SimulatorClient::setEventHandler(EventHandler handler) { events_.setHandler(std::move(handler)); }

Result<std::shared_ptr<QRChannel>> SimulatorClient::getQRChannel() {
  MutexLock lock(mu_);
  if (ownID_) return fail("GetQRChannel must be called before connecting");  // already linked
  if (connected_ || server_) return fail("GetQRChannel must be called before connecting");
  if (!qr_) qr_ = std::make_shared<QRChannel>();
  return qr_;
}

Status SimulatorClient::connect() {
  {
    MutexLock lock(mu_);
    if (server_) return fail("sudah terhubung");
  }
  auto server = std::make_shared<ServedServer>(serverLimits(settings_));
  setupRoutes(server->server());
  // Only the simulator's own page may drive it: another site open in the developer's browser can
  // neither post to it nor read it through a rebound name.
  refuseForeignPages(*server, OwnNames{{settings_.SimHost}}, /*checkOrigin=*/true);
  const int port = server->serve(settings_.SimHost, std::to_string(settings_.SimPort)).port;
  if (port <= 0)
    return fail(fmt::format("listen tcp {}:{}: alamat simulator tidak dapat dipakai", settings_.SimHost, settings_.SimPort));

  bool linked = false;
  std::shared_ptr<QRChannel> qr;
  {
    MutexLock lock(mu_);
    if (server_) {
      // Another connect() won the race: this server goes again.
      lock.unlock();
      server->stopBy(std::chrono::steady_clock::time_point::max());
      return fail("sudah terhubung");
    }
    port_ = port;
    server_ = server;
    linked = ownID_.has_value();
    connected_ = linked;
    if (!linked) {
      qr = qr_;
      qrCode_ = newPairingCode();
      // As the linked-device backend does once the socket offers its first QR code: with a
      // pairing phone number the library is asked for a code to type on that phone.
      if (qr && !settings_.PairingPhone.empty()) linkCode_ = newLinkCode();
    }
  }
  // The server listens on its own thread: wait until it serves.
  for (int i = 0; i < 2000 && !server->server().is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  log_.line("[INFO] Simulator WhatsApp aktif di {}/ (nomor hotel {})", baseUrl(), settings_.SimOwnNumber);
  if (linked) {
    events_.post(ConnectedEvent{});
  } else if (qr) {
    MutexLock lock(mu_);
    qr->push(QRItem{kQREventCode, qrCode_});
    if (!linkCode_.empty()) qr->push(QRItem{kQREventPairingCode, linkCode_});
  }
  return ok();
}

void SimulatorClient::disconnect() {
  std::shared_ptr<ServedServer> server;
  std::shared_ptr<QRChannel> qr;
  {
    MutexLock lock(mu_);
    connected_ = false;
    server = std::move(server_);
    qr = std::move(qr_);
    qrCode_.clear();
    linkCode_.clear();
  }
  if (qr) qr->close();
  // Its handlers use this client: the serving thread is waited for, however long it takes.
  if (server) server->stopBy(std::chrono::steady_clock::time_point::max());
}

Status SimulatorClient::logout() {
  {
    MutexLock lock(mu_);
    if (!ownID_) return fail("not logged in");
    ownID_.reset();
    connected_ = false;
  }
  return store_.deleteDevice();
}

bool SimulatorClient::isConnected() const {
  MutexLock lock(mu_);
  return connected_;
}

bool SimulatorClient::isLoggedIn() const {
  MutexLock lock(mu_);
  return ownID_.has_value();
}

std::optional<JID> SimulatorClient::ownID() const {
  MutexLock lock(mu_);
  return ownID_;
}

// --- sending ------------------------------------------------------------------------------

Status SimulatorClient::checkSendable() const {
  if (!ownID_) return fail("not logged in");
  if (!connected_) return fail("websocket not connected");
  return ok();
}

std::string SimulatorClient::newMessageID() { return "3EB0" + hex(reinterpret_cast<const unsigned char*>(randomBytes(9).data()), 9, true); }

std::string SimulatorClient::newPairingCode() {
  // Shaped like a linked-device pairing code: ref, then three keys, comma-separated.
  auto part = [](size_t n) {
    std::string raw = randomBytes(n);
    return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  };
  return fmt::format("2@{},{},{},{}", part(24), part(16), part(16), part(8));
}

std::string SimulatorClient::newLinkCode() {
  // As the library makes it (Socket/socket.js requestPairingCode, Utils/generics.js
  // bytesToCrockford): five random bytes as eight characters of Crockford's base 32 without
  // 0, I, O and U.
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
  std::string raw = randomBytes(5);
  uint64_t bits = 0;
  for (unsigned char c : raw) bits = (bits << 8) | c;
  std::string code(8, ' ');
  for (int i = 7; i >= 0; --i, bits >>= 5) code[static_cast<size_t>(i)] = kAlphabet[bits & 31];
  return code;
}

namespace {

// A code as typed on the phone: the dash and spaces do not count, nor does letter case.
std::string typedLinkCode(std::string_view typed) {
  std::string out;
  for (char c : typed)
    if (c != '-' && c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<SendResponse> SimulatorClient::recordOutgoing(json item) {
  MutexLock lock(mu_);
  if (Status s = checkSendable(); !s) return tl::unexpected(s.error());
  SendResponse resp{newMessageID(), clock_.now()};
  item["seq"] = nextSeq_++;
  item["order"] = nextOrder_++;
  item["id"] = resp.ID;
  item["timestamp"] = std::chrono::duration_cast<std::chrono::seconds>(resp.Timestamp.time_since_epoch()).count();
  // The same moment in milliseconds with a fraction: what a load driver times an answer by.
  item["at_ms"] =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(resp.Timestamp.time_since_epoch()).count()) / 1000.0;
  outbox_.push_back(std::move(item));
  if (outbox_.size() > kKeptItems) outbox_.pop_front();
  return resp;
}

namespace {
json baseItem(const char* kind, const JID& to) {
  return json{{"kind", kind},      {"to", to.toString()}, {"text", ""},    {"caption", ""},
              {"quoted_id", ""},   {"quoted_participant", ""},             {"file_name", ""},
              {"title", ""},       {"mime", ""},          {"size", 0},     {"sha256", ""},
              {"state", ""}};
}
}  // namespace

Result<SendResponse> SimulatorClient::sendText(const JID& to, const std::string& text) {
  json item = baseItem("text", to);
  item["text"] = text;
  return recordOutgoing(std::move(item));
}

Result<SendResponse> SimulatorClient::sendExtendedText(const JID& to, const std::string& text,
                                                       const std::optional<QuotedMessage>& quote) {
  json item = quoteJson(quote, baseItem("extended_text", to));
  item["text"] = text;
  return recordOutgoing(std::move(item));
}

Result<SendResponse> SimulatorClient::sendImage(const JID& to, const ImageSend& image) {
  json item = quoteJson(image.Quote, baseItem("image", to));
  item["caption"] = image.Caption;
  item["mime"] = image.Mimetype;
  item["size"] = image.Upload.FileLength;
  item["sha256"] = hex(reinterpret_cast<const unsigned char*>(image.Upload.FileSHA256.data()), image.Upload.FileSHA256.size());
  return recordOutgoing(std::move(item));
}

Result<SendResponse> SimulatorClient::sendDocument(const JID& to, const DocumentSend& document) {
  json item = quoteJson(document.Quote, baseItem("document", to));
  item["caption"] = document.Caption;
  item["title"] = document.Title;
  item["file_name"] = document.FileName;
  item["mime"] = document.Mimetype;
  item["size"] = document.Upload.FileLength;
  item["sha256"] =
      hex(reinterpret_cast<const unsigned char*>(document.Upload.FileSHA256.data()), document.Upload.FileSHA256.size());
  return recordOutgoing(std::move(item));
}

std::string SimulatorClient::storeMedia(std::string data, std::string mime) {
  std::string raw = sha256(data);
  std::string key = hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (auto it = media_.find(key); it != media_.end()) {
    if (!mime.empty()) it->second.mime = std::move(mime);
    return key;
  }
  mediaBytes_ += data.size();
  media_[key] = StoredMedia{std::move(data), std::move(mime)};
  mediaOrder_.push_back(key);
  while (mediaBytes_ > kMediaMemoryBound && mediaOrder_.size() > 1) {
    auto old = media_.find(mediaOrder_.front());
    if (old != media_.end()) {
      mediaBytes_ -= old->second.data.size();
      media_.erase(old);
    }
    mediaOrder_.pop_front();
  }
  return key;
}

Result<UploadResponse> SimulatorClient::upload(const std::string& data, MediaType type) {
  if (data.size() > settings_.MediaMaxBytes)
    return fail(fmt::format("media berukuran {} byte melebihi batas {} byte", data.size(), settings_.MediaMaxBytes));
  MutexLock lock(mu_);
  if (Status s = checkSendable(); !s) return tl::unexpected(s.error());
  UploadResponse up;
  up.FileSHA256 = sha256(data);
  up.FileEncSHA256 = up.FileSHA256;
  up.FileLength = data.size();
  up.MediaKey = randomBytes(32);
  std::string key = storeMedia(data, "");
  up.DirectPath = "/sim/media/" + key;
  up.URL = fmt::format("http://{}:{}{}", settings_.SimHost, port_, up.DirectPath);
  (void)type;
  return up;
}

Status SimulatorClient::sendChatPresence(const JID& chat, ChatPresence state) {
  json item = baseItem("presence", chat);
  item["state"] = toString(state);
  auto r = recordOutgoing(std::move(item));
  if (!r) return tl::unexpected(r.error());
  return ok();
}

Status SimulatorClient::markRead(const JID& chat, const std::vector<std::string>& ids) {
  if (ids.empty()) return ok();
  json item = baseItem("read", chat);
  item["ids"] = ids;
  auto r = recordOutgoing(std::move(item));
  if (!r) return tl::unexpected(r.error());
  return ok();
}

Result<std::string> SimulatorClient::downloadMedia(const MediaRef& media) {
  MutexLock lock(mu_);
  std::string key = hex(reinterpret_cast<const unsigned char*>(media.FileSHA256.data()), media.FileSHA256.size());
  auto it = media_.find(key);
  if (it == media_.end()) return fail("failed to download media: 404 Not Found");
  return it->second.data;
}

// --- HTTP API -----------------------------------------------------------------------------

json SimulatorClient::itemsAfter(const std::deque<json>& all, int64_t after) {
  json items = json::array();
  for (const auto& item : all)
    if (item["seq"].get<int64_t>() > after) items.push_back(item);
  return json{{"items", std::move(items)}};
}

json SimulatorClient::state() const {
  MutexLock lock(mu_);
  return json{{"connected", connected_},
              {"logged_in", ownID_.has_value()},
              {"own_number", settings_.SimOwnNumber},
              {"own_jid", ownID_ ? ownID_->toString() : ""},
              {"pairing", !ownID_.has_value() && qr_ != nullptr},
              {"qr_code", qrCode_},
              {"pairing_code", linkCode_.empty() ? std::string() : linkCode_.substr(0, 4) + "-" + linkCode_.substr(4)},
              {"pairing_phone", linkCode_.empty() ? std::string() : settings_.PairingPhone}};
}

SimulatorClient::HttpReply SimulatorClient::handleInbound(const std::string& body) {
  json in;
  try {
    in = json::parse(body);
    if (!in.is_object()) return {400, {{"error", "body must be a JSON object"}}};

    MessageEvent evt;
    std::string from = jsonString(in, "from");
    std::string server = jsonString(in, "server");
    if (server.empty()) server = std::string(kDefaultUserServer);
    std::string chat = jsonString(in, "chat");
    const bool fromMe = jsonBool(in, "from_me");
    if (server != kDefaultUserServer && server != kHiddenUserServer && server != kGroupServer &&
        server != kBroadcastServer)
      return {400, {{"error", "server must be s.whatsapp.net, lid, g.us or broadcast"}}};
    if (server == kBroadcastServer && chat.empty()) chat = "status";
    if (server == kGroupServer && chat.empty()) return {400, {{"error", "a group message needs \"chat\""}}};
    if (!fromMe && !validUser(from)) return {400, {{"error", "\"from\" must be a number"}}};
    if (!chat.empty() && !validUser(chat)) return {400, {{"error", "\"chat\" is not valid"}}};
    if (fromMe && chat.empty() && !validUser(from)) return {400, {{"error", "\"from\" or \"chat\" must name the chat"}}};
    // A person addressed by linked identity: the library hands over the phone-number address
    // beside it when it knows it (the guest's, also on messages typed by the hotel); baileys
    // lib/Utils/decode-wa-message.js reads it from the sender_pn / peer_recipient_pn attribute
    // into key.remoteJidAlt, and the sidecar passes it on as sender_alt.
    const std::string phone = jsonString(in, "phone");
    if (!phone.empty() && (server != kHiddenUserServer || !validUser(phone)))
      return {400, {{"error", "\"phone\" must be a number, and only with \"server\": \"lid\""}}};
    if (!phone.empty()) evt.Info.SenderAlt = newJID(phone, kDefaultUserServer);

    evt.Info.Chat = newJID(chat.empty() ? from : chat, server);
    // In groups and status updates the writer is a phone-number account.
    const std::string_view senderServer = (server == kGroupServer || server == kBroadcastServer) ? kDefaultUserServer : std::string_view(server);
    evt.Info.IsGroup = server == kGroupServer;
    evt.Info.IsFromMe = fromMe;
    evt.Info.PushName = jsonString(in, "push_name");

    std::string text = jsonString(in, "text");
    if (jsonBool(in, "extended"))
      evt.Message.ExtendedTextMessage = ExtendedText{text, std::nullopt};
    else if (!text.empty())
      evt.Message.Conversation = text;

    auto readMedia = [&](const json& m, MediaType type, MediaRef& ref) -> std::optional<std::string> {
      auto data = base64Decode(jsonString(m, "data_base64"));
      if (!data) return "data_base64 is not valid base64";
      if (data->size() > settings_.MediaMaxBytes) return "media is larger than WA_MEDIA_MAX_BYTES";
      ref.Type = type;
      ref.Mimetype = jsonString(m, "mime");
      ref.FileSHA256 = sha256(*data);
      ref.FileEncSHA256 = ref.FileSHA256;
      ref.FileLength = data->size();
      ref.MediaKey = randomBytes(32);
      MutexLock lock(mu_);
      std::string key = storeMedia(std::move(*data), ref.Mimetype);
      ref.DirectPath = "/sim/media/" + key;
      ref.URL = fmt::format("http://{}:{}{}", settings_.SimHost, port_, ref.DirectPath);
      return std::nullopt;
    };
    if (auto it = in.find("image"); it != in.end() && it->is_object()) {
      ImageContent image;
      image.Caption = jsonString(*it, "caption");
      if (auto err = readMedia(*it, MediaType::Image, image.Media)) return {400, {{"error", *err}}};
      evt.Message.ImageMessage = std::move(image);
    } else if (auto it = in.find("document"); it != in.end() && it->is_object()) {
      DocumentContent doc;
      doc.Caption = jsonString(*it, "caption");
      doc.Title = jsonString(*it, "title");
      doc.FileName = jsonString(*it, "file_name");
      if (auto err = readMedia(*it, MediaType::Document, doc.Media)) return {400, {{"error", *err}}};
      evt.Message.DocumentMessage = std::move(doc);
    } else if (auto it = in.find("audio"); it != in.end() && it->is_object()) {
      // A voice note ("ptt": recorded with the hold-to-talk button) or another audio file, with
      // the length the sender's phone declares in whole seconds.
      AudioContent audio;
      if (auto sec = it->find("seconds"); sec != it->end() && !sec->is_null()) {
        if (!sec->is_number_integer() || sec->get<int64_t>() < 0 || sec->get<int64_t>() > UINT32_MAX)
          return {400, {{"error", "\"audio\".\"seconds\" must be a whole number of seconds"}}};
        audio.Seconds = static_cast<uint32_t>(sec->get<int64_t>());
      }
      audio.Ptt = jsonBool(*it, "ptt");
      if (auto err = readMedia(*it, MediaType::Audio, audio.Media)) return {400, {{"error", *err}}};
      if (audio.Media.Mimetype.empty()) audio.Media.Mimetype = "audio/ogg; codecs=opus";
      evt.Message.AudioMessage = std::move(audio);
    } else if (!evt.Message.Conversation && !evt.Message.ExtendedTextMessage) {
      evt.Message.OtherKind = "unknown";
    }

    if (auto ts = in.find("timestamp"); ts != in.end() && !ts->is_null()) {
      if (!ts->is_number_integer()) return {400, {{"error", "\"timestamp\" must be unix seconds"}}};
      evt.Info.Timestamp = TimePoint(std::chrono::seconds(ts->get<int64_t>()));
    } else {
      evt.Info.Timestamp = std::chrono::time_point_cast<std::chrono::seconds>(clock_.now());
    }
    std::string id = jsonString(in, "id");

    {
      MutexLock lock(mu_);
      if (!ownID_) return {409, {{"error", "the simulated account is not paired"}}};
      if (!connected_) return {409, {{"error", "the simulated account is disconnected"}}};
      evt.Info.Sender = fromMe ? newJID(ownID_->User, kDefaultUserServer) : newJID(from, senderServer);
      if (fromMe && evt.Info.PushName.empty()) evt.Info.PushName = "Le Velmora";
      evt.Info.ID = id.empty() ? newMessageID() : id;
      json item{{"seq", nextInboxSeq_++},
                {"order", nextOrder_++},
                {"id", evt.Info.ID},
                {"chat", evt.Info.Chat.toString()},
                {"from", evt.Info.Sender.toString()},
                {"from_me", fromMe},
                {"push_name", evt.Info.PushName},
                {"text", evt.Message.text()},
                {"kind", evt.Message.ImageMessage      ? "image"
                         : evt.Message.DocumentMessage ? "document"
                         : evt.Message.AudioMessage    ? "audio"
                                                       : "text"},
                {"caption", ""},
                {"file_name", ""},
                {"mime", ""},
                {"size", 0},
                {"sha256", ""}};
      const MediaRef* ref = nullptr;
      if (evt.Message.ImageMessage) {
        item["caption"] = evt.Message.ImageMessage->Caption;
        ref = &evt.Message.ImageMessage->Media;
      } else if (evt.Message.DocumentMessage) {
        item["caption"] = evt.Message.DocumentMessage->Caption;
        item["file_name"] = evt.Message.DocumentMessage->FileName;
        ref = &evt.Message.DocumentMessage->Media;
      } else if (evt.Message.AudioMessage) {
        item["seconds"] = evt.Message.AudioMessage->Seconds;
        ref = &evt.Message.AudioMessage->Media;
      }
      if (ref) {
        item["mime"] = ref->Mimetype;
        item["size"] = ref->FileLength;
        item["sha256"] = hex(reinterpret_cast<const unsigned char*>(ref->FileSHA256.data()), ref->FileSHA256.size());
      }
      inbox_.push_back(std::move(item));
      if (inbox_.size() > kKeptItems) inbox_.pop_front();
    }
    json reply{{"id", evt.Info.ID}};
    events_.post(std::move(evt));
    return {200, std::move(reply)};
  } catch (const std::exception& e) {
    return {400, {{"error", e.what()}}};
  }
}

SimulatorClient::HttpReply SimulatorClient::handleEvent(const std::string& body) {
  std::string type;
  try {
    json in = json::parse(body);
    type = in.is_object() ? jsonString(in, "type") : "";
  } catch (const std::exception& e) {
    return {400, {{"error", e.what()}}};
  }
  MutexLock lock(mu_);
  if (type == "connected") {
    if (!ownID_) return {409, {{"error", "the simulated account is not paired"}}};
    connected_ = true;
    events_.post(ConnectedEvent{});
  } else if (type == "disconnected") {
    connected_ = false;
    events_.post(DisconnectedEvent{});
  } else if (type == "logged_out") {
    if (!ownID_) return {409, {{"error", "the simulated account is not paired"}}};
    connected_ = false;
    // The event is handled while the identity is still known, then the login is forgotten,
    // as a real client does when the phone removes the device.
    events_.post(LoggedOutEvent{"simulated"});
    events_.post([this] {
      {
        MutexLock inner(mu_);
        ownID_.reset();
      }
      if (Status s = store_.deleteDevice(); !s) log_.line("[WARN] Simulator: gagal menghapus sesi: {}", s.error().message);
    });
  } else {
    return {400, {{"error", "type must be connected, disconnected or logged_out"}}};
  }
  return {200, {{"ok", true}}};
}

SimulatorClient::HttpReply SimulatorClient::handlePair(const std::string& body) {
  std::string event = "success";
  std::string typed;
  try {
    if (!trimSpace(body).empty()) {
      json in = json::parse(body);
      if (in.is_object() && in.contains("event")) event = jsonString(in, "event");
      if (in.is_object() && in.contains("code")) typed = jsonString(in, "code");
    }
  } catch (const std::exception& e) {
    return {400, {{"error", e.what()}}};
  }
  std::shared_ptr<QRChannel> qr;
  JID linked;
  {
    MutexLock lock(mu_);
    if (ownID_) return {409, {{"error", "already paired"}}};
    if (!qr_ || qr_->closed()) return {409, {{"error", "no pairing in progress"}}};
    qr = qr_;
    if (event == kQREventCode) {
      qrCode_ = newPairingCode();
      qr->push(QRItem{kQREventCode, qrCode_});
      return {200, {{"ok", true}, {"qr_code", qrCode_}}};
    }
    if (event == kLinkCodeEntered) {
      // The phone of the simulated account types the code its notification asked for. WhatsApp
      // sends that notification only to the number the code was requested for, and refuses a
      // code that does not match; either way pairing carries on.
      if (linkCode_.empty()) return {409, {{"error", "no pairing code was requested (set WA_PAIRING_PHONE)"}}};
      if (settings_.PairingPhone != settings_.SimOwnNumber)
        return {409, {{"error", fmt::format("the pairing code was requested for {}, not for this phone ({})",
                                            settings_.PairingPhone, settings_.SimOwnNumber)}}};
      if (typedLinkCode(typed) != linkCode_) return {400, {{"error", "wrong pairing code"}}};
      event = kQREventSuccess;
    }
    if (event != kQREventSuccess) {
      linkCode_.clear();  // the code dies with the pairing attempt
      qr->push(QRItem{event, ""});
      qr->close();
      return {200, {{"ok", true}}};
    }
    linked = JID{settings_.SimOwnNumber, 1, std::string(kDefaultUserServer)};
  }
  if (Status s = store_.saveDevice(Device{linked, "Le Velmora"}); !s) return {500, {{"error", s.error().message}}};
  {
    MutexLock lock(mu_);
    ownID_ = linked;
    connected_ = true;
    qrCode_.clear();
    linkCode_.clear();
    qr->push(QRItem{kQREventSuccess, ""});
    qr->close();
    qr_.reset();
  }
  events_.post(ConnectedEvent{});
  return {200, {{"ok", true}, {"jid", linked.toString()}}};
}

ServerLimits SimulatorClient::serverLimits(const WhatsAppSettings& settings) {
  // An inbound message has room for media of the configured size in base64, plus the JSON
  // around it; the other posts are small, and reads carry no body.
  const size_t inbound = static_cast<size_t>(settings.MediaMaxBytes) / 3 * 4 + (1 << 20);
  ServerLimits limits;
  limits.bodyLimit = [inbound](const std::string& method, const std::string& path) -> size_t {
    if (method != "POST") return 0;
    return path == "/sim/inbound" ? inbound : size_t{64} << 10;
  };
  limits.maxBufferedBodyBytes = 2 * inbound;
  return limits;
}

void SimulatorClient::setupRoutes(httplib::Server& server) {
  auto reply = [](httplib::Response& res, const HttpReply& r) {
    res.status = r.status;
    res.set_content(r.body.dump() + "\n", "application/json");
  };
  server.Post("/sim/inbound", [this, reply](const httplib::Request& req, httplib::Response& res) {
    reply(res, handleInbound(req.body));
  });
  server.Post("/sim/event", [this, reply](const httplib::Request& req, httplib::Response& res) {
    reply(res, handleEvent(req.body));
  });
  server.Post("/sim/pair", [this, reply](const httplib::Request& req, httplib::Response& res) {
    reply(res, handlePair(req.body));
  });
  server.Get("/sim/outbox", [this, reply](const httplib::Request& req, httplib::Response& res) {
    int64_t after = 0;
    if (req.has_param("after")) {
      try {
        after = std::stoll(req.get_param_value("after"));
      } catch (const std::exception&) {
        return reply(res, {400, {{"error", "after must be a number"}}});
      }
    }
    MutexLock lock(mu_);
    reply(res, {200, itemsAfter(outbox_, after)});
  });
  server.Get("/sim/inbox", [this, reply](const httplib::Request& req, httplib::Response& res) {
    int64_t after = 0;
    if (req.has_param("after")) {
      try {
        after = std::stoll(req.get_param_value("after"));
      } catch (const std::exception&) {
        return reply(res, {400, {{"error", "after must be a number"}}});
      }
    }
    MutexLock lock(mu_);
    reply(res, {200, itemsAfter(inbox_, after)});
  });
  server.Get("/sim/state", [this, reply](const httplib::Request&, httplib::Response& res) { reply(res, {200, state()}); });
  server.Get(R"(/sim/media/([0-9a-f]{64}))", [this](const httplib::Request& req, httplib::Response& res) {
    StoredMedia media;
    {
      MutexLock lock(mu_);
      auto it = media_.find(req.matches[1].str());
      if (it == media_.end()) {
        res.status = 404;
        res.set_content("{\"error\":\"not found\"}\n", "application/json");
        return;
      }
      media = it->second;
    }
    // Guest-supplied bytes are never rendered as a page of this origin: only images and PDF
    // keep their type, everything else is offered as a download.
    std::string mime = media.mime.empty() ? std::string("application/octet-stream") : media.mime;
    if (!startsWith(mime, "image/") && mime != "application/pdf") {
      mime = "application/octet-stream";
      res.set_header("Content-Disposition", "attachment");
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", "sandbox; default-src 'none'");
    res.set_content(std::move(media.data), mime);
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data: blob:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                   "connect-src 'self'");
    res.set_content(simulatorChatPage(), "text/html; charset=utf-8");
  });
}

}  // namespace velmora::wa
