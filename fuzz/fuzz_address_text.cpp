// The outbound address guard on arbitrary address text: a text the system resolver reads as
// an address gets the same answer as the socket-address form of the same address.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/address_guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmora::isIPSafe;
  std::string text(reinterpret_cast<const char*>(data), size);
  bool safe = isIPSafe(text);
  if (text.find('\0') != std::string::npos) return 0;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    if (safe != isIPSafe(reinterpret_cast<sockaddr*>(&v4), sizeof v4)) std::abort();
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    if (safe != isIPSafe(reinterpret_cast<sockaddr*>(&v6), sizeof v6)) std::abort();
  }
  return 0;
}
