// How the panel database's LIKE sees text. The knowledge statements compare LOWER(column) with
// patterns made only of a-z, 0-9 and spaces under utf8mb4_unicode_ci (UCA 4.0.0, primary level),
// and LIKE there compares character by character: a character of the column matches a pattern
// character when the collation gives both the same weights. So every character of the column
// maps to at most one of those 37 pattern characters, and LOWER(column) LIKE '%p%' holds exactly
// when the folded column contains p. The fold is utf8proc's (compatibility decomposition, case
// folding, combining marks dropped, one character left) with the corrections listed in
// like_fold.cpp where UCA 4.0.0 decides otherwise; tests/ai/like_fold_test.cpp checks it against
// the server for every character of the Basic Multilingual Plane.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// The fold of a character that equals none of the pattern characters (punctuation, symbols,
// other scripts, expansions such as "ß" or "æ", ignorable characters, combining marks).
inline constexpr char kLikeNoMatch = '\x01';

// The pattern character ('a'-'z', '0'-'9' or ' ') that `cp` equals after LOWER() under
// utf8mb4_unicode_ci, or kLikeNoMatch. Thread-safe.
char likeFoldChar(int32_t cp);

// Appends one byte per character of `text` (UTF-8; an invalid byte counts as one character that
// matches nothing) to `out`.
void appendLikeFold(std::string_view text, std::string& out);

}  // namespace velmora
