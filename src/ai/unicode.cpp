/*
 * Wraps utf8proc so that callers can walk malformed UTF-8 without stalling. The whole-text
 * functions share one loop: decodeAt yields a code point and its byte length, append writes the
 * mapped result, and the index advances by that length. The index passed to decodeAt must be below
 * the text's size.
 */
#include "ai/unicode.hpp"

#include <utf8proc.h>

namespace velmora::unicode {

int32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // A length of 1 lets the caller's loop step past the bad byte and try again at the next; 0 would
  // loop forever.
  if (n <= 0) {
    len = 1;
    return 0xFFFD;
  }
  len = static_cast<size_t>(n);
  return cp;
}

void append(std::string& out, int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool isLetter(int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool isNumber(int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool isSpace(int32_t cp) {
  // Tab to carriage return and 0x85 are control characters by category, so the separator test
  // below would miss them.
  if (cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0) return true;
  if (cp < 0x80) return false;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

int32_t toLower(int32_t cp) { return utf8proc_tolower(cp); }

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    int32_t cp = decodeAt(s, i, len);
    append(out, toLower(cp));
    i += len;
  }
  return out;
}

std::string caseFold(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    int32_t cp = decodeAt(s, i, len);
    utf8proc_int32_t buf[8];
    int last = 0;
    auto n = utf8proc_decompose_char(cp, buf, 8, UTF8PROC_CASEFOLD, &last);
    // Folding can lengthen the text: "ß" becomes "ss". A count above 8 means the buffer was too
    // small and a negative one is an error; the character then stays unfolded.
    if (n <= 0 || n > 8) {
      append(out, cp);
    } else {
      for (utf8proc_ssize_t k = 0; k < n; ++k) append(out, buf[k]);
    }
    i += len;
  }
  return out;
}

}  // namespace velmora::unicode
