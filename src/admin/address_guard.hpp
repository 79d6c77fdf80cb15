// The scraper's view of the shared outbound address guard (core/address_guard.hpp): whether
// a connection to an address may be opened for a URL given from outside. One implementation
// serves the scraper and the WhatsApp media fetch.
#pragma once

#include <sys/socket.h>

#include <string_view>

namespace velmora::admin {

// isIPSafe: false for loopback, private, link-local, unspecified, shared, multicast, reserved
// and the other non-public ranges (IPv4 forms carried in IPv6 included); true otherwise.
bool isIPSafe(const sockaddr* addr, socklen_t len);
// The same for an address in text form ("10.1.2.3", "::ffff:127.0.0.1", "[::1]"); false when
// the text is not an address.
bool isIPSafe(std::string_view ip);

}  // namespace velmora::admin
