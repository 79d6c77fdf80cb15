#include "ai/like_fold.hpp"

#include <array>

#include <utf8proc.h>

namespace velmora {

namespace {

// Characters where UCA 4.0.0 (as MariaDB 10.11 weighs it) and utf8proc's fold part ways, read
// from the server (LOWER(c) LIKE p for every code point of the BMP and every pattern character).
// Code points first..last map to consecutive pattern characters starting at `to`; kLikeNoMatch
// marks characters utf8proc folds to a letter but UCA 4.0.0 does not know (added in Unicode 4.1
// and later: they get implicit weights and equal nothing).
struct FoldRun {
  char32_t first;
  char32_t last;
  char to;
};

constexpr FoldRun kUcaCorrections[] = {
    // Combining Latin small letters: weighed as the letter itself.
    {0x0363, 0x0363, 'a'}, {0x0364, 0x0364, 'e'}, {0x0365, 0x0365, 'i'}, {0x0366, 0x0366, 'o'},
    {0x0367, 0x0367, 'u'}, {0x0368, 0x0369, 'c'}, {0x036A, 0x036A, 'h'}, {0x036B, 0x036B, 'm'},
    {0x036C, 0x036C, 'r'}, {0x036D, 0x036D, 't'}, {0x036E, 0x036E, 'v'}, {0x036F, 0x036F, 'x'},
    // Digits of other scripts share the primary weight of the ASCII digit with the same value.
    {0x0660, 0x0669, '0'}, {0x06F0, 0x06F9, '0'}, {0x0966, 0x096F, '0'}, {0x09E6, 0x09EF, '0'},
    {0x09F4, 0x09F7, '1'}, {0x0A66, 0x0A6F, '0'}, {0x0AE6, 0x0AEF, '0'}, {0x0B66, 0x0B6F, '0'},
    {0x0BE7, 0x0BEF, '1'}, {0x0C66, 0x0C6F, '0'}, {0x0CE6, 0x0CEF, '0'}, {0x0D66, 0x0D6F, '0'},
    {0x0E50, 0x0E59, '0'}, {0x0ED0, 0x0ED9, '0'}, {0x0F20, 0x0F29, '0'}, {0x0F2A, 0x0F32, '1'},
    {0x0F33, 0x0F33, '0'}, {0x1040, 0x1049, '0'}, {0x1369, 0x1371, '1'}, {0x17E0, 0x17E9, '0'},
    {0x17F0, 0x17F9, '0'}, {0x1810, 0x1819, '0'}, {0x1946, 0x194F, '0'}, {0x24F5, 0x24FD, '1'},
    {0x24FF, 0x24FF, '0'}, {0x2776, 0x277E, '1'}, {0x2780, 0x2788, '1'}, {0x278A, 0x2792, '1'},
    {0x3007, 0x3007, '0'}, {0x3021, 0x3029, '1'},
    // Letters newer than Unicode 4.0: modifier and subscript letters, Latin Extended-C/D.
    {0x1D9C, 0x1D9C, kLikeNoMatch}, {0x1DA0, 0x1DA0, kLikeNoMatch}, {0x1DBB, 0x1DBB, kLikeNoMatch},
    {0x2090, 0x209C, kLikeNoMatch}, {0x2C7C, 0x2C7D, kLikeNoMatch}, {0xA7F2, 0xA7F4, kLikeNoMatch},
};

bool isPatternChar(int32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' '; }

bool isMark(int32_t c) {
  const auto cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
}

char utf8procFold(int32_t cp) {
  utf8proc_int32_t buf[32];
  int last = 0;
  const auto n = utf8proc_decompose_char(
      cp, buf, 32, static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_CASEFOLD | UTF8PROC_DECOMPOSE), &last);
  if (n <= 0 || n > 32) return kLikeNoMatch;
  int32_t kept = -1;
  int count = 0;
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    if (isMark(buf[i])) continue;
    kept = buf[i];
    ++count;
  }
  // An expansion ("ß" → "ss", "½" → "1⁄2") equals no single pattern character.
  if (count != 1 || !isPatternChar(kept)) return kLikeNoMatch;
  // Spacing accents ("¨", "´", "˜") decompose to a space and a mark, but UCA weighs them as
  // symbols of their own; only real space characters equal the space.
  if (kept == ' ' && utf8proc_category(cp) != UTF8PROC_CATEGORY_ZS) return kLikeNoMatch;
  return static_cast<char>(kept);
}

using FoldTable = std::array<char, 0x10000>;

FoldTable buildTable() {
  FoldTable t;
  for (int32_t cp = 0; cp < 0x10000; ++cp) t[static_cast<size_t>(cp)] = utf8procFold(cp);
  for (const auto& run : kUcaCorrections)
    for (char32_t cp = run.first; cp <= run.last; ++cp)
      t[cp] = run.to == kLikeNoMatch ? kLikeNoMatch : static_cast<char>(run.to + (cp - run.first));
  return t;
}

// Built once on first use and never changed afterwards.
const FoldTable& table() {
  static const FoldTable t = buildTable();
  return t;
}

}  // namespace

char likeFoldChar(int32_t cp) {
  // MariaDB's UCA 4.0.0 weighs only the BMP: every supplementary character gets the same
  // replacement weight and equals no pattern character (mathematical letters included).
  if (cp < 0 || cp > 0xFFFF) return kLikeNoMatch;
  return table()[static_cast<size_t>(cp)];
}

void appendLikeFold(std::string_view text, std::string& out) {
  const FoldTable& t = table();
  const size_t start = out.size();
  out.resize(start + text.size());  // never more characters than bytes
  char* dst = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      *dst++ = t[*p++];
      continue;
    }
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, end - p, &cp);
    if (n <= 0) {
      *dst++ = kLikeNoMatch;
      ++p;
      continue;
    }
    *dst++ = cp > 0xFFFF ? kLikeNoMatch : t[static_cast<size_t>(cp)];
    p += n;
  }
  out.resize(static_cast<size_t>(dst - out.data()));
}

}  // namespace velmora
