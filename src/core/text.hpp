// Small text helpers shared by every subsystem: trimming, UTF-8 aware truncation ("%.50s"
// counts characters, not bytes), and the "map[k:v ...]" form of a map.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// White space as Unicode defines it: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(char32_t c);

// Removes Unicode white space from both ends (bytes that are not valid UTF-8 are never space).
// The one trim for every value taken from outside: settings, addresses, names, keys, numbers,
// search words and guest messages.
std::string_view trimSpace(std::string_view s);

// At most `maxChars` UTF-8 characters of s (a cut never splits a character).
std::string truncateChars(std::string_view s, size_t maxChars);

// Number of UTF-8 characters (code points; stray bytes count one each).
size_t countChars(std::string_view s);

// "map[a:1 b:2]" with keys in ascending order.
std::string formatGoMap(const std::map<std::string, std::string>& m);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// ASCII lower-casing (Unicode-aware folding lives with the matchers that need it).
std::string asciiLower(std::string_view s);

// A decimal integer written as the panel's settings and day lists write one: an optional single
// sign and digits, nothing around them (no blanks, no fraction). nullopt otherwise or on overflow.
std::optional<int64_t> parseDecimalInt(std::string_view s);

}  // namespace velmora
