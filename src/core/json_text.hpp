// JSON string literals written byte for byte, for the bodies this process builds by hand (admin
// API answers, panel webhooks). The form is the one the panel's own services write: quote,
// backslash and the usual control characters as two-character escapes, other control characters
// as \u00XX, "<", ">" and "&" as \u003c, \u003e and \u0026 (a body can never be taken for
// markup), U+2028 and U+2029 escaped (they end lines in JavaScript), every byte that is not part
// of a well-formed UTF-8 character as \ufffd; everything else as it is.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Appends s as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view s);

// Length of the well-formed UTF-8 character at s[i] (1 for ASCII), or 0 when the bytes there are
// not one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
size_t utf8CharLength(std::string_view s, size_t i);

}  // namespace velmora
