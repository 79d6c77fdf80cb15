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

namespace velmora {

// True when the IPv4 address (network byte order as four bytes, a.b.c.d) is publicly routable.
bool isPublicIPv4(const std::array<uint8_t, 4>& a);
// True when the IPv6 address (sixteen bytes) is publicly routable.
bool isPublicIPv6(const std::array<uint8_t, 16>& a);

// True for an AF_INET / AF_INET6 socket address of a public host; false for every other
// family, a too-short length, or a refused range. Fits HttpRequest::allowAddress.
bool allowPublicAddress(const sockaddr* addr, socklen_t len);

}  // namespace velmora
