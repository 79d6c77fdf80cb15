// Byte-string helpers shared by the WhatsApp backends, the admin key guard and their tests:
// SHA-256 digests and standard base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora {

// The 32 raw bytes of the SHA-256 digest of data.
std::string sha256(std::string_view data);

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
// The bytes of standard, padded base64 ("" for ""). Errors: "base64: panjang tidak valid" for a
// length that is not a multiple of four, "base64: karakter tidak valid" for a character outside
// the alphabet.
Result<std::string> base64Decode(std::string_view text);

}  // namespace velmora
