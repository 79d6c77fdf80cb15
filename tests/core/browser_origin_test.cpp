#include "core/browser_origin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora {
namespace {

const OwnNames kOwn{{"panel.hotel.test", "Monitor.Hotel.Test."}};

TEST(BrowserOriginTest, HostHeaderNamesTheServerOrIsRefused) {
  struct Case {
    std::optional<std::string> host;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},  // not from a browser
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"[::1]:9", true},
      {"[::1]", true},
      {"192.0.2.7:80", true},  // an address the browser was pointed at itself
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"localhost.:8080", true},
      {"panel.hotel.test:443", true},
      {"monitor.hotel.test", true},  // configured with capitals and a trailing dot
      {"evil.example", false},       // a rebound name
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"panel.hotel.test.evil.example", false},
      {"", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:80x", false},
      {"::1", false},  // an IPv6 literal needs its brackets
      {"[::1", false},
      {"[evil.example]", false},
      {"[::1]x", false},
      {"user@127.0.0.1", false},
      {"127.0.0.1 evil.example", false},
      {"127.0.0.1/path", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostHeaderAllowed(c.host, kOwn), c.allowed) << c.host.value_or("(none)");
}

TEST(BrowserOriginTest, OnlyTheServersOwnPagesMayPost) {
  constexpr int kPort = 8099;
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},  // not from a browser page
      {"http://127.0.0.1:8099", true},
      {"http://localhost:8099", true},
      {"HTTP://[::1]:8099", true},
      {"http://panel.hotel.test:8099", true},
      {"http://127.0.0.1:8098", false},  // another server on this machine
      {"http://127.0.0.1", false},       // port 80
      {"https://127.0.0.1:8099", false},
      {"http://evil.example:8099", false},
      {"http://192.0.2.7:8099", false},   // another machine's page on the same port
      {"http://[2001:db8::7]:8099", false},
      {"http://127.0.0.9:8099", true},    // all of 127.0.0.0/8 is this machine
      {"null", false},  // a sandboxed frame or a file
      {"", false},
      {"http://", false},
      {"http://127.0.0.1:8099/", false},
      {"file://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(originAllowed(c.origin, kOwn, kPort), c.allowed) << c.origin.value_or("(none)");
  // Port 80 is what an origin without a port means.
  EXPECT_TRUE(originAllowed(std::string("http://localhost"), kOwn, 80));
}

}  // namespace
}  // namespace velmora
