/*
 * Reduces address text to a socket address, trying IPv4 and then IPv6, so that text and binary
 * forms both get their verdict from allowPublicAddress.
 */
#include "admin/address_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "core/address_guard.hpp"

namespace velmora::admin {

bool isIPSafe(const sockaddr* addr, socklen_t len) { return addr != nullptr && allowPublicAddress(addr, len); }

bool isIPSafe(std::string_view ip) {
  std::string text(ip);
  // inet_pton accepts no brackets, so "[::1]" is cut to "::1"; "[]" is left alone and fails both
  // parses.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.c_str(), &in4.sin_addr) == 1)
    return isIPSafe(reinterpret_cast<const sockaddr*>(&in4), sizeof in4);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  if (inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1)
    return isIPSafe(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  return false;
}

}  // namespace velmora::admin
