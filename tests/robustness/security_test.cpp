// The outbound address guard against the numeric host spellings a URL may use for loopback
// (decimal, hexadecimal, octal, shortened, IPv4-mapped IPv6, the unspecified address): the
// scraper's production policy refuses every one before a connection is opened. A loopback
// page stands ready, so a spelling that slipped through would show up as a request.
#include <gtest/gtest.h>

#include "admin/scraper.hpp"
#include "fake_http_server.hpp"

namespace velmora::testing {
namespace {

TEST(AddressGuardHostFormsTest, NumericSpellingsOfLoopbackAreRefused) {
  FakeHttpServer page;
  page.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>rahasia</p>", "text/html");
  });
  const std::string port = std::to_string(page.start());
  const std::vector<std::string> hosts = {
      "2130706433",          // 127.0.0.1 as one decimal number
      "0x7f000001",          // ... as one hexadecimal number
      "0x7f.1",              // hexadecimal first part, shortened
      "0177.0.0.1",          // octal first part
      "017700000001",        // one octal number
      "127.1",               // shortened dotted form
      "127.0.1",
      "0",                   // the unspecified address, which reaches the local host
      "0.0.0.0",
      "[::]",
      "[::1]",
      "[::ffff:127.0.0.1]",  // IPv4-mapped IPv6
      "[::ffff:7f00:1]",
      "[0:0:0:0:0:ffff:127.0.0.1]",
      "localhost",
      "LOCALHOST",
  };
  admin::ScraperClient strict(admin::ScraperSettings{});
  for (const auto& host : hosts) {
    const std::string url = "http://" + host + ":" + port + "/ok";
    auto r = strict.fetchURLAndClean(url);
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().message.find(admin::kSsrfBlocked), std::string::npos) << url << ": " << r.error().message;
  }
  EXPECT_TRUE(page.requests().empty()) << "a numeric spelling reached the loopback page";
}

}  // namespace
}  // namespace velmora::testing
