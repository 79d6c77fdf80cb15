/*
 * Splits, lower-cases and compares UTF-8 text one character at a time. The loops over raw text
 * step with decodeAt, which advances at least one byte even on malformed input, so they end on any
 * string. Whole-word matching builds on splitWords and equalFold, while the edit distance first
 * decodes both texts to code points so that a multi-byte character costs one edit.
 */
#include "pipeline/text_match.hpp"

#include <algorithm>

#include <utf8proc.h>

namespace velmora {

namespace {

// Stray bytes all decode to this value, so two different ones compare equal in equalFold and
// levenshteinDistance. A genuine U+FFFD in the text gives it too; only `valid` tells them apart.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at s[i]. Returns its byte length (at least 1) and sets `valid` to false
// for a byte that does not begin a well-formed UTF-8 sequence (cp is then U+FFFD).
size_t decodeAt(std::string_view s, size_t i, char32_t& cp, bool& valid) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  valid = true;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  // Bounds for the second byte only. The narrowed cases below reject overlong forms (after E0 and
  // F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  // len is still 0 for continuation bytes and for C0, C1 and F5-FF, which start no valid sequence.
  // The size test also keeps the loop below from reading past the end of a cut-off character.
  if (len == 0 || i + len > s.size()) {
    valid = false;
    cp = kReplacement;
    return 1;
  }
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      valid = false;
      cp = kReplacement;
      // Only the first byte is given up; the rest are decoded afresh. In E2 82 41 the first two
      // bytes are stray and the 'A' survives.
      return 1;
    }
    // Each continuation byte adds six bits: C3 A9 gives 03, then (03 << 6) | 29 = E9, which is
    // "é".
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

void appendUtf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

char32_t foldChar(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  // Going through upper case joins letters that share a capital: final sigma "ς" and "σ" both end
  // as "σ", which lower-casing alone would keep apart.
  const auto upper = utf8proc_toupper(static_cast<utf8proc_int32_t>(c));
  return static_cast<char32_t>(utf8proc_tolower(upper));
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  // Only a starting size: a lower-case form can take more bytes (U+023A has two, its lower case
  // three), so offsets in the result need not fit s.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back((b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp;
    bool valid;
    const size_t len = decodeAt(s, i, cp, valid);
    if (!valid) {
      out.push_back(s[i]);
    } else {
      appendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    i += len;
  }
  return out;
}

std::string normalizeText(std::string_view s) { return lowerText(trimSpace(s)); }

std::vector<std::string_view> splitWords(std::string_view s) {
  // The views point into the caller's text and are valid only as long as it is. wordStart is npos
  // while between words.
  std::vector<std::string_view> words;
  size_t i = 0, wordStart = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp;
    bool valid;
    const size_t len = decodeAt(s, i, cp, valid);
    const bool space = valid && isUnicodeSpace(cp);
    if (space && wordStart != std::string_view::npos) {
      words.push_back(s.substr(wordStart, i - wordStart));
      wordStart = std::string_view::npos;
    } else if (!space && wordStart == std::string_view::npos) {
      wordStart = i;
    }
    i += len;
  }
  if (wordStart != std::string_view::npos) words.push_back(s.substr(wordStart));
  return words;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca, cb;
    bool va, vb;
    const size_t la = decodeAt(a, i, ca, va);
    const size_t lb = decodeAt(b, j, cb, vb);
    if (ca != cb && foldChar(ca) != foldChar(cb)) return false;
    i += la;
    j += lb;
  }
  // Both must be used up, or "ok" would equal "oke".
  return i == a.size() && j == b.size();
}

std::u32string decodeCodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    bool valid;
    i += decodeAt(s, i, cp, valid);
    out.push_back(cp);
  }
  return out;
}

size_t levenshteinDistance(std::string_view a, std::string_view b) {
  const std::u32string x = decodeCodePoints(a);
  const std::u32string y = decodeCodePoints(b);
  if (x.empty()) return y.size();
  if (y.empty()) return x.size();
  // Two rows of the classic table, indexed over y.
  std::vector<size_t> prev(y.size() + 1), cur(y.size() + 1);
  // Turning an empty prefix into j characters takes j insertions.
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t substitution = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      // The cheapest of dropping a character of x, inserting one of y, or substituting. "hai" to
      // "halo" costs 2: one substitution and one insertion.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
    }
    // The finished row becomes prev, which is why the result is read from prev after the loop.
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

bool mengandungKataUtuh(std::string_view input, std::string_view templateText) {
  const auto in = splitWords(input);
  const auto tpl = splitWords(templateText);
  // Without the empty test, an empty template would match at the first position, as no word could
  // disagree.
  if (in.empty() || tpl.empty() || tpl.size() > in.size()) return false;
  for (size_t start = 0; start + tpl.size() <= in.size(); ++start) {
    bool all = true;
    // "halo selamat pagi kak" contains "selamat pagi" from its second word. Punctuation belongs to
    // the word, so "pagi!" does not match "pagi".
    for (size_t k = 0; k < tpl.size() && all; ++k) all = equalFold(in[start + k], tpl[k]);
    if (all) return true;
  }
  return false;
}

}  // namespace velmora
