/*
 * Turns a reply text into WhatsApp messages. Sending starts by splitting the text into document
 * addresses, image addresses and the remaining words; each address is then resolved to bytes,
 * uploaded and sent, and the words travel as a caption or as a closing text. Resolving tries the
 * media folders by name first and falls back to a web fetch, which is limited to public addresses
 * except for the panel's own storage path. The functions that neutralise markers have to run on
 * guest-influenced text before it reaches the sender, because the sender acts on whichever markers
 * it finds. A failed media item is logged and skipped, so one bad address does not stop the rest
 * of the reply.
 */
#include "whatsapp/reply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/address_guard.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"

namespace velmora::wa {

namespace fs = std::filesystem;

namespace {

// Matching is case-sensitive and the address runs up to the first closing bracket. The address is
// the single capture group: the kind sits in a non-capturing group, and markerAddresses and
// neutraliseEchoedMarkers both rely on that numbering.
const RE2& documentMarker() {
  static const RE2 re(R"(\[(?:DOC|PDF|FILE):\s*([^\]]+)\])");
  return re;
}
const RE2& imageMarker() {
  static const RE2 re(R"(\[(?:IMG|IMAGE):\s*([^\]]+)\])");
  return re;
}

// FindAndConsume advances the input past each match, so addresses come out in text order, and
// duplicates are kept. The re must have exactly one capture group to fill the address.
std::vector<std::string> markerAddresses(std::string_view text, const RE2& re) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string address;
  while (RE2::FindAndConsume(&input, re, &address)) out.emplace_back(trimSpace(address));
  return out;
}

// Returns -1 for a character that is not a hex digit, which pathUnescape takes as a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one URL path segment ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must still be inside the text: "%4" at the end is malformed, while "%41" passes
    // and becomes "A" (4 * 16 + 1 = 65).
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Backslashes count as separators too, so a Windows-style path is also cut to its file name. Text
// ending in a separator gives an empty string, which safeFileName then refuses.
std::string lastElement(std::string_view s) {
  auto slash = s.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// Lower-cased, without "?", "’", "'", "_" and blanks: how listed file names are compared.
std::string normaliseName(std::string_view name) {
  std::string lower = asciiLower(name);
  std::string out;
  for (size_t i = 0; i < lower.size(); ++i) {
    // The quotation mark is three bytes in UTF-8, so it is compared as a sequence; skipping two
    // here plus the loop's own step passes all three. Near the end of the text compare sees fewer
    // bytes and simply does not match.
    if (lower.compare(i, 3, "\xE2\x80\x99") == 0) {  // right single quotation mark
      i += 2;
      continue;
    }
    char c = lower[i];
    // For example, "Menu Makan_Siang?.pdf" and "menu makan siang.pdf" both become
    // "menumakansiang.pdf".
    if (c == '?' || c == '\'' || c == '_' || c == ' ') continue;
    out += c;
  }
  return out;
}

// Does not look for slashes: callers pass a name already reduced by lastElement. A NUL byte is
// refused because the system calls would end the path there and open a different name than the one
// checked.
bool safeFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

// Scheme and host are lower-cased by parseUrl so that they can be compared directly.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;  // as the transfer sends it (dot segments removed, still percent-encoded)
};

// Splits a URL the way the transfer itself will read it.
Result<UrlParts> parseUrl(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return fail("curl_url failed");
  UrlParts parts;
  // With no flags set, curl resolves dot segments itself, so "/storage/../admin" is seen as
  // "/admin" and fails the storage path check.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    return fail(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  }
  // A part the URL lacks comes back as an empty string. Each value is allocated by curl and has to
  // be released with curl_free, which accepts null.
  auto get = [&](CURLUPart part, unsigned flags) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(h, part, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  parts.scheme = asciiLower(get(CURLUPART_SCHEME, 0));
  parts.host = asciiLower(get(CURLUPART_HOST, 0));
  parts.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.path = get(CURLUPART_PATH, 0);
  curl_url_cleanup(h);
  return parts;
}

}  // namespace

bool isPanelStoragePath(std::string_view path) {
  if (path.rfind("/storage/", 0) != 0) return false;
  // An encoded dot, slash or backslash could step out of /storage/ once the panel decodes it.
  const std::string lower = asciiLower(path);
  // The check runs on the lower-cased path so that "%2E" is caught like "%2e". Plain dot segments
  // are listed as well, so the answer does not depend on the caller having normalised the path.
  for (std::string_view bad : {"%2e", "%2f", "%5c", "\\", "/../", "/./"})
    if (lower.find(bad) != std::string::npos) return false;
  return !endsWith(lower, "/..");
}

namespace {

bool hasScheme(std::string_view address, std::string_view scheme) {
  return address.size() > scheme.size() + 3 && asciiLower(address.substr(0, scheme.size() + 3)) == std::string(scheme) + "://";
}

// The scheme a URL-like text names ("" when it has none), for the error of a non-HTTP address.
std::string schemeOf(std::string_view address) {
  auto colon = address.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view s = address.substr(0, colon);
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return "";
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  return asciiLower(s);
}

}  // namespace

std::string bersihkanTautanDariPesan(std::string_view text) {
  static const RE2 link(R"(https?://wa\.me/[a-zA-Z0-9_\-/]*)");
  static const RE2 blanks(R"([ \t]+)");
  // Order matters: a longer phrase stands before the shorter one it contains. If "tautan berikut:"
  // were removed first, "melalui tautan berikut:" would leave a stray "melalui" behind. Matching
  // is case-sensitive.
  static constexpr const char* kPhrases[] = {
      "melalui tautan berikut:", "melalui tautan berikut :", "melalui tautan berikut", "melalui link berikut:",
      "melalui link berikut :",  "melalui link berikut",     "pada tautan berikut:",   "pada tautan berikut",
      "tautan berikut:",         "link berikut:",
  };
  std::string out(text);
  RE2::GlobalReplace(&out, link, "");
  for (std::string_view phrase : kPhrases) {
    // The search resumes at the erased position, because the text after the phrase has moved
    // there. Each round shortens the text, so the loop ends.
    for (size_t pos = out.find(phrase); pos != std::string::npos; pos = out.find(phrase, pos)) out.erase(pos, phrase.size());
  }
  // Runs last, since removing links and phrases leaves double blanks behind. Line breaks are not
  // in the pattern, so the paragraphs of the reply survive.
  RE2::GlobalReplace(&out, blanks, " ");
  return std::string(trimSpace(out));
}

std::string documentDisplayName(std::string_view fileName) {
  std::string name(fileName);
  // With "1700000000_brosur.pdf" the underscore is at index 10, below 15, and "brosur.pdf"
  // remains. Only the first underscore counts; later ones stay in the name.
  if (auto idx = name.find('_'); idx != std::string::npos && idx < 15) name = name.substr(idx + 1);
  if (name.empty() || name == ".") return "Dokumen.pdf";
  return name;
}

std::string mediaFileName(std::string_view address) {
  std::string name = lastElement(address);
  if (auto q = name.find('?'); q != std::string::npos) name.resize(q);
  // A malformed escape keeps the name as written, so a file really called "diskon 50%.pdf" can
  // still be found.
  if (auto decoded = pathUnescape(name)) name = *decoded;
  // Decoding can bring new separators in: "..%2Fmenu.pdf" becomes "../menu.pdf", and this second
  // cut reduces it to "menu.pdf".
  return lastElement(name);
}

MediaMarkers collectMediaMarkers(std::string_view text) {
  MediaMarkers m;
  m.documents = markerAddresses(text, documentMarker());
  // A PDF written in an image marker is sent as a document, because an image message could not
  // carry it. It is appended after the document markers, wherever it stood in the text.
  for (auto& address : markerAddresses(text, imageMarker())) {
    if (endsWith(asciiLower(address), ".pdf"))
      m.documents.push_back(std::move(address));
    else
      m.images.push_back(std::move(address));
  }
  std::string clean(text);
  RE2::GlobalReplace(&clean, documentMarker(), "");
  RE2::GlobalReplace(&clean, imageMarker(), "");
  // Only the ends are trimmed; blanks and line breaks around a marker in the middle of the text
  // stay as they were.
  m.cleanText = std::string(trimSpace(clean));
  return m;
}

namespace {

// Any marker-shaped opening, in any letter case and with blanks: what a guest value must not carry.
const RE2& markerOpening() {
  // Wider than the two sending patterns: it ignores case and needs no closing bracket, so a
  // fragment that would only become a marker once joined with later text is caught too.
  static const RE2 re(R"((?i)\[(\s*(?:DOC|PDF|FILE|IMG|IMAGE)\s*:))");
  return re;
}

// U+FF3B looks like "[" to the reader, but none of the marker patterns match it.
constexpr std::string_view kFullWidthBracket = "\uFF3B";

}  // namespace

// Only the bracket is swapped; group 1 puts back the kind and colon exactly as typed. Running it
// twice changes nothing more.
std::string neutraliseMarkers(std::string_view guestValue) {
  std::string out(guestValue);
  RE2::GlobalReplace(&out, markerOpening(), std::string(kFullWidthBracket) + "\\1");
  return out;
}

// Walks the reply marker by marker, copying the text between markers unchanged and swapping the
// opening bracket only where a guest value contains the marker's address.
std::string neutraliseEchoedMarkers(std::string_view reply, const std::vector<std::string>& guestValues) {
  // The two marker kinds, each as a whole match and its address.
  static const RE2 document("(" + documentMarker().pattern() + ")");
  // The added outer parentheses make the whole marker group 1 and push the address to group 2, the
  // order in which PartialMatch fills its arguments below.
  static const RE2 image("(" + imageMarker().pattern() + ")");
  std::vector<std::string> written;
  for (const auto& v : guestValues) written.push_back(asciiLower(v));
  // A substring test, so the address may sit anywhere in a guest text: "kirim BROSUR.pdf dong"
  // covers the marker "[PDF: brosur.pdf]". An address of blanks only is left out, since an empty
  // needle would be found in every text.
  auto guestWrote = [&](re2::StringPiece address) {
    const std::string needle = asciiLower(trimSpace(std::string_view(address.data(), address.size())));
    return !needle.empty() && std::any_of(written.begin(), written.end(), [&](const std::string& v) {
      return v.find(needle) != std::string::npos;
    });
  };
  const char* const end = reply.data() + reply.size();
  const char* copied = reply.data();
  std::string out;
  // The markers of both kinds, in text order.
  for (;;) {
    // The pieces are views into the reply itself, so their data pointers can be compared with each
    // other and used as copy positions.
    re2::StringPiece rest(copied, static_cast<size_t>(end - copied)), doc, docAddr, img, imgAddr;
    const bool hasDoc = RE2::PartialMatch(rest, document, &doc, &docAddr);
    const bool hasImg = RE2::PartialMatch(rest, image, &img, &imgAddr);
    if (!hasDoc && !hasImg) break;
    // Takes whichever marker starts first. The other one is found again in the next round, since
    // the search restarts just behind the marker handled here.
    const bool takeDoc = hasDoc && (!hasImg || doc.data() < img.data());
    const re2::StringPiece marker = takeDoc ? doc : img;
    out.append(copied, marker.data());
    if (guestWrote(takeDoc ? docAddr : imgAddr)) {
      out += kFullWidthBracket;
      // Starts one byte in, because the original "[" has just been replaced.
      out.append(marker.data() + 1, marker.size() - 1);
    } else {
      out.append(marker.data(), marker.size());
    }
    copied = marker.data() + marker.size();
  }
  out.append(copied, static_cast<size_t>(end - copied));
  return out;
}

bool hasMediaMarker(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  return RE2::PartialMatch(input, documentMarker()) || RE2::PartialMatch(input, imageMarker());
}

// Errors come back as a result. The name must be new in the folder: an existing file makes the
// open fail, so callers need unique names.
Result<std::string> writeMediaFile(const std::string& dir, std::string_view fileName, const std::string& data) {
  std::string name = lastElement(fileName);
  if (!safeFileName(name)) return fail(fmt::format("nama file media tidak valid: {}", quoteGo(fileName)));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  fs::path path = fs::path(dir) / name;
  // A new file only: never follow a link planted in the folder or replace an existing file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  ::fchmod(fd, 0644);  // whatever the process umask
  const char* p = data.data();
  size_t left = data.size();
  // A write may take only part of the data, so the pointer and the remaining count move by what
  // was accepted; an interrupted call is simply repeated.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(fmt::format("write {}: {}", path.string(), std::strerror(err)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) return fail(fmt::format("close {}: {}", path.string(), std::strerror(errno)));
  return path.string();
}

// Both arguments are held by reference and must outlive the fetcher.
MediaFetcher::MediaFetcher(const WhatsAppSettings& settings, HttpClient& http) : settings_(settings), http_(http) {}

Result<std::string> MediaFetcher::readFile(const std::string& path) const {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return fail(fmt::format("open {}: {}", path, ec.message()));
  // Folders, pipes and devices are refused before opening; a pipe could otherwise block the
  // calling task.
  if (!fs::is_regular_file(status)) return fail(fmt::format("read {}: bukan file biasa", path));
  auto size = fs::file_size(path, ec);
  if (ec) return fail(fmt::format("stat {}: {}", path, ec.message()));
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > settings_.MediaMaxBytes)
    return fail(fmt::format("file {} berukuran {} byte, melebihi batas {} byte", path, size, settings_.MediaMaxBytes));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("open {}: tidak dapat dibaca", path));
  std::string data(static_cast<size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  // Keeps only the bytes really read, in case the file became shorter after its size was taken.
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// "1700000000123456789.jpg" has 19 leading digits and qualifies; "1700000000_menu.pdf" has 10 and
// stays an ordinary file that a marker may send.
bool isIncomingMediaName(std::string_view name) {
  constexpr size_t kMinStampDigits = 16;
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  return digits >= kMinStampDigits && digits < name.size() && (name[digits] == '.' || name[digits] == '_');
}

// Tries three sources in turn and returns the first usable one. A missing, unreadable, oversized
// or empty file is not reported but passes the search on, so the error a caller sees for a bare
// name is the one from fetchURL.
Result<FetchedMedia> MediaFetcher::ambilDataMedia(std::string_view address) {
  std::string name = mediaFileName(address);
  // A guest's upload is never sent to anyone by a marker: not from the folder, not by the
  // panel's /storage/ address it is also served under.
  if (isIncomingMediaName(name))
    return fail(fmt::format("{} adalah file kiriman tamu, tidak dikirim ulang", quoteGo(name)));

  if (safeFileName(name)) {
    // 1. The name in each media folder, in order.
    std::vector<std::string> dirs{settings_.MediaDir};
    // The main folder stays first, so its copy wins when a fallback folder holds the same name.
    dirs.insert(dirs.end(), settings_.MediaFallbackDirs.begin(), settings_.MediaFallbackDirs.end());
    for (const auto& dir : dirs) {
      auto data = readFile((fs::path(dir) / name).string());
      if (data && !data->empty()) return FetchedMedia{std::move(*data), name};
    }

    // 2. The main folder's listing, compared by normalised name (ascending name order).
    std::error_code ec;
    // A folder that cannot be listed raises nothing: the error code ends the loop and the search
    // goes on with the entries gathered so far.
    std::vector<std::string> entries;
    for (fs::directory_iterator it(settings_.MediaDir, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path().filename().string());
    // Directory order is unspecified; sorting makes the same file win each time when several names
    // normalise alike.
    std::sort(entries.begin(), entries.end());
    const std::string wanted = normaliseName(name);
    for (const auto& entry : entries) {
      // The upload check is repeated on the entry, because normalising can undo the first one:
      // "_1700000000123456789.jpg" passes it, yet normalises to the same text as the upload
      // "1700000000123456789.jpg".
      if (isIncomingMediaName(entry) || normaliseName(entry) != wanted) continue;
      auto data = readFile((fs::path(settings_.MediaDir) / entry).string());
      if (data && !data->empty()) return FetchedMedia{std::move(*data), entry};
    }
  }

  // 3. The whole address as a URL.
  auto body = fetchURL(std::string(address));
  if (!body) return tl::unexpected(body.error());
  return FetchedMedia{std::move(*body), name};
}

Result<std::string> MediaFetcher::fetchURL(const std::string& url) {
  // Only web addresses are fetched; a bare name that matched no file ends here.
  if (!hasScheme(url, "http") && !hasScheme(url, "https"))
    return fail(fmt::format("Get {}: unsupported protocol scheme {}", quoteGo(url), quoteGo(schemeOf(url))));
  auto parts = parseUrl(url);
  if (!parts) return tl::unexpected(parts.error());
  if (parts->host.empty()) return fail(fmt::format("Get {}: http: no Host in request URL", quoteGo(url)));

  HttpRequest req;
  req.url = url;
  req.timeout = settings_.MediaFetchTimeout;
  req.maxBodyBytes = static_cast<size_t>(settings_.MediaMaxBytes) + 1;  // one byte more shows "too large"

  // The panel's own files are trusted: bot-trigger images are served under its /storage/ path,
  // often on a private or loopback address. Everything else may be steered by guest text, so it
  // goes only to public addresses, checked on every connection including redirects; the rest of
  // the panel (its configuration endpoints) is no exception.
  bool trusted = false;
  if (!settings_.PanelBaseURL.empty()) {
    // Host, port and path must all match. If the panel address does not parse or has no host,
    // nothing is trusted and the public address check applies.
    if (auto panel = parseUrl(settings_.PanelBaseURL); panel && !panel->host.empty())
      trusted = panel->host == parts->host && panel->port == parts->port && isPanelStoragePath(parts->path);
  }
  if (trusted) {
    // The storage path was checked for this URL only, and no address check is set on this branch,
    // so a redirect could lead elsewhere unchecked. A redirect answer therefore ends as a status
    // error below.
    req.followRedirects = false;
  } else {
    req.followRedirects = true;
    req.maxRedirects = 10;
    req.allowAddress = [](const sockaddr* addr, socklen_t len) { return isIPSafe(addr, len); };
  }

  auto resp = http_.send(req);
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status != 200) return fail(fmt::format("status code {}", resp->status));
  if (resp->truncated || resp->body.size() > settings_.MediaMaxBytes)
    return fail(fmt::format("Get {}: ukuran media melebihi batas {} byte", quoteGo(url), settings_.MediaMaxBytes));
  return std::move(resp->body);
}

// Failure is only logged; the caller gets no result. The text is shortened to 60 characters for
// the log line alone.
void ReplySender::sendReplyJID(const JID& to, std::string_view text) {
  const std::string dest = to.toString();
  auto sent = client_.sendText(to, std::string(text));
  if (!sent) {
    log_.line("[ERROR] Gagal kirim ke {}: {}", dest, sent.error().message);
    return;
  }
  log_.line("[KIRIM] Ke: {:<25} | Balasan: {}...", dest, truncateChars(text, 60));
}

// Documents go out first, then images, then the words if no caption carried them. With two
// documents, one image and some words, the documents go without a caption and the image carries
// the words; if that image fails, the words follow as a text.
bool ReplySender::sendReply(const MessageEvent& evt, std::string_view text) {
  const JID& chat = evt.Info.Chat;
  const std::string dest = chat.toString();
  const bool quote = chat.Server == kHiddenUserServer;
  std::optional<QuotedMessage> quoted;
  if (quote) quoted = quoteOf(evt);

  MediaMarkers markers = collectMediaMarkers(text);
  if (markers.documents.empty() && markers.images.empty()) {
    // Without markers the text is sent exactly as given, not the trimmed copy.
    auto sent = quote ? client_.sendExtendedText(chat, std::string(text), quoted) : client_.sendText(chat, std::string(text));
    if (!sent) {
      log_.line("[ERROR] Gagal kirim ke {}: {}", dest, sent.error().message);
      return false;
    }
    log_.line("[KIRIM] Ke: {:<25} | Balasan: {}...", dest, truncateChars(text, 60));
    return true;
  }

  const std::string& clean = markers.cleanText;
  bool textDelivered = false;
  int docsSent = 0, imagesSent = 0;

  for (size_t i = 0; i < markers.documents.size(); ++i) {
    const std::string& address = markers.documents[i];
    auto media = media_.ambilDataMedia(address);
    if (!media || media->data.empty()) {
      log_.line("[WARN] Tidak dapat mengambil file dokumen ({}): {}", address,
                media ? std::string("file kosong") : media.error().message);
      continue;
    }
    auto up = client_.upload(media->data, MediaType::Document);
    if (!up) {
      log_.line("[ERROR] Upload dokumen WA gagal ({}): {}", address, up.error().message);
      continue;
    }
    DocumentSend doc;
    doc.Upload = *up;
    doc.Title = doc.FileName = documentDisplayName(media->fileName);
    // The name decides for PDFs; other types are sniffed from the bytes.
    doc.Mimetype = endsWith(asciiLower(doc.FileName), ".pdf") ? "application/pdf" : detectContentType(media->data);
    // Only the last document may carry the words, and only when no image follows, so that they
    // close the reply instead of interrupting it.
    if (i + 1 == markers.documents.size() && markers.images.empty() && !clean.empty()) doc.Caption = clean;
    doc.Quote = quoted;
    auto sent = client_.sendDocument(chat, doc);
    if (!sent) {
      log_.line("[ERROR] Gagal kirim dokumen ke {}: {}", dest, sent.error().message);
      continue;
    }
    // A caption that did not go out is sent as text at the end.
    if (!doc.Caption.empty()) textDelivered = true;
    log_.line("[KIRIM-DOC] Ke: {} | File: {} | Size: {} KB", dest, doc.FileName, media->data.size() / 1024);
    ++docsSent;
  }

  for (size_t i = 0; i < markers.images.size(); ++i) {
    const std::string& address = markers.images[i];
    auto media = media_.ambilDataMedia(address);
    if (!media || media->data.empty()) {
      log_.line("[WARN] Tidak dapat mengambil file gambar ({}): {}", address,
                media ? std::string("file kosong") : media.error().message);
      continue;
    }
    auto up = client_.upload(media->data, MediaType::Image);
    if (!up) {
      log_.line("[ERROR] Upload gambar WA gagal ({}): {}", address, up.error().message);
      continue;
    }
    ImageSend image;
    image.Upload = *up;
    image.Mimetype = detectContentType(media->data);
    // Set by position: if the last image fails, earlier ones have already gone without the words,
    // and the text send at the end delivers them.
    if (i + 1 == markers.images.size() && !clean.empty() && !textDelivered) image.Caption = clean;
    image.Quote = quoted;
    auto sent = client_.sendImage(chat, image);
    if (!sent) {
      log_.line("[ERROR] Gagal kirim gambar ke {}: {}", dest, sent.error().message);
      continue;
    }
    if (!image.Caption.empty()) textDelivered = true;
    log_.line("[KIRIM-IMG] Ke: {} | File: {} | Size: {} KB", dest, media->fileName, media->data.size() / 1024);
    ++imagesSent;
  }

  if (!clean.empty() && !textDelivered) {
    log_.line("[KIRIM-TEXT] Mengirimkan teks balasan (media terkirim: {} doc, {} img) ke {}", docsSent, imagesSent, dest);
    auto sent = client_.sendExtendedText(chat, clean, quoted);
    if (!sent) {
      log_.line("[ERROR] Gagal kirim teks balasan ke {}: {}", dest, sent.error().message);
      // Media that already arrived still counts as a partly delivered reply, so the caller does
      // not treat the message as unanswered.
      return docsSent + imagesSent > 0;
    }
    return true;
  }
  return docsSent + imagesSent > 0 || textDelivered;
}

}  // namespace velmora::wa
