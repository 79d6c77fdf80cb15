// Content sniffing for media of unknown type, following the WHATWG MIME Sniffing signature
// table in the same order and with the same results as the widely used standard-library
// implementation, so documents and images get the types guests' phones expect.
#include <cstdint>
#include <string>
#include <string_view>

#include "whatsapp/reply.hpp"

namespace velmora::wa {

namespace {

// detectContentType() cuts its input to this many bytes, so nothing past them can change the
// result.
constexpr size_t kSniffLen = 512;

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// One row of the table. `kind` picks the matcher, and the fields a kind does not use stay empty.
// `ct` points to a string literal, so matchers can return it freely; an empty string means "no
// match".
struct Sig {
  enum Kind { Html, Masked, Exact, Mp4, Text } kind;
  std::string_view pat;
  std::string_view mask;  // Masked only
  bool skipWS;            // Masked only
  const char* ct;
};

constexpr Sig html(std::string_view pat) { return Sig{Sig::Html, pat, {}, false, "text/html; charset=utf-8"}; }
constexpr Sig exact(std::string_view pat, const char* ct) { return Sig{Sig::Exact, pat, {}, false, ct}; }
// The mask sets how many bytes are compared, so `pat` must be at least as long as `mask`. Where a
// mask byte is 0, the pattern byte must be 0 too, since only the data is masked.
constexpr Sig masked(std::string_view pat, std::string_view mask, const char* ct, bool skipWS = false) {
  return Sig{Sig::Masked, pat, mask, skipWS, ct};
}
constexpr Sig special(Sig::Kind kind) { return Sig{kind, {}, {}, false, ""}; }

using namespace std::string_view_literals;

// 34 zero bytes then "LP" (Embedded OpenType), and its mask.
constexpr std::string_view kEotPat =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00LP"sv;
constexpr std::string_view kEotMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;

// The first match wins, so order matters. Patterns holding a NUL need the `sv` suffix: without it
// the view would end at the first NUL, and an Exact pattern starting with one would become empty
// and match every input.
const Sig kSignatures[] = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true),
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    // Byte order marks.
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),
    // Images.
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),
    // Audio and video.
    masked(".snd", "\xFF\xFF\xFF\xFF", "audio/basic"),
    masked("FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    masked("ID3", "\xFF\xFF\xFF", "audio/mpeg"),
    masked("OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"),
    masked("MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"),
    masked("RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    special(Sig::Mp4),
    exact("\x1A\x45\xDF\xA3", "video/webm"),
    // Fonts.
    masked(kEotPat, kEotMask, "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    // Archives.
    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00\x61\x73\x6D"sv, "application/wasm"),
    special(Sig::Text),  // last
};

const char* matchHtml(std::string_view data, std::string_view pat) {
  // One byte more than the pattern is needed, because the byte after the tag is checked below.
  if (data.size() < pat.size() + 1) return "";
  for (size_t i = 0; i < pat.size(); ++i) {
    auto b = static_cast<unsigned char>(pat[i]);
    auto d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41). Only letter positions are folded, so
    // '<', '!' and the '1' of "<H1" must match exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;  // letters of the pattern match either case
    if (b != d) return "";
  }
  char next = data[pat.size()];
  // The tag must end here: "<B>" and "<b class" match "<B", while "<BLOCK" does not.
  return next == ' ' || next == '>' ? "text/html; charset=utf-8" : "";
}

const char* matchMasked(std::string_view data, const Sig& s) {
  if (data.size() < s.mask.size()) return "";
  // Data bytes under a zero mask are ignored. In the RIFF rows that skips bytes 4 to 7, and the
  // tag from byte 8 on tells WEBP, AVI and WAVE apart.
  for (size_t i = 0; i < s.mask.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pat[i]))
      return "";
  return s.ct;
}

const char* matchMp4(std::string_view data) {
  if (data.size() < 12) return "";
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  // Big-endian length of the first box: 00 00 00 18 gives 24. The bytes are widened to uint32_t
  // first, so shifting the top one cannot overflow a signed int.
  uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the bytes given, which keeps each substr() in the loop in range.
  if (boxSize % 4 != 0 || data.size() < boxSize) return "";
  if (data.substr(4, 4) != "ftyp") return "";
  // Brands are four bytes each, from offset 8. A 24-byte box has those at 8, 16 and 20 checked; a
  // size of 0 or 4 runs no iteration and gives no match.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // minor version
    if (data.substr(st, 3) == "mp4") return "video/mp4";
  }
  return "";
}

const char* matchText(std::string_view data) {
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, count as text; as
  // negative chars they would pass the `<= 0x08` test. Tab, LF, FF, CR and ESC (0x1B) are allowed
  // as well.
  for (unsigned char b : data)
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return "";
  return "text/plain; charset=utf-8";
}

}  // namespace

std::string detectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  // Only the HTML, XML and text rows look past leading whitespace; the other signatures must start
  // at byte 0.
  std::string_view trimmed = data.substr(firstNonWS);

  for (const Sig& s : kSignatures) {
    const char* ct = "";
    switch (s.kind) {
      case Sig::Html: ct = matchHtml(trimmed, s.pat); break;
      case Sig::Masked: ct = matchMasked(s.skipWS ? trimmed : data, s); break;
      // substr() clips when the data is shorter than the pattern, so short input compares unequal
      // instead of reading past the end.
      case Sig::Exact: ct = data.substr(0, s.pat.size()) == s.pat ? s.ct : ""; break;
      case Sig::Mp4: ct = matchMp4(data); break;
      case Sig::Text: ct = matchText(trimmed); break;
    }
    // Empty or all-whitespace input falls through to the Text row and comes out as text/plain.
    if (*ct) return ct;
  }
  // Reached only when no signature matched and the data holds a binary control byte.
  return "application/octet-stream";
}

}  // namespace velmora::wa
