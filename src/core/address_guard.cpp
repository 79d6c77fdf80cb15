#include "core/address_guard.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace velmora {

namespace {

// True when the first `bits` bits of `a` equal those of `prefix`.
template <size_t N>
bool inPrefix(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& prefix, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (prefix[i] & mask)) return false;
  }
  return true;
}

struct V4Range {
  std::array<uint8_t, 4> prefix;
  int bits;
};

// Special-purpose IPv4 ranges that are not globally reachable.
constexpr V4Range kRefusedV4[] = {
    {{0, 0, 0, 0}, 8},        // "this network", unspecified
    {{10, 0, 0, 0}, 8},       // private
    {{100, 64, 0, 0}, 10},    // shared address space (carrier-grade NAT)
    {{127, 0, 0, 0}, 8},      // loopback
    {{169, 254, 0, 0}, 16},   // link-local (cloud metadata lives here)
    {{172, 16, 0, 0}, 12},    // private
    {{192, 0, 0, 0}, 24},     // IETF protocol assignments
    {{192, 0, 2, 0}, 24},     // documentation TEST-NET-1
    {{192, 31, 196, 0}, 24},  // AS112
    {{192, 52, 193, 0}, 24},  // AMT
    {{192, 88, 99, 0}, 24},   // 6to4 relay anycast (deprecated)
    {{192, 168, 0, 0}, 16},   // private
    {{192, 175, 48, 0}, 24},  // direct delegation AS112
    {{198, 18, 0, 0}, 15},    // benchmarking
    {{198, 51, 100, 0}, 24},  // documentation TEST-NET-2
    {{203, 0, 113, 0}, 24},   // documentation TEST-NET-3
    {{224, 0, 0, 0}, 4},      // multicast
    {{240, 0, 0, 0}, 4},      // reserved, including broadcast 255.255.255.255
};

struct V6Range {
  std::array<uint8_t, 16> prefix;
  int bits;
};

constexpr V6Range kRefusedV6[] = {
    {{0x01, 0x00}, 64},              // 100::/64 discard-only
    {{0x20, 0x01, 0x00, 0x00}, 23},  // 2001::/23 IETF protocol assignments (Teredo, ORCHID, benchmarking)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // 2001:db8::/32 documentation
    {{0x3f, 0xff, 0x00, 0x00}, 20},  // 3fff::/20 documentation
    {{0x5f, 0x00}, 16},              // 5f00::/16 segment routing SIDs
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // 64:ff9b:1::/48 local-use NAT64
    {{0xfc}, 7},                     // unique local
    {{0xfe, 0x80}, 10},              // link-local
    {{0xfe, 0xc0}, 10},              // site-local (deprecated)
    {{0xff}, 8},                     // multicast
};

std::array<uint8_t, 4> v4At(const std::array<uint8_t, 16>& a, int offset) {
  return {a[offset], a[offset + 1], a[offset + 2], a[offset + 3]};
}

}  // namespace

bool isPublicIPv4(const std::array<uint8_t, 4>& a) {
  for (const auto& r : kRefusedV4)
    if (inPrefix(a, r.prefix, r.bits)) return false;
  return true;
}

bool isPublicIPv6(const std::array<uint8_t, 16>& a) {
  // ::/96 covers the unspecified address, loopback ::1 and the deprecated IPv4-compatible
  // form; none of them is a public destination.
  static constexpr std::array<uint8_t, 16> kZero{};
  if (inPrefix(a, kZero, 96)) return false;
  // ::ffff:0:0/96 IPv4-mapped: judged by the IPv4 address inside.
  static constexpr std::array<uint8_t, 16> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (inPrefix(a, kMapped, 96)) return isPublicIPv4(v4At(a, 12));
  // ::ffff:0:0:0/96 IPv4-translated (SIIT): likewise.
  static constexpr std::array<uint8_t, 16> kTranslated{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};
  if (inPrefix(a, kTranslated, 96)) return isPublicIPv4(v4At(a, 12));
  // 64:ff9b::/96 well-known NAT64 prefix: the gateway connects to the IPv4 address inside.
  static constexpr std::array<uint8_t, 16> kNat64{0x00, 0x64, 0xff, 0x9b};
  if (inPrefix(a, kNat64, 96)) return isPublicIPv4(v4At(a, 12));
  // 2002::/16 6to4: the IPv4 address of the tunnel end follows the prefix.
  static constexpr std::array<uint8_t, 16> k6to4{0x20, 0x02};
  if (inPrefix(a, k6to4, 16)) return isPublicIPv4(v4At(a, 2));
  for (const auto& r : kRefusedV6)
    if (inPrefix(a, r.prefix, r.bits)) return false;
  // Only the global unicast block 2000::/3 is routed on the internet today.
  return (a[0] & 0xE0) == 0x20;
}

bool isIPSafe(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return false;
  if (addr->sa_family == AF_INET) {
    if (len < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), &in.sin_addr, 4);
    return isPublicIPv4(a);
  }
  if (addr->sa_family == AF_INET6) {
    if (len < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), &in6.sin6_addr, 16);
    return isPublicIPv6(a);
  }
  return false;
}

bool isIPSafe(std::string_view ip) {
  std::string text(ip);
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

}  // namespace velmora
