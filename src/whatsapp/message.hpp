// The records that travel between WhatsApp and the assistant: a received message (who, where,
// when, what), the references needed to download its media, and what an upload returns for an
// outgoing image or document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "whatsapp/jid.hpp"

namespace velmora::wa {

enum class MediaType { Image, Document, Video, Audio };

// The media type's name in records and download requests: "image", "document", "video", "audio".
const char* mediaTypeName(MediaType type);

// Everything needed to fetch (and decrypt) the media of a received message; hand it to
// Client::downloadMedia. Opaque to the assistant apart from Mimetype and FileLength.
struct MediaRef {
  MediaType Type = MediaType::Image;
  std::string URL;
  std::string DirectPath;
  std::string MediaKey;        // raw bytes
  std::string FileSHA256;      // raw bytes of the plain file's digest
  std::string FileEncSHA256;   // raw bytes of the encrypted file's digest
  uint64_t FileLength = 0;
  std::string Mimetype;
};

struct MessageContent;

// A reference to an earlier message that an outgoing message quotes (a reply bubble).
struct QuotedMessage {
  std::string StanzaID;                    // the quoted message's identifier
  std::string Participant;                 // full text form of the quoted message's sender
  std::shared_ptr<const MessageContent> Content;  // the quoted message's content (may be null)
};

struct ExtendedText {
  std::string Text;
  std::optional<QuotedMessage> Quote;      // set when the message quotes another one
};

struct ImageContent {
  std::string Caption;
  MediaRef Media;
};

struct DocumentContent {
  std::string Caption;
  std::string Title;
  std::string FileName;
  MediaRef Media;                          // Media.Mimetype is the document's type
};

struct VideoContent {
  std::string Caption;
  MediaRef Media;
};

// A voice note (Ptt: recorded with the hold-to-talk button) or another audio file.
struct AudioContent {
  uint32_t Seconds = 0;                    // the length the sender's phone declared
  bool Ptt = false;
  MediaRef Media;
};

// The content of a message. At most one kind is set; none of them set means another kind
// (sticker, location, contact, reaction, ...), named in OtherKind when known.
struct MessageContent {
  std::optional<std::string> Conversation;   // plain conversation text
  std::optional<ExtendedText> ExtendedTextMessage;
  std::optional<ImageContent> ImageMessage;
  std::optional<DocumentContent> DocumentMessage;
  std::optional<VideoContent> VideoMessage;
  std::optional<AudioContent> AudioMessage;
  std::string OtherKind;

  // The plain conversation text if non-empty, else the extended text, else "" (captions are
  // not included).
  std::string text() const {
    if (Conversation && !Conversation->empty()) return *Conversation;
    if (ExtendedTextMessage) return ExtendedTextMessage->Text;
    return {};
  }
};

struct MessageInfo {
  JID Chat;             // the conversation: replies go here
  JID Sender;           // who wrote it (with its device part when known)
  // The phone-number address ("…@s.whatsapp.net") of the person in a one-to-one chat that is
  // addressed by linked identity ("…@lid"), when the library knows it; empty otherwise. For a
  // message typed on the hotel's account it is the guest's, not the hotel's.
  JID SenderAlt;
  bool IsFromMe = false;  // typed on the linked (hotel) account, on this or another device
  bool IsGroup = false;
  std::string ID;       // message identifier
  std::string PushName; // the sender's display name
  TimePoint Timestamp{};
};

// One received message.
struct MessageEvent {
  MessageInfo Info;
  MessageContent Message;
};

// What an upload returns; copied into the outgoing image or document message.
struct UploadResponse {
  std::string URL;
  std::string DirectPath;
  std::string MediaKey;
  std::string FileEncSHA256;
  std::string FileSHA256;
  uint64_t FileLength = 0;
};

// The server's answer to a sent message.
struct SendResponse {
  std::string ID;
  TimePoint Timestamp{};
};

// An outgoing image: upload fields plus caption and type.
struct ImageSend {
  UploadResponse Upload;
  std::string Caption;
  std::string Mimetype;
  std::optional<QuotedMessage> Quote;
};

// An outgoing document: upload fields plus title, file name, caption and type.
struct DocumentSend {
  UploadResponse Upload;
  std::string Title;
  std::string FileName;
  std::string Caption;
  std::string Mimetype;
  std::optional<QuotedMessage> Quote;
};

// The number that keys a person everywhere in the assistant (profile, history, ownership,
// offline queue): the phone number whenever it is known. For a guest's message that is its
// sender; for one typed on the hotel's account, the chat's other party. A linked identity
// without a known phone number gives its own digits (see numberIsHidden).
std::string personNumber(const MessageInfo& info);
// True when personNumber could only give the digits of a linked identity.
bool numberIsHidden(const MessageInfo& info);

// The quote of `evt` that replies in linked-identity chats carry: its identifier, its sender's
// full address and its content.
inline QuotedMessage quoteOf(const MessageEvent& evt) {
  return QuotedMessage{evt.Info.ID, evt.Info.Sender.toString(), std::make_shared<const MessageContent>(evt.Message)};
}

}  // namespace velmora::wa
