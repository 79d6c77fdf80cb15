// UTF-8 walking and character classes for the AI unit (utf8proc underneath).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::unicode {

// Decodes the character at s[i]; `len` receives its byte length (1 for an invalid byte, which
// decodes as U+FFFD).
int32_t decodeAt(std::string_view s, size_t i, size_t& len);
void append(std::string& out, int32_t cp);

bool isLetter(int32_t cp);
bool isNumber(int32_t cp);
bool isSpace(int32_t cp);
int32_t toLower(int32_t cp);

// Unicode lower-casing of a whole text; invalid bytes become U+FFFD.
std::string toLower(std::string_view s);
// Unicode case folding, for case-insensitive comparison.
std::string caseFold(std::string_view s);

}  // namespace velmora::unicode
