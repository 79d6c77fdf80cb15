/*
 * Wraps OpenSSL's EVP digest and block base64 calls so that callers work with std::string and
 * Result instead of raw buffers. Each function sizes its own output buffer first and then trims it
 * to the length that really counts.
 */
#include "core/bytes.hpp"

#include <openssl/evp.h>

namespace velmora {

std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string base64Encode(std::string_view bytes) {
  // Five bytes need 4 * ((5 + 2) / 3) = 8 characters, plus one for the NUL; the resize below
  // removes that extra byte.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock writes a NUL
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return fail("base64: panjang tidak valid");
  std::string out(3 * (text.size() / 4) + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return fail("base64: karakter tidak valid");
  // EVP_DecodeBlock keeps the bytes the padding stands for; drop them.
  size_t pad = 0;
  // "TQ==" decodes to n = 3 with pad = 2, leaving the single byte "M". Reading the second-last
  // character is in range because the length is at least 4 here.
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace velmora
