// The outbound address guard: decides whether an address is a public internet address that
// fetches steered by outside input (model answers, guest-influenced markers, scraped pages) may
// connect to. Loopback, private, shared (CGNAT), link-local, unspecified, multicast,
// documentation, benchmarking, reserved and similar ranges of IPv4 and IPv6 are refused,
// including IPv4 addresses carried inside IPv6 (mapped, compatible, NAT64, 6to4).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace velmora {

// True when the IPv4 address (network byte order as four bytes, a.b.c.d) is publicly routable.
bool isPublicIPv4(const std::array<uint8_t, 4>& a);
// True when the IPv6 address (sixteen bytes) is publicly routable.
bool isPublicIPv6(const std::array<uint8_t, 16>& a);

// isIPSafe: true for an AF_INET / AF_INET6 socket address of a public host; false for a null
// address, every other family, a too-short length, or a refused range. Fits
// HttpRequest::allowAddress.
bool isIPSafe(const sockaddr* addr, socklen_t len);
// The same for an address in text form ("10.1.2.3", "::ffff:127.0.0.1", "[::1]"); false when
// the text is not an address.
bool isIPSafe(std::string_view ip);

}  // namespace velmora
