/*
 * Handles strings as bytes that may or may not be valid UTF-8. Trimming tests one candidate
 * character at a time with leadingSpaceLen, first from the front and then from the back.
 * Truncation and counting both advance with charLen, so they agree on what one character is. The
 * other helpers compare, join or convert plain bytes.
 */
#include "core/text.hpp"

#include <charconv>

namespace velmora {

namespace {
// Byte length of the encoded white-space character at the front of s, 0 when it opens with
// anything else. Every Unicode white-space character is ASCII or encodes in two or three bytes.
size_t leadingSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (b(0) < 0x80) return isUnicodeSpace(b(0)) ? 1 : 0;
  // After the lead byte 0xC2 the second byte equals the code point: C2 A0 is U+00A0, so b(1) can
  // be tested directly.
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) & 0xC0) == 0x80) return isUnicodeSpace(b(1)) ? 2 : 0;
  if (s.size() >= 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    const char32_t cp = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | char32_t(b(2) & 0x3F);
    // The 0x800 floor refuses overlong forms: E0 80 A0 decodes to 0x20 but is not a valid space.
    // E3 80 80 decodes to 0x3000 and counts as three bytes.
    return cp >= 0x800 && isUnicodeSpace(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the UTF-8 sequence starting at s[i] (1 for a stray byte).
size_t charLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  // A sequence cut off by the end counts as a stray byte, which also keeps the callers' index
  // within s.
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return len;
}
}  // namespace

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpaceLen(s)) s.remove_prefix(n);
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    // A white-space character at the end is one, two or three bytes long.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // The suffix must be exactly one space character. For "a" followed by C2 A0, n = 1 sees only
      // the stray A0 and gives 0, then n = 2 matches and both bytes go.
      if (leadingSpaceLen(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

std::string truncateChars(std::string_view s, size_t maxChars) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < maxChars) {
    i += charLen(s, i);
    ++n;
  }
  return std::string(s.substr(0, i));
}

size_t countChars(std::string_view s) {
  size_t i = 0, n = 0;
  while (i < s.size()) {
    i += charLen(s, i);
    ++n;
  }
  return n;
}

std::string formatGoMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<int64_t> parseDecimalInt(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so the plus is removed here. A second sign
  // must be refused at this point, or "+-5" would be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Comparing end with the end of s refuses trailing characters, as in "12a"; ec covers overflow
  // and input without digits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace velmora
