// The outbound address guard end to end, for both fetchers that take addresses from outside:
// the knowledge scraper and the media fetch of reply markers. Only loopback is ever contacted.
// A page stands ready behind every refused spelling, so a spelling or redirect that slipped
// through would show up as a request.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "admin/scraper.hpp"
#include "core/address_guard.hpp"
#include "core/http_client.hpp"
#include "fake_http_server.hpp"
#include "whatsapp/reply.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Numeric host spellings a URL may use for the local host (decimal, hexadecimal, octal,
// shortened, IPv4-mapped IPv6, the unspecified address) and names that resolve to it.
const std::vector<std::string> kLoopbackHosts = {
    "2130706433",          // 127.0.0.1 as one decimal number
    "0x7f000001",          // ... as one hexadecimal number
    "0x7f.1",              // hexadecimal first part, shortened
    "0x7f.0.0.1",
    "0177.0.0.1",          // octal first part
    "017700000001",        // one octal number
    "127.000.000.001",     // zero-padded parts
    "127.1",               // shortened dotted form
    "127.0.1",
    "0",                   // the unspecified address, which reaches the local host
    "0.0.0.0",
    "[::]",
    "[::1]",
    "[::ffff:127.0.0.1]",  // IPv4-mapped IPv6
    "[::ffff:7f00:1]",
    "[0:0:0:0:0:ffff:127.0.0.1]",
    "localhost",           // a name that resolves to loopback
    "LOCALHOST",
};

// A media fetcher whose folders are empty and which trusts no panel host, so every marker
// address goes over HTTP through the public-address guard.
class MediaWithoutPanel {
 public:
  MediaWithoutPanel() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("velmora_sec_media_" + std::to_string(rd()));
    fs::create_directories(dir_);
    settings_.MediaDir = dir_.string();
    settings_.MediaFallbackDirs.clear();
    settings_.PanelBaseURL.clear();
  }
  ~MediaWithoutPanel() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  wa::MediaFetcher& fetcher() { return fetcher_; }

 private:
  fs::path dir_;
  wa::WhatsAppSettings settings_;
  HttpClient http_{std::chrono::seconds(5)};
  wa::MediaFetcher fetcher_{settings_, http_};
};

TEST(AddressGuardHostFormsTest, NumericSpellingsOfLoopbackAreRefused) {
  FakeHttpServer page;
  page.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>rahasia</p>", "text/html");
  });
  const std::string port = std::to_string(page.start());
  admin::ScraperClient strict(admin::ScraperSettings{});
  MediaWithoutPanel media;
  for (const auto& host : kLoopbackHosts) {
    const std::string url = "http://" + host + ":" + port + "/ok";
    auto r = strict.fetchURLAndClean(url);
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().message.find(admin::kSsrfBlocked), std::string::npos) << url << ": " << r.error().message;

    auto m = media.fetcher().ambilDataMedia(url);
    ASSERT_FALSE(m) << url;
    EXPECT_EQ(m.error().code, static_cast<int>(HttpFailure::Refused)) << url << ": " << m.error().message;
  }
  EXPECT_TRUE(page.requests().empty()) << "a numeric spelling reached the loopback page";
}

// True for 127.0.0.1 on `port` alone; every other address is judged by the real guard. Lets
// the first hop reach a loopback entry page so that its redirect can be followed.
bool entryOnly(int port, const sockaddr* addr, socklen_t len) {
  if (addr != nullptr && addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(addr);
    if (ntohl(in4->sin_addr.s_addr) == INADDR_LOOPBACK && ntohs(in4->sin_port) == port) return true;
  }
  return isIPSafe(addr, len);
}

// A redirect from an allowed page into the local host, in every spelling and by name, is
// checked again on the new connection and refused: by the scraper, and by the HTTP client with
// the settings the media fetch uses (redirects followed, the public-address guard on every
// connection). A redirect back to the entry page itself is followed, which shows that the
// refusals come from the guard and not from redirects being ignored.
TEST(AddressGuardHostFormsTest, RedirectsIntoTheLocalHostAreRefused) {
  FakeHttpServer inner;
  inner.server().Get("/secret", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>internal</p>", "text/html");
  });
  const std::string innerPort = std::to_string(inner.start());

  std::vector<std::string> targets;
  for (const auto& host : kLoopbackHosts) targets.push_back("http://" + host + ":" + innerPort + "/secret");
  targets.push_back("http://127.0.0.2:" + innerPort + "/secret");  // anywhere in 127/8
  targets.push_back("http://[::1]/secret");                       // the default port

  FakeHttpServer entry;
  entry.server().Get(R"(/go/(\d+))", [&targets](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(targets.at(std::stoul(req.matches[1].str())));
  });
  entry.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>publik</p>", "text/html");
  });
  entry.server().Get("/self", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
  const int entryPort = entry.start();
  auto policy = [entryPort](const sockaddr* a, socklen_t len) { return entryOnly(entryPort, a, len); };

  admin::ScraperSettings scraperSettings;
  scraperSettings.allowAddress = policy;
  admin::ScraperClient scraper(scraperSettings);
  HttpClient http(std::chrono::seconds(5));
  auto mediaStyleGet = [&](const std::string& url) {
    HttpRequest req;
    req.url = url;
    req.followRedirects = true;
    req.maxRedirects = 10;
    req.maxBodyBytes = 1 << 20;
    req.allowAddress = policy;
    return http.send(req);
  };

  // The control: a redirect that stays on the entry page is followed by both.
  auto ok = scraper.fetchURLAndClean(entry.baseUrl() + "/self");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "publik");
  auto okMedia = mediaStyleGet(entry.baseUrl() + "/self");
  ASSERT_TRUE(okMedia) << okMedia.error().message;
  EXPECT_EQ(okMedia->status, 200);

  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    const std::string url = entry.baseUrl() + "/go/" + std::to_string(i);
    auto r = scraper.fetchURLAndClean(url);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(admin::kSsrfBlocked), std::string::npos) << r.error().message;
    auto m = mediaStyleGet(url);
    ASSERT_FALSE(m) << m->status;
    EXPECT_EQ(m.error().code, static_cast<int>(HttpFailure::Refused)) << m.error().message;
  }
  EXPECT_TRUE(inner.requests().empty()) << "a redirect reached the internal page";
  EXPECT_EQ(entry.requests().size(), 2 * targets.size() + 4);  // every redirect came from the entry page
}

// A proxy from the environment would be the only address the guard ever sees, and the proxy
// would then reach any host: guarded requests of both clients go direct whatever http_proxy says.
TEST(AddressGuardProxyTest, GuardedRequestsIgnoreTheEnvironmentsProxy) {
  FakeHttpServer page, proxy;
  page.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>langsung</p>", "text/html");
  });
  proxy.server().Get(R"(.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>lewat proxy</p>", "text/html");
  });
  const int pagePort = page.start();
  const std::string proxyUrl = proxy.baseUrl();
  auto policy = [pagePort](const sockaddr* a, socklen_t len) { return entryOnly(pagePort, a, len); };
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxyUrl.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  admin::ScraperSettings scraperSettings;
  scraperSettings.allowAddress = policy;
  auto scraped = admin::ScraperClient(scraperSettings).fetchURLAndClean(page.baseUrl() + "/ok");
  HttpClient http(std::chrono::seconds(5));
  HttpRequest req;
  req.url = page.baseUrl() + "/ok";
  req.allowAddress = policy;
  auto fetched = http.send(req);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);

  ASSERT_TRUE(scraped) << scraped.error().message;
  EXPECT_EQ(*scraped, "langsung");
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->body, "<p>langsung</p>");
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace velmora::testing
