// Knowledge scraping: the address guard, markup stripping, the guarded client (only loopback
// pages, with a test policy that admits 127.0.0.1 alone) and the route end to end with a fake
// gateway and the real database.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>

#include "core/address_guard.hpp"
#include "admin/scraper.hpp"
#include "admin_fixture.hpp"
#include "core/http_client.hpp"
#include "fake_http_server.hpp"

namespace velmora::admin::testing {
namespace {

using velmora::testing::FakeHttpServer;

// The production guard, widened to 127.0.0.1 only (never 127.0.0.2): the pages of these tests
// live there, and every refusal is still decided by the real guard.
bool allowTestLoopback(const sockaddr* addr, socklen_t len) {
  // The address family decides how the bytes may be read, so the cast to sockaddr_in is made only
  // for AF_INET; IPv6 addresses go straight to the production guard.
  if (addr->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(addr);
    if (ntohl(in4->sin_addr.s_addr) == INADDR_LOOPBACK) return true;
  }
  return isIPSafe(addr, len);
}

TEST(AddressGuardTest, RefusesInternalAddressesInEveryForm) {
  const char* refused[] = {
      "127.0.0.1",   "127.8.9.10",        "10.1.2.3",         "192.168.1.10",     "172.16.0.1",
      "172.31.255.255", "169.254.169.254", "0.0.0.0",         "0.1.2.3",          "100.64.0.1",
      "224.0.0.1",   "240.0.0.1",         "255.255.255.255",  "::1",              "[::1]",
      "::",          "::ffff:127.0.0.1",  "[::ffff:127.0.0.1]",  "::ffff:10.0.0.1",  "::127.0.0.1",      "fc00::1",
      "fd12:3456::1", "fe80::1",          "ff02::1",          "64:ff9b::a01:203", "2002:a00:1::1",
      "localhost",   "not-an-ip",         "",
      // Numeric spellings a resolver would turn into an address are not address texts here;
      // the connection check sees the resolved address (security_test covers that path).
      "2130706433",  "0x7f000001",        "0x7f.1",           "0177.0.0.1",       "017700000001",
      "127.1",       "::7f00:1",          "[::a00:1]",        "::ffff:7f00:1",    "100.127.255.255",
      "169.254.0.1", "192.168.0.0",       "8.8.8.8 ",         " 8.8.8.8",
  };
  for (const char* ip : refused) EXPECT_FALSE(isIPSafe(ip)) << ip;
  const char* allowed[] = {"8.8.8.8", "93.184.216.34", "172.32.0.1", "100.128.0.1", "2606:4700:4700::1111",
                           "::ffff:8.8.8.8"};
  for (const char* ip : allowed) EXPECT_TRUE(isIPSafe(ip)) << ip;
}

TEST(StripHtmlTest, RemovesScriptsStylesAndTags) {
  struct Case {
    const char* html;
    const char* text;
  };
  // Adjacent paragraphs come out with one blank between them, so removing a tag must not glue
  // words together. The script and style cases also need the element's content dropped, tag names
  // matched in any letter case, and tags recognised across line breaks.
  const Case cases[] = {
      {"<p>Kolam renang</p><p>buka 24 jam</p>", "Kolam renang buka 24 jam"},
      {"<SCRIPT type='x'>alert('x')</SCRIPT>Sarapan", "Sarapan"},
      {"<style>\nbody{}\n</style>\n<div\nclass='a'>Lobi</div>", "Lobi"},
      {"a &amp; b", "a &amp; b"},  // entities stay as they are
      {"  \t\n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripHtml(c.html), c.text) << c.html;
}

// Runs ScraperClient directly against a local page server, without the admin API or a database.
// Each test gets a new fixture object, so page_.requests() holds just the requests of that test.
class ScraperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body><h1>Fasilitas</h1><p>Spa &amp; Gym</p></body></html>", "text/html");
    });
    page_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    page_.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // The body is 3000 + 1 + 3000 = 6001 bytes. The change of letter makes the cut visible: a
      // cap of 3000 ends exactly after the last 'a', and a cap of 6001 takes the whole body.
      res.set_content(std::string(3000, 'a') + " " + std::string(3000, 'b'), "text/plain");
    });
    // Routes are all in place before the server starts; the port is read by its threads.
    page_.server().Get("/to-other-loopback", [this](const httplib::Request&, httplib::Response& res) {
      // The port is read when the request arrives, not when the route is registered, because it is
      // unknown until start() returns. The target differs from the first address only in its host,
      // so the address policy alone decides the outcome.
      res.set_redirect("http://127.0.0.2:" + std::to_string(port_.load()) + "/ok");
    });
    page_.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    port_ = page_.start();
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // Builds a client with the widened loopback policy. Entries in resolve have the form
  // name:port:address[,address] and fix the answer for a host name without DNS; the port must be
  // the one in the URL. The default cap is 5 << 20 = 5242880 bytes.
  ScraperClient testClient(std::vector<std::string> resolve = {}, size_t cap = 5 << 20) const {
    ScraperSettings s;
    s.allowAddress = allowTestLoopback;
    s.resolveOverrides = std::move(resolve);
    s.maxPageBytes = cap;
    return ScraperClient(s);
  }

  FakeHttpServer page_;
  // Atomic because the test thread writes it after the server has started, while the redirect
  // handler reads it on a server thread.
  std::atomic<int> port_{0};
};

TEST_F(ScraperClientTest, ProductionPolicyRefusesLoopbackHosts) {
  // Default settings leave the address policy untouched, so this client runs with the production
  // rule, unlike the ones from testClient().
  ScraperClient strict(ScraperSettings{});
  for (const std::string& u : {url("/ok"), url("/ok", "localhost"), url("/ok", "[::1]")}) {
    auto r = strict.fetchURLAndClean(u);
    ASSERT_FALSE(r) << u;
    // The marker is searched for inside the message because the error also names the URL that was
    // requested.
    EXPECT_NE(r.error().message.find(kSsrfBlocked), std::string::npos) << r.error().message;
  }
  // An error alone could also come after a completed fetch; the empty request list proves that the
  // refusal came before any request was sent.
  EXPECT_TRUE(page_.requests().empty());  // nothing reached the page
}

TEST_F(ScraperClientTest, FetchesAndCleansAnAllowedPage) {
  auto r = testClient().fetchURLAndClean(url("/ok"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Fasilitas Spa &amp; Gym");
  auto reqs = page_.requests();
  // Must be an ASSERT, since reqs[0] below would be read out of bounds if no request had been
  // recorded.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(httplib::detail::get_header_value(reqs[0].headers, "User-Agent", 0, ""), std::string(kScraperUserAgent));
  // The scheme is compared in lower case.
  EXPECT_TRUE(testClient().fetchURLAndClean("HTTP://127.0.0.1:" + std::to_string(port_) + "/ok"));
}

TEST_F(ScraperClientTest, RedirectsAndNameAnswersGoThroughTheGuard) {
  auto r = testClient().fetchURLAndClean(url("/to-other-loopback"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(kSsrfBlocked), std::string::npos) << r.error().message;

  // A public-looking name whose only address is refused.
  std::string p = std::to_string(port_);
  // The host is a name, so nothing in the URL text gives the address away; the refusal has to be
  // based on the resolved address.
  r = testClient({"intranet.example.com:" + p + ":127.0.0.2"}).fetchURLAndClean(url("/ok", "intranet.example.com"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(kSsrfBlocked), std::string::npos) << r.error().message;

  // A name with a refused and an allowed address is fetched from the allowed one.
  r = testClient({"mixed.example.com:" + p + ":127.0.0.2,127.0.0.1"}).fetchURLAndClean(url("/ok", "mixed.example.com"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "Fasilitas Spa &amp; Gym");

  // Redirects are followed ten times at most.
  r = testClient().fetchURLAndClean(url("/loop"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Get \"" + url("/loop") + "\": stopped after 10 redirects");
}

TEST_F(ScraperClientTest, UrlSchemeStatusAndSizeRules) {
  auto r = testClient().fetchURLAndClean("ftp://127.0.0.1/x");
  EXPECT_EQ(r.error().message, "skema URL tidak diizinkan, gunakan http atau https");
  r = testClient().fetchURLAndClean("file:///etc/passwd");
  EXPECT_EQ(r.error().message, "skema URL tidak diizinkan, gunakan http atau https");
  // No scheme at all is refused by the same rule, not by the parser.
  for (const char* bare : {"www.example.com/page", "127.0.0.1/x", "//127.0.0.1/x"}) {
    r = testClient().fetchURLAndClean(bare);
    EXPECT_EQ(r.error().message, "skema URL tidak diizinkan, gunakan http atau https") << bare;
  }
  // The scheme is fine here, so the URL gets past the scheme rule and fails on the unclosed
  // bracket. Only the start of the message is pinned, leaving the detail after it free.
  r = testClient().fetchURLAndClean("http://[broken");
  EXPECT_TRUE(r.error().message.starts_with("URL tidak valid: ")) << r.error().message;
  r = testClient().fetchURLAndClean(url("/missing"));
  EXPECT_EQ(r.error().message, "HTTP 404");
  // A page above the cap is read up to the cap, never further; one within the cap is read whole.
  r = testClient({}, 3000).fetchURLAndClean(url("/big"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, std::string(3000, 'a'));
  // 6001 is the exact size of the body, so this pins that the cap is inclusive; one byte less
  // would lose the last 'b'.
  r = testClient({}, 6001).fetchURLAndClean(url("/big"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, std::string(3000, 'a') + " " + std::string(3000, 'b'));
}

// A string literal cannot be a template argument, but a named array with static storage can, so
// the database name is declared here for DatabaseSuite.
inline constexpr char kScrapeDb[] = "admin_scrape";

// Drives the whole route: the admin API receives a URL, fetches it from page_, sends the cleaned
// text to gateway_ through the aiCall hook and stores the summary in knowledge_bases. Separate
// page and gateway servers let a test tell from their request lists how far a request got.
class ScrapeRouteTest : public DatabaseSuite<kScrapeDb> {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    // A skip inside the base SetUp only returns from that function, so it has to be checked here;
    // otherwise the rest of this set-up would run without a usable database.
    if (IsSkipped()) return;
    page_.server().Get("/hotel", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<h1>Velmora</h1><script>x()</script><p>Check-in 14.00</p>", "text/html");
    });
    page_.server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      // The tags add 7 bytes to the 65536 of kPageCap, so the page is 65543 bytes long and just
      // exceeds the cap.
      res.set_content("<p>" + std::string(kPageCap, 'x') + "</p>", "text/html");
    });
    pagePort_ = page_.start();
    gateway_.server().Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      res.status = gatewayStatus_;
      // The blanks around the summary are deliberate: the tests expect it trimmed both in the
      // answer and in the stored row.
      res.set_content(R"({"choices":[{"message":{"content":"  Ringkasan: check-in 14.00  "}}]})", "application/json");
    });
    gateway_.start();
    // The gateway's address is known only once it has started, so this line has to follow
    // gateway_.start().
    config_.LiteLLMBaseURL = gateway_.baseUrl() + "/v1";
    // Stands in for the model call but still sends a real HTTP request, so gateway_ records the
    // exact body. It does not retry: any status other than 200 is turned at once into the text of
    // an exhausted retry, which keeps the failure test fast.
    hooks_.aiCall = [this](const std::string& url, const std::string& body, const std::string&) -> Result<std::string> {
      HttpRequest req;
      req.method = "POST";
      req.url = url;
      req.body = body;
      req.headers = {{"Content-Type", "application/json"}};
      auto res = http_.send(req);
      if (!res) return tl::unexpected(res.error());
      if (res->status != 200) return fail("max retry reached (4 attempts), last error: HTTP " + std::to_string(res->status));
      return res->body;
    };
    options_.scraperAddressPolicy = allowTestLoopback;
    options_.scraperMaxPageBytes = kPageCap;
    // Comes last so that the hook, the gateway address and the scraper options are in place before
    // the API takes requests.
    start(&db_->db());
  }
  std::string pageUrl(const std::string& path = "/hotel") const {
    return "http://127.0.0.1:" + std::to_string(pagePort_) + path;
  }

  static constexpr size_t kPageCap = 64 << 10;

  FakeHttpServer page_, gateway_;
  HttpClient http_{std::chrono::seconds(10)};
  int pagePort_ = 0;
  // Atomic because a test changes it while the gateway's handler may read it on a server thread.
  std::atomic<int> gatewayStatus_{200};
};

TEST_F(ScrapeRouteTest, ScrapesSummarizesAndStores) {
  Json req = {{"url", pageUrl()}, {"category_id", 7}, {"title", "Info Check-in"}};
  auto r = client_->Post("/api/admin/knowledge/scrape", adminKey("12"), req.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The full text is compared, so key order and the trailing newline are part of the contract as
  // well as the values.
  EXPECT_EQ(r->body,
            "{\"data\":{\"summary\":\"Ringkasan: check-in 14.00\"},\"message\":\"URL berhasil di-scrape dan "
            "disimpan\",\"status\":\"success\",\"success\":true}\n");
  auto row = db_->db().queryOne("SELECT company_id, category_id, title, content, keywords, created_at FROM knowledge_bases");
  // Two levels are checked: row is false when the query failed, *row is empty when it found no
  // row. Both must hold before a column is read.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(size_t{0}), "12");
  EXPECT_EQ((*row)->text(size_t{1}), "7");
  EXPECT_EQ((*row)->text(size_t{2}), "Info Check-in");
  EXPECT_EQ((*row)->text(size_t{3}), "Ringkasan: check-in 14.00");
  EXPECT_EQ((*row)->text(size_t{4}), pageUrl());
  // A constant can be expected here only because the stored time does not follow the wall clock.
  EXPECT_EQ((*row)->text(size_t{5}), "2026-01-01T00:00:00Z");

  // Keys in ascending order in every object, as the gateway receives them.
  const std::string rawBody = gateway_.requests().at(0).body;
  EXPECT_TRUE(rawBody.starts_with("{\"max_tokens\":800,\"messages\":[{\"content\":\"")) << rawBody;
  EXPECT_TRUE(rawBody.ends_with("\",\"role\":\"user\"}],\"model\":\"model-kompleks\",\"temperature\":0.2}")) << rawBody;
  auto sent = Json::parse(rawBody);
  EXPECT_EQ(sent["model"], "model-kompleks");
  EXPECT_EQ(sent["temperature"], 0.2);
  EXPECT_EQ(sent["max_tokens"], 800);
  EXPECT_FALSE(sent.contains("top_p"));
  ASSERT_EQ(sent["messages"].size(), 1u);
  EXPECT_EQ(sent["messages"][0]["role"], "user");
  std::string content = sent["messages"][0]["content"];
  // Only the end is pinned, so the instructions before it may change. The page text is already
  // cleaned: the script's x() is gone, and the heading and paragraph are joined by one blank.
  EXPECT_TRUE(content.ends_with("Teks:\nVelmora Check-in 14.00")) << content;
}

TEST_F(ScrapeRouteTest, APageAboveTheCapIsReadOnlyUpToTheCap) {
  auto r = client_->Post("/api/admin/knowledge/scrape", adminKey(), Json{{"url", pageUrl("/huge")}}.dump(),
                         "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  std::string content = Json::parse(gateway_.requests().at(0).body)["messages"][0]["content"];
  // The bound applies to the whole message, instructions included, and is far below the 65536
  // bytes the scraper may read, so the text is shortened a second time on its way to the model.
  EXPECT_LE(content.size(), 8000u);  // the prompt carries the page's first part
  // Without this check an empty page text would also satisfy the size bound.
  EXPECT_NE(content.find("xxxx"), std::string::npos);
}

TEST_F(ScrapeRouteTest, DefaultsCompanyAndTitleCutTo255Characters) {
  // The query string does not take part in route matching, so the /hotel handler still answers.
  // With the 18 characters of "Scraped Info from " in front, the default title is well over 255
  // characters.
  std::string longUrl = pageUrl() + "?q=" + std::string(300, 'x');
  auto r = client_->Post("/api/admin/knowledge/scrape", adminKey(), Json{{"url", longUrl}}.dump(), "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  auto row = db_->db().queryOne("SELECT company_id, category_id, title FROM knowledge_bases");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(size_t{0}), "0");
  // A missing category is stored as NULL, while a missing company becomes 0.
  EXPECT_TRUE((*row)->isNull(1));
  EXPECT_EQ((*row)->text(size_t{2}), ("Scraped Info from " + longUrl).substr(0, 255));

  // A title of multi-byte characters is cut between characters, never inside one.
  db_->truncateAll();
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "é";
  r = client_->Post("/api/admin/knowledge/scrape", adminKey(), Json{{"url", pageUrl()}, {"title", accented}}.dump(),
                    "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  row = db_->db().queryOne("SELECT title FROM knowledge_bases");
  ASSERT_TRUE(row && *row);
  // Each "é" takes two bytes in UTF-8, so 255 characters are 510 bytes of the 600 sent. A cut at
  // 255 bytes would keep 127 characters and half of the next.
  EXPECT_EQ((*row)->text(size_t{0}), accented.substr(0, 255 * 2));
}

// The article title and the page address (stored as keywords) are data, byte for byte.
TEST_F(ScrapeRouteTest, TitlesAndAddressesAreStoredAsData) {
  std::vector<std::pair<std::string, std::string>> inputs;  // title, url
  for (const auto& p : sqlPayloads()) inputs.emplace_back(p, pageUrl());
  // Here the address carries the payload. Its %20 must be stored as written, since the keywords
  // column is compared with the URL exactly as it was sent.
  inputs.emplace_back("", pageUrl() + "?q=x');DROP%20TABLE%20knowledge_bases;--&a='1'\"");
  for (const auto& [title, url] : inputs) {
    SCOPED_TRACE(title + " | " + url);
    db_->truncateAll();
    Json req = {{"url", url}};
    // An empty title is left out of the request, which makes the route build its default title
    // from the URL.
    if (!title.empty()) req["title"] = title;
    auto r = client_->Post("/api/admin/knowledge/scrape", adminKey(), req.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto row = db_->db().queryOne("SELECT title, keywords FROM knowledge_bases");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->text(size_t{0}), title.empty() ? "Scraped Info from " + url : title);
    EXPECT_EQ((*row)->text(size_t{1}), url);
    // Guards against a payload that adds rows or drops the table: extra rows change the count, and
    // a failed query gives -1.
    EXPECT_EQ(db_->db().queryInt("SELECT COUNT(*) FROM knowledge_bases").value_or(-1), 1);
  }
}

TEST_F(ScrapeRouteTest, ErrorsAnswerPlainTextAndStoreNothing) {
  struct Case {
    std::string method, body;
    int status;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"GET", "", 405, "Method not allowed\n"},
      {"POST", "{bad", 400, ""},
      {"POST", R"({"url":5})", 400, ""},
      {"POST", R"({"title":"x"})", 400, "URL is required\n"},
      // URLs the scraper refuses are the request's fault.
      {"POST", R"({"url":"ftp://example.com/a"})", 422,
       "Gagal fetch URL: skema URL tidak diizinkan, gunakan http atau https\n"},
      {"POST", R"({"url":"http://127.0.0.2:9/"})", 422,
       "Gagal fetch URL: Get \"http://127.0.0.2:9/\": tidak ada IP publik yang aman untuk diakses (SSRF block)\n"},
      {"POST", R"({"url":"http://exa mple.com/"})", 422, "Gagal fetch URL: URL tidak valid: "},
  };
  for (const auto& c : cases) {
    auto r = c.method == "GET" ? client_->Get("/api/admin/knowledge/scrape", adminKey())
                               : client_->Post("/api/admin/knowledge/scrape", adminKey(), c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.body;
    EXPECT_TRUE(r->body.starts_with(c.prefix)) << r->body;
  }
  EXPECT_TRUE(gateway_.requests().empty());  // no page reached the model
  // Changed only after the check above, so the empty request list speaks for the refused cases
  // alone. From here on the page is fetched normally and the failure comes from the gateway.
  gatewayStatus_ = 503;
  auto r = client_->Post("/api/admin/knowledge/scrape", adminKey(), Json{{"url", pageUrl()}}.dump(), "application/json");
  EXPECT_EQ(r->status, 500);
  // The part after the prefix is the error text made by the aiCall hook in SetUp, so the route
  // passes the model error through unchanged.
  EXPECT_EQ(r->body, "Gagal summarize dengan AI: max retry reached (4 attempts), last error: HTTP 503\n");
  EXPECT_EQ(db_->db().queryInt("SELECT COUNT(*) FROM knowledge_bases").value_or(-1), 0);
}

// Values the article's columns cannot take are refused before the page is fetched.
TEST_F(ScrapeRouteTest, ValuesTheColumnsCannotTakeAreRefused) {
  struct Case {
    std::string company;
    Json body;
    int status;
    std::string answer;
  };
  // The long company number consists of digits only but exceeds 64 bits, so it is refused like a
  // non-number instead of wrapping round. In the last case the 65536 letters alone already exceed
  // the limit of 65535 bytes.
  const std::vector<Case> cases = {
      {"abc", {{"url", pageUrl()}}, 400, "X-Company-Id harus berupa angka\n"},
      {"-1", {{"url", pageUrl()}}, 400, "X-Company-Id harus berupa angka\n"},
      {"99999999999999999999999", {{"url", pageUrl()}}, 400, "X-Company-Id harus berupa angka\n"},
      {"", {{"url", pageUrl()}, {"category_id", -1}}, 422, "category_id tidak boleh negatif\n"},
      {"", {{"url", pageUrl() + "?q=" + std::string(65536, 'q')}}, 422, "URL terlalu panjang: maksimal 65535 byte\n"},
  };
  for (const auto& c : cases) {
    // The dump is cut to 80 characters because one of the bodies holds a URL of more than 65536
    // bytes.
    SCOPED_TRACE(c.company + " " + c.body.dump().substr(0, 80));
    auto r = client_->Post("/api/admin/knowledge/scrape", adminKey(c.company), c.body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.answer);
  }
  EXPECT_TRUE(page_.requests().empty());
  EXPECT_EQ(db_->db().queryInt("SELECT COUNT(*) FROM knowledge_bases").value_or(-1), 0);
}

// An insert the database refuses answers a fixed text; the database's own goes to the console.
TEST_F(ScrapeRouteTest, ADatabaseErrorStaysOutOfTheAnswer) {
  // The trigger makes each insert into the table fail with a recognisable message. The DROP before
  // it removes a trigger left behind by an interrupted run, which would make the CREATE fail.
  db_->execScript(
      "DROP TRIGGER IF EXISTS knowledge_refuse;"
      "CREATE TRIGGER knowledge_refuse BEFORE INSERT ON knowledge_bases FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'rahasia: kolom knowledge_bases.content';");
  auto r = client_->Post("/api/admin/knowledge/scrape", adminKey(), Json{{"url", pageUrl()}}.dump(), "application/json");
  // Dropped before the first ASSERT, because a failed ASSERT leaves the test at once and the
  // trigger would then break the inserts of later tests.
  db_->execScript("DROP TRIGGER knowledge_refuse;");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Gagal simpan ke DB: terjadi kesalahan pada database\n");
  EXPECT_TRUE(sink_.contains("[ADMIN-API][ERROR] Gagal simpan hasil scrape ke DB. Database: "));
  // The marker text from the trigger must reach the log, so the cause stays traceable although the
  // answer above hides it.
  EXPECT_TRUE(sink_.contains("rahasia: kolom knowledge_bases.content"));
}

}  // namespace
}  // namespace velmora::admin::testing
