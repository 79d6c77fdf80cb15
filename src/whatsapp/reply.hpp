// Sending replies: reply text with media markers ("[PDF: brosur.pdf]", "[IMG: https://...]")
// becomes document and image messages followed by the remaining text; click-to-chat links are
// cleaned out of replies; marker addresses are resolved from the media folders or over HTTP.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.hpp"
#include "core/logger.hpp"
#include "core/result.hpp"
#include "whatsapp/client.hpp"
#include "whatsapp/message.hpp"
#include "whatsapp/settings.hpp"

namespace velmora::wa {

// Removes WhatsApp click-to-chat links (wa.me) and their lead-in phrases, collapses runs of
// blanks and tabs, and trims the result.
std::string bersihkanTautanDariPesan(std::string_view text);

// The name a document is offered under: a stamp prefix ending in "_" within the first 15
// characters is removed; an empty or "." result becomes "Dokumen.pdf".
std::string documentDisplayName(std::string_view fileName);

// The file name a marker address stands for: its last path element, cut at "?", percent-
// decoded, and reduced to its last path element again (never a folder step).
std::string mediaFileName(std::string_view address);

// Content sniffing over the first 512 bytes (WHATWG MIME Sniffing): "image/jpeg",
// "application/pdf", "text/plain; charset=utf-8", ... or "application/octet-stream".
std::string detectContentType(std::string_view data);

// Media markers of a reply, in the order they are sent.
struct MediaMarkers {
  std::vector<std::string> documents;  // document markers, then image markers naming a .pdf
  std::vector<std::string> images;
  std::string cleanText;               // the text without any marker, trimmed
};
MediaMarkers collectMediaMarkers(std::string_view text);
bool hasMediaMarker(std::string_view text);

// Media markers are honoured only when the panel's own texts or the model's answer wrote them.
// A value that comes from a guest (a display name, a name typed into a form) may carry a
// marker-shaped fragment; it is made plain text before it goes into a reply: the fragment's
// opening bracket becomes a full-width one ("［PDF: …]"), so the guest reads the same words and
// nothing is fetched or sent. Covers every letter case and blanks before the colon.
std::string neutraliseMarkers(std::string_view guestValue);
// The markers of a model's answer whose address the guest wrote (in a text, a name): the model
// repeated them, so they are made plain text like neutraliseMarkers does; the model's own
// markers stay. Addresses are compared ignoring ASCII letter case.
std::string neutraliseEchoedMarkers(std::string_view reply, const std::vector<std::string>& guestValues);

// Whether a URL path (as sent, percent-encoded) lies under the panel's /storage/ folder: the
// only part of the panel a media marker may fetch from without the outbound address guard.
bool isPanelStoragePath(std::string_view path);

// Writes `data` as `fileName` (its last path element only) into `dir`, creating the folder;
// file mode 0644. Returns the written path. Used for incoming guest media.
Result<std::string> writeMediaFile(const std::string& dir, std::string_view fileName, const std::string& data);

// Whether a file name has the shape guests' incoming media are written under in the media
// folder: a nanosecond stamp (16 digits or more) followed by "." (an image, video or voice note)
// or "_" (a document, then its own name). Such a file is one guest's upload, so a media marker
// never sends it, whoever wrote the marker.
bool isIncomingMediaName(std::string_view name);

struct FetchedMedia {
  std::string data;
  std::string fileName;
};

// Resolves marker addresses to bytes (ambilDataMedia): media folders first, then the
// normalised listing of the main media folder, then HTTP(S) to public addresses (or the panel).
// Thread-safe.
class MediaFetcher {
 public:
  MediaFetcher(const WhatsAppSettings& settings, HttpClient& http);

  // Bytes (never empty) and file name of the media a marker names.
  Result<FetchedMedia> ambilDataMedia(std::string_view address);

 private:
  Result<std::string> readFile(const std::string& path) const;
  Result<std::string> fetchURL(const std::string& url);

  const WhatsAppSettings& settings_;
  HttpClient& http_;
};

// Sends replies through the one WhatsApp client. Thread-safe (nothing is locked; sends run on
// the calling message task).
class ReplySender {
 public:
  ReplySender(Client& client, MediaFetcher& media, Logger& log) : client_(client), media_(media), log_(log) {}

  // Sends `text` (with its media markers) to the chat of `evt`; in "lid" chats every message
  // quotes the guest's message. Every outcome is logged. True when the reply, or a part of it,
  // reached WhatsApp; false when nothing did (the caller keeps the message unanswered). A caption
  // whose media could not be sent goes out as text at the end.
  bool sendReply(const MessageEvent& evt, std::string_view text);
  // Sends `text` as one plain text message to `to`, without markers or quoting. Logged.
  void sendReplyJID(const JID& to, std::string_view text);

 private:
  Client& client_;
  MediaFetcher& media_;
  Logger& log_;
};

}  // namespace velmora::wa
