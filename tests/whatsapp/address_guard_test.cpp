// The outbound address guard, checked on the function itself: nothing here connects anywhere.
#include "core/address_guard.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct GuardCase {
  const char* address;
  bool allowed;
};

const GuardCase kCases[] = {
    // Public IPv4.
    {"8.8.8.8", true},
    {"1.1.1.1", true},
    {"93.184.216.34", true},
    {"100.63.255.255", true},   // just below CGNAT
    {"100.128.0.0", true},      // just above CGNAT
    {"172.15.255.255", true},   // just below 172.16/12
    {"172.32.0.0", true},       // just above
    {"223.255.255.255", true},  // last before multicast
    {"9.255.255.255", true},    // just below 10/8
    {"11.0.0.0", true},         // just above
    {"126.255.255.255", true},  // just below loopback
    {"128.0.0.0", true},        // just above
    {"169.253.255.255", true},  // just below link-local
    {"169.255.0.0", true},      // just above
    {"192.167.255.255", true},  // just below 192.168/16
    {"192.169.0.0", true},      // just above
    // Refused IPv4.
    {"0.0.0.0", false},
    {"0.1.2.3", false},
    {"10.0.0.1", false},
    {"10.255.255.255", false},
    {"100.64.0.0", false},
    {"100.64.0.1", false},
    {"100.127.255.254", false},
    {"100.127.255.255", false},
    {"127.0.0.1", false},
    {"127.255.255.254", false},
    {"169.254.0.0", false},
    {"169.254.169.254", false},  // cloud metadata
    {"169.254.255.255", false},
    {"172.16.0.0", false},
    {"172.16.0.1", false},
    {"172.31.255.255", false},
    {"192.0.0.8", false},
    {"192.0.2.10", false},
    {"192.88.99.1", false},
    {"192.168.0.0", false},
    {"192.168.1.1", false},
    {"192.168.255.255", false},
    {"198.18.0.1", false},
    {"198.19.255.255", false},
    {"198.51.100.7", false},
    {"203.0.113.9", false},
    {"224.0.0.0", false},
    {"224.0.0.251", false},
    {"239.255.255.250", false},
    {"240.0.0.1", false},
    {"255.255.255.255", false},
    // Public IPv6.
    {"2001:4860:4860::8888", true},
    {"2606:4700:4700::1111", true},
    {"2a00:1450:4001:81b::200e", true},
    {"::ffff:8.8.8.8", true},
    {"64:ff9b::808:808", true},  // NAT64 of 8.8.8.8
    {"2002:808:808::1", true},   // 6to4 of 8.8.8.8
    // Refused IPv6.
    {"::", false},
    {"::1", false},
    {"::127.0.0.1", false},  // IPv4-compatible
    {"::7f00:1", false},     // the same, written in hexadecimal
    {"::a00:1", false},      // IPv4-compatible 10.0.0.1
    {"::808:808", false},    // IPv4-compatible of a public address: deprecated, never routed
    {"::ffff:127.0.0.1", false},
    {"::ffff:7f00:1", false},  // IPv4-mapped, hexadecimal
    {"::ffff:a00:1", false},
    {"::ffff:10.1.2.3", false},
    {"::ffff:172.16.0.1", false},
    {"::ffff:192.168.0.1", false},
    {"::ffff:100.64.0.1", false},
    {"::ffff:169.254.169.254", false},
    {"::ffff:0.0.0.0", false},
    {"::ffff:224.0.0.1", false},
    {"::ffff:255.255.255.255", false},
    {"::ffff:0:192.168.1.1", false},  // IPv4-translated
    {"64:ff9b::a00:1", false},        // NAT64 of 10.0.0.1
    {"64:ff9b:1::1", false},
    {"2002:a00:1::1", false},         // 6to4 of 10.0.0.1
    {"2002:7f00:1::1", false},        // 6to4 of 127.0.0.1
    {"100::1", false},
    {"2001::1", false},  // Teredo
    {"2001:db8::1", false},
    {"3fff::1", false},
    {"fc00::", false},
    {"fc00::1", false},
    {"fd12:3456::1", false},
    {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"fe80::", false},
    {"fe80::1", false},
    {"fe80::1:2:3:4", false},
    {"febf::1", false},
    {"fec0::1", false},
    {"ff00::", false},
    {"ff02::1", false},
    {"ff05::1:3", false},
    {"ff0e::1", false},  // global-scope multicast is still no unicast destination
    {"4000::1", false},  // outside global unicast
};

TEST(AddressGuardTest, AllowsOnlyPublicAddresses) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (inet_pton(AF_INET, c.address, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
      ss.ss_family = AF_INET;
      len = sizeof(sockaddr_in);
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr), 1);
      ss.ss_family = AF_INET6;
      len = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(isIPSafe(reinterpret_cast<const sockaddr*>(&ss), len), c.allowed);
  }
}

TEST(AddressGuardTest, RefusesOtherFamiliesAndShortLengths) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "8.8.8.8", &in.sin_addr);
  EXPECT_TRUE(isIPSafe(reinterpret_cast<const sockaddr*>(&in), sizeof in));
  EXPECT_FALSE(isIPSafe(reinterpret_cast<const sockaddr*>(&in), 4));
  EXPECT_FALSE(isIPSafe(nullptr, sizeof in));
  sockaddr unix_{};
  unix_.sa_family = AF_UNIX;
  EXPECT_FALSE(isIPSafe(&unix_, sizeof unix_));
}

}  // namespace
}  // namespace velmora
