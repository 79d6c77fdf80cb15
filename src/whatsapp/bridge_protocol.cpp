#include "whatsapp/bridge_protocol.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

namespace velmora::wa::bridge {

using nlohmann::json;

namespace {

std::string str(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool boolean(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

int64_t integer(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

Result<MediaRef> parseMedia(const json& m, MediaType type) {
  if (!m.is_object()) return fail("media tanpa referensi");
  MediaRef ref;
  ref.Type = type;
  ref.URL = str(m, "url");
  ref.DirectPath = str(m, "direct_path");
  ref.Mimetype = str(m, "mimetype");
  int64_t len = integer(m, "file_length");
  ref.FileLength = len > 0 ? static_cast<uint64_t>(len) : 0;
  struct Field {
    const char* key;
    std::string* dst;
  };
  for (Field f : {Field{"media_key", &ref.MediaKey}, Field{"file_sha256", &ref.FileSHA256},
                  Field{"file_enc_sha256", &ref.FileEncSHA256}}) {
    auto bytes = base64Decode(str(m, f.key));
    if (!bytes) return wrap(fmt::format("media.{}: ", f.key), bytes.error());
    *f.dst = std::move(*bytes);
  }
  return ref;
}

Result<JID> parseAddress(const std::string& text, const char* what) {
  if (text.empty()) return fail(fmt::format("pesan tanpa {}", what));
  auto jid = parseJID(text);
  if (!jid) return wrap(fmt::format("{} tidak valid: ", what), jid.error());
  return jid;
}

}  // namespace

namespace {

// The addressing part every received record shares (message and undecryptable).
Result<MessageInfo> parseMessageInfo(const json& rec) {
  if (!rec.is_object()) return fail("pesan bukan objek");
  MessageInfo info;
  auto chat = parseAddress(str(rec, "chat"), "chat");
  if (!chat) return tl::unexpected(chat.error());
  info.Chat = *chat;
  info.IsFromMe = boolean(rec, "from_me");
  std::string senderText = str(rec, "sender");
  // A message typed on the hotel's own account before the own address is known still has a
  // sender: the chat's counterpart is not it, but the staff branch only reads the chat.
  if (senderText.empty() && info.IsFromMe) senderText = str(rec, "chat");
  auto sender = parseAddress(senderText, "pengirim");
  if (!sender) return tl::unexpected(sender.error());
  info.Sender = *sender;
  info.IsGroup = boolean(rec, "group") || info.Chat.isGroup();
  // The phone-number address of a person addressed by linked identity, when the library knows
  // it; anything else (an empty text, another server) is left out.
  if (auto alt = parseJID(str(rec, "sender_alt")); alt && alt->Server == kDefaultUserServer && !alt->User.empty())
    info.SenderAlt = alt->toNonAD();
  info.ID = str(rec, "id");
  if (info.ID.empty()) return fail("pesan tanpa id");
  info.PushName = str(rec, "push_name");
  info.Timestamp = TimePoint(std::chrono::seconds(integer(rec, "timestamp")));
  return info;
}

}  // namespace

Result<UndecryptableEvent> parseUndecryptableEvent(const json& rec) {
  auto info = parseMessageInfo(rec);
  if (!info) return tl::unexpected(info.error());
  return UndecryptableEvent{std::move(*info)};
}

Result<MessageEvent> parseMessageEvent(const json& rec) {
  auto info = parseMessageInfo(rec);
  if (!info) return tl::unexpected(info.error());
  MessageEvent evt;
  evt.Info = std::move(*info);

  MessageContent& c = evt.Message;
  if (auto it = rec.find("conversation"); it != rec.end() && it->is_string()) {
    c.Conversation = it->get<std::string>();
  } else if (auto ext = rec.find("extended_text"); ext != rec.end() && ext->is_object()) {
    ExtendedText e;
    e.Text = str(*ext, "text");
    if (auto q = ext->find("quote"); q != ext->end() && q->is_object() && !str(*q, "id").empty())
      e.Quote = QuotedMessage{str(*q, "id"), str(*q, "participant"), nullptr};
    c.ExtendedTextMessage = std::move(e);
  } else if (auto img = rec.find("image"); img != rec.end() && img->is_object()) {
    auto media = parseMedia(img->value("media", json::object()), MediaType::Image);
    if (!media) return tl::unexpected(media.error());
    c.ImageMessage = ImageContent{str(*img, "caption"), std::move(*media)};
  } else if (auto doc = rec.find("document"); doc != rec.end() && doc->is_object()) {
    auto media = parseMedia(doc->value("media", json::object()), MediaType::Document);
    if (!media) return tl::unexpected(media.error());
    c.DocumentMessage = DocumentContent{str(*doc, "caption"), str(*doc, "title"), str(*doc, "file_name"), std::move(*media)};
  } else if (auto vid = rec.find("video"); vid != rec.end() && vid->is_object()) {
    auto media = parseMedia(vid->value("media", json::object()), MediaType::Video);
    if (!media) return tl::unexpected(media.error());
    c.VideoMessage = VideoContent{str(*vid, "caption"), std::move(*media)};
  } else if (auto aud = rec.find("audio"); aud != rec.end() && aud->is_object()) {
    auto media = parseMedia(aud->value("media", json::object()), MediaType::Audio);
    if (!media) return tl::unexpected(media.error());
    const int64_t seconds = integer(*aud, "seconds");
    c.AudioMessage = AudioContent{static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, UINT32_MAX)), boolean(*aud, "ptt"),
                                  std::move(*media)};
  } else {
    c.OtherKind = str(rec, "other_kind");
    if (c.OtherKind.empty()) c.OtherKind = str(rec, "kind");
  }
  return evt;
}

namespace {

json mediaRecord(const MediaRef& m) {
  return json{{"url", m.URL},
              {"direct_path", m.DirectPath},
              {"media_key", base64Encode(m.MediaKey)},
              {"file_sha256", base64Encode(m.FileSHA256)},
              {"file_enc_sha256", base64Encode(m.FileEncSHA256)},
              {"file_length", m.FileLength},
              {"mimetype", m.Mimetype}};
}

}  // namespace

json messageEventToRecord(const MessageEvent& evt) {
  const MessageInfo& i = evt.Info;
  json rec{{"ev", "message"},
           {"chat", i.Chat.toString()},
           {"sender", i.Sender.toString()},
           {"sender_alt", i.SenderAlt.isEmpty() ? std::string() : i.SenderAlt.toString()},
           {"from_me", i.IsFromMe},
           {"group", i.IsGroup},
           {"id", i.ID},
           {"push_name", i.PushName},
           {"timestamp", std::chrono::duration_cast<std::chrono::seconds>(i.Timestamp.time_since_epoch()).count()}};
  const MessageContent& c = evt.Message;
  if (c.Conversation) {
    rec["conversation"] = *c.Conversation;
  } else if (c.ExtendedTextMessage) {
    json ext{{"text", c.ExtendedTextMessage->Text}};
    if (const auto& q = c.ExtendedTextMessage->Quote) ext["quote"] = json{{"id", q->StanzaID}, {"participant", q->Participant}};
    rec["extended_text"] = std::move(ext);
  } else if (c.ImageMessage) {
    rec["image"] = json{{"caption", c.ImageMessage->Caption}, {"media", mediaRecord(c.ImageMessage->Media)}};
  } else if (c.DocumentMessage) {
    const DocumentContent& d = *c.DocumentMessage;
    rec["document"] =
        json{{"caption", d.Caption}, {"title", d.Title}, {"file_name", d.FileName}, {"media", mediaRecord(d.Media)}};
  } else if (c.VideoMessage) {
    rec["video"] = json{{"caption", c.VideoMessage->Caption}, {"media", mediaRecord(c.VideoMessage->Media)}};
  } else if (c.AudioMessage) {
    const AudioContent& a = *c.AudioMessage;
    rec["audio"] = json{{"seconds", a.Seconds}, {"ptt", a.Ptt}, {"media", mediaRecord(a.Media)}};
  } else {
    rec["other_kind"] = c.OtherKind;
  }
  return rec;
}

json mediaRefToJson(const MediaRef& media) {
  return json{{"type", mediaTypeName(media.Type)},
              {"url", media.URL},
              {"direct_path", media.DirectPath},
              {"media_key", base64Encode(media.MediaKey)},
              {"mimetype", media.Mimetype}};
}

std::optional<JID> ownJIDFromCreds(const std::string& credsText) {
  json creds = json::parse(credsText, nullptr, false);
  if (!creds.is_object()) return std::nullopt;
  // A finished pairing leaves the device identity signed by the phone ("account") beside "me"
  // (Utils/validate-connection.js, configureSuccessfulPairing). Asking for a pairing code sets
  // "me" to the phone number alone (Socket/socket.js, requestPairingCode): that device is not
  // linked yet, and a start that took it for one would try a login the server refuses.
  auto account = creds.find("account");
  if (account == creds.end() || !account->is_object()) return std::nullopt;
  auto me = creds.find("me");
  if (me == creds.end() || !me->is_object()) return std::nullopt;
  std::string id = str(*me, "id");
  if (id.empty()) return std::nullopt;
  auto jid = parseJID(id);
  if (!jid || jid->User.empty()) return std::nullopt;
  return *jid;
}

Result<std::vector<KeyWrite>> parseKeyWrites(const json& data) {
  if (!data.is_object()) return fail("keys_set: data bukan objek");
  std::vector<KeyWrite> writes;
  for (const auto& [type, entries] : data.items()) {
    if (!entries.is_object()) return fail(fmt::format("keys_set: {} bukan objek", type));
    for (const auto& [id, value] : entries.items()) {
      if (value.is_null()) {
        writes.push_back(KeyWrite{type, id, std::nullopt});
      } else if (value.is_string()) {
        writes.push_back(KeyWrite{type, id, value.get<std::string>()});
      } else {
        return fail(fmt::format("keys_set: nilai {}/{} bukan teks", type, id));
      }
    }
  }
  return writes;
}

CloseAction closeAction(int status, bool loggedOut) {
  if (loggedOut || status == kCloseLoggedOut) return CloseAction::LoggedOut;
  switch (status) {
    case kCloseRestartRequired:
      return CloseAction::ReconnectNow;
    case kCloseVersionRefused:
      return CloseAction::VersionRefused;
    case kCloseConnectionReplaced:
    case kCloseForbidden:
    case kCloseMultideviceMismatch:
      return CloseAction::StayDisconnected;
    default:
      return CloseAction::Reconnect;
  }
}

}  // namespace velmora::wa::bridge
