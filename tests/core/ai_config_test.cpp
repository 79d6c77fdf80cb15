/*
 * Drives the loading of the AI configuration from the panel over real loopback HTTP: a fetcher
 * requests each part, decodes the JSON and publishes it in a store. Most tests install a route
 * table with serve, run a fetch, then read the store's snapshot, the requests the server recorded
 * and the warnings in the captured log. Routes are shared with the server's threads, so they are
 * touched under a mutex. The other tests call the redirect helpers, the decoders and the store
 * directly, without the fixture.
 */
#include "core/ai_config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "fake_http_server.hpp"

namespace velmora {
namespace {

// One valid answer per part, keyed by the full request path because the handler looks up req.path.
// The two departments differ in JSON type on purpose: one number is a string, the other a bare
// integer, and both must survive loading as they are. Tests copy this map and change only the
// entries they care about.
const std::map<std::string, std::string> kFullPanel = {
    {"/api/ai-config/hotel-identity", R"({"contact_departments":{"front_office":"6281111","restaurant":6282222}})"},
    {"/api/ai-config/prompt/active", R"({"system_prompt":"Kamu adalah asisten Le Velmora."})"},
    {"/api/ai-config/personality", R"({"tone":"ramah","language_policy":"id","emoji_policy":"secukupnya"})"},
    {"/api/ai-config/rules", R"({"rule_list":["Sopan","Singkat"],"max_word_count":120,"summary_strategy":"ringkas"})"},
    {"/api/ai-config/booking", R"({"base_url":"https://book.example","property_id":"P1","room_ids":["R1","R2"],"gs_id":"G"})"},
    {"/api/ai-config/whatsapp", R"({"timeout_handover":45})"},
    {"/api/ai-config/greetings", R"([{"type":"welcome","message":"Halo"}])"},
    {"/api/ai-config/variables", R"([{"key":"wifi","value":"velmora123"}])"},
    {"/api/ai-config/intent-rule", R"([{"intent_name":"harga","keywords":["harga","tarif"],"response_type":"text","response_text":"Mulai 800rb"}])"},
    {"/api/ai-config/bot-triggers", R"([{"keyword":"promo","response_text":"Promo!","image_path":"public/promo.jpg"}])"},
};

// Members are built in declaration order, so sink_ and clock_ must stay above log_, whose
// initializer uses them.
class PanelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pattern accepts every path under the prefix, so the route table alone decides between an
    // answer and a 404. That lets a test swap routes while the server keeps running.
    panel_.server().Get(R"(/api/ai-config/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      // "=> <status> <location>": the panel answers with a redirect.
      if (it->second.rfind("=> ", 0) == 0) {
        res.status = std::stoi(it->second.substr(3, 3));
        res.set_header("Location", it->second.substr(7));
        return;
      }
      res.set_content(it->second, "application/json");
    });
    panel_.start();
  }

  // Replaces the whole table rather than adding to it; a path left out answers 404 from then on.
  void serve(std::map<std::string, std::string> routes) {
    std::lock_guard lock(mu_);
    routes_ = std::move(routes);
  }

  // Every fetcher made here writes to the same store_ and log_, which is what lets a second fetch
  // act as a reload of the first. Company 0 means that no company is sent.
  PanelConfigFetcher fetcher(int64_t company, std::string token = "tok") {
    return PanelConfigFetcher(PanelClientSettings{panel_.baseUrl(), std::move(token), company}, store_, log_);
  }

  // Drops the first 20 characters of each log line, the prefix before the message, so expectations
  // can start at the "[WARN]" tag. Warnings keep the order in which they were logged.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& l : sink_.lines(LogStream::Err))
      if (l.find("[WARN]") != std::string::npos) out.push_back(l.substr(20));
    return out;
  }

  // The routes outlive the panel server, whose threads read them.
  std::mutex mu_;
  std::map<std::string, std::string> routes_;
  testing::FakeHttpServer panel_;
  testing::FakeClock clock_;
  CaptureSink sink_;
  Logger log_{sink_, clock_};
  AiConfigStore store_;
};

TEST_F(PanelConfigTest, LoadsAllTenPartsWithCompanyQueryAndHeaders) {
  serve(kFullPanel);
  int hookCalls = 0;
  auto f = fetcher(5);
  // The hook must run once for the whole load, not once per part, and must already see the decoded
  // intent rules, which are fetched second to last.
  f.setOnLoaded([&](const DynamicAiConfig& c) {
    ++hookCalls;
    EXPECT_EQ(c.IntentRules.size(), 1u);
  });
  f.fetchAll();

  auto reqs = panel_.requests();
  ASSERT_EQ(reqs.size(), 10u);
  // The parts are requested one after another in this order, so request i can be compared with
  // entry i. Warnings for failing parts follow the same order.
  const char* order[] = {"hotel-identity", "prompt/active", "personality", "rules", "booking",
                         "whatsapp", "greetings", "variables", "intent-rule", "bot-triggers"};
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].path, std::string("/api/ai-config/") + order[i]);
    EXPECT_EQ(reqs[i].query, "company_id=5");
    EXPECT_EQ(reqs[i].headers.find("X-Internal-Token")->second, "tok");
    EXPECT_EQ(reqs[i].headers.find("X-Company-ID")->second, "5");
  }
  EXPECT_EQ(hookCalls, 1);

  auto c = store_.current();
  EXPECT_EQ(c->HotelIdentity.ContactDepartments["front_office"], "6281111");
  // The integer stays an integer: the value is not turned into the string "6282222".
  EXPECT_EQ(c->HotelIdentity.ContactDepartments["restaurant"], 6282222);
  EXPECT_EQ(c->ActivePrompt.SystemPrompt, "Kamu adalah asisten Le Velmora.");
  EXPECT_EQ(c->Personality.EmojiPolicy, "secukupnya");
  EXPECT_EQ(c->Rules.RuleList, (std::vector<std::string>{"Sopan", "Singkat"}));
  EXPECT_EQ(c->Rules.MaxWordCount, 120);
  EXPECT_EQ(c->Booking.RoomIds, (std::vector<std::string>{"R1", "R2"}));
  EXPECT_EQ(c->Whatsapp.TimeoutHandover, 45);
  EXPECT_EQ(c->Greetings.at(0).Message, "Halo");
  EXPECT_EQ(c->Variables.at(0).Value, "velmora123");
  EXPECT_EQ(c->IntentRules.at(0).Keywords, (std::vector<std::string>{"harga", "tarif"}));
  EXPECT_EQ(c->BotTriggers.at(0).ImagePath, "public/promo.jpg");
  EXPECT_TRUE(warnings().empty());
  auto err = sink_.lines(LogStream::Err);
  EXPECT_EQ(err.front().substr(20), "[CONFIG] Memuat konfigurasi AI dari Laravel (Company ID: 5)...");
  EXPECT_EQ(err.back().substr(20), "[CONFIG] Konfigurasi AI dari Laravel berhasil dimuat.");
}

// A company of 0 removes both the query and the header, while the token header stays.
TEST_F(PanelConfigTest, WithoutCompanyNoQueryAndNoCompanyHeader) {
  serve(kFullPanel);
  fetcher(0).fetchAll();
  for (const auto& r : panel_.requests()) {
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.headers.count("X-Company-ID"), 0u);
    EXPECT_EQ(r.headers.find("X-Internal-Token")->second, "tok");
  }
}

// The token header goes out even when the token is unset. The fake server drops empty
// header values, so this reads the raw request bytes from a plain loopback socket.
TEST(PanelConfigRaw, EmptyTokenIsStillSent) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port is left at 0, so the system picks a free one; getsockname reads it back below, and
  // ntohs turns it into host order for the URL.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string raw;
  // Serves a single connection. A request may arrive in several reads, so the loop collects bytes
  // until the blank line that ends the headers, or stops when the peer closes or the read fails.
  std::thread server([&] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    while (raw.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    // An empty 404 is enough, since only the request matters here; the zero length and the close
    // tell the client that the answer is complete. The write leaves out the array's terminating
    // null byte.
    const char reply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, reply, sizeof reply - 1);
    ::close(c);
  });
  testing::FakeClock clock;
  CaptureSink sink;
  Logger log(sink, clock);
  AiConfigStore store;
  PanelConfigFetcher f(PanelClientSettings{"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "", 0}, store, log);
  auto r = f.fetchFromLaravel("whatsapp");
  // Joining comes before any use of raw, which the thread writes, and before the ASSERT below:
  // returning early with a joinable thread would terminate the test binary.
  server.join();
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "HTTP 404 from whatsapp");
  // The leading line break ties the match to the start of a header line.
  EXPECT_NE(raw.find("\r\nX-Internal-Token:"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("X-Company-ID"), std::string::npos);
}

// A panel that moves its address (http to https, a new prefix) still loads, as long as it stays
// on its own host: the internal token is never sent anywhere else.
TEST(PanelRedirectTest, AddressesAndHostsOfRedirects) {
  // next is the expected absolute address, and host is what urlHost must extract from it: lower
  // case, without user or port, but with the brackets of an IPv6 literal.
  struct Case {
    const char* current;
    const char* location;
    const char* next;
    const char* host;
  };
  // An absolute path keeps the scheme, user, host and port but drops the old query, so "?x=1"
  // disappears. A bare "aktif" replaces only the last path segment, and "//cdn.example/a" inherits
  // just the scheme. An empty location gives an empty address, whose host is empty too.
  const Case cases[] = {
      {"http://panel.local:8000/api/ai-config/rules", "https://panel.local/api/ai-config/rules",
       "https://panel.local/api/ai-config/rules", "panel.local"},
      {"http://Panel.Local:8000/api/ai-config/rules?x=1", "/v2/api/ai-config/rules",
       "http://Panel.Local:8000/v2/api/ai-config/rules", "panel.local"},
      {"http://panel.local/api/ai-config/prompt/active", "aktif", "http://panel.local/api/ai-config/prompt/aktif",
       "panel.local"},
      {"https://panel.local/a", "//cdn.example/a", "https://cdn.example/a", "cdn.example"},
      {"http://user@[::1]:8000/a", "/b", "http://user@[::1]:8000/b", "[::1]"},
      {"http://panel.local/a", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.location);
    const std::string next = resolveLocation(c.current, c.location);
    EXPECT_EQ(next, c.next);
    EXPECT_EQ(urlHost(next), c.host);
  }
}

TEST_F(PanelConfigTest, RedirectsAreFollowedOnThePanelsHostOnly) {
  auto routes = kFullPanel;
  const std::string port = std::to_string(panel_.port());
  routes["/api/ai-config/moved"] = "=> 301 http://127.0.0.1:" + port + "/api/ai-config/whatsapp";
  routes["/api/ai-config/elsewhere"] = "=> 302 http://localhost:" + port + "/api/ai-config/whatsapp";
  routes["/api/ai-config/loop"] = "=> 307 /api/ai-config/loop";
  serve(routes);
  auto f = fetcher(0);
  auto moved = f.fetchFromLaravel("moved");
  ASSERT_TRUE(moved) << moved.error().message;
  // fetchFromLaravel returns the body as text, without decoding it.
  EXPECT_EQ(*moved, routes.at("/api/ai-config/whatsapp"));
  auto elsewhere = f.fetchFromLaravel("elsewhere");
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().message.find("pengalihan ke host lain ditolak"), std::string::npos);
  auto loop = f.fetchFromLaravel("loop");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message.find("terlalu banyak pengalihan"), std::string::npos);
  // The refused redirect was not followed: the panel saw one request for "whatsapp" (the move).
  int whatsapp = 0;
  for (const auto& r : panel_.requests()) whatsapp += r.path == "/api/ai-config/whatsapp";
  EXPECT_EQ(whatsapp, 1);
}

// Covers two kinds of failure, a body that does not parse and an HTTP error. Personality is
// requested before booking, so its warning comes first.
TEST_F(PanelConfigTest, OneFailingPartWarnsAndTheOthersLoad) {
  auto routes = kFullPanel;
  routes.erase("/api/ai-config/booking");
  routes["/api/ai-config/personality"] = "{not json";
  serve(routes);
  fetcher(0).fetchAll();
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].rfind("[WARN] Gagal fetch personality: ", 0), 0u) << w[0];
  EXPECT_EQ(w[1], "[WARN] Gagal fetch booking config: HTTP 404 from booking");
  auto c = store_.current();
  EXPECT_EQ(c->Booking.BaseUrl, "");
  // The triggers are requested last, so their presence shows that the load went on past both
  // failures.
  EXPECT_EQ(c->BotTriggers.size(), 1u);
  EXPECT_EQ(c->Whatsapp.TimeoutHandover, 45);
}

TEST_F(PanelConfigTest, ReloadMergesObjectsReplacesListsAndKeepsOldDepartments) {
  serve(kFullPanel);
  fetcher(0).fetchAll();
  auto routes = kFullPanel;
  routes["/api/ai-config/hotel-identity"] = R"({"contact_departments":{"spa":"6283333"}})";
  routes["/api/ai-config/personality"] = R"({"tone":"formal"})";
  routes["/api/ai-config/bot-triggers"] = "[]";
  routes["/api/ai-config/rules"] = R"({"rule_list":["Baru"]})";
  serve(routes);
  fetcher(0).fetchAll();
  auto c = store_.current();
  // Departments merge by key: front_office and restaurant from the first load plus spa from the
  // second make three.
  EXPECT_EQ(c->HotelIdentity.ContactDepartments.size(), 3u);
  EXPECT_EQ(c->HotelIdentity.ContactDepartments["front_office"], "6281111");
  EXPECT_EQ(c->HotelIdentity.ContactDepartments["spa"], "6283333");
  EXPECT_EQ(c->Personality.Tone, "formal");
  EXPECT_EQ(c->Personality.EmojiPolicy, "secukupnya") << "missing keys keep their values";
  EXPECT_TRUE(c->BotTriggers.empty()) << "an empty list replaces the triggers";
  EXPECT_EQ(c->Rules.RuleList, std::vector<std::string>{"Baru"});
  EXPECT_EQ(c->Rules.MaxWordCount, 120);
}

TEST_F(PanelConfigTest, AHangingPartTimesOutAndTheOthersLoad) {
  // The personality endpoint holds its answer until the test ends; the fetcher gives up on it.
  std::mutex hangMu;
  // The mutex, this condition variable and the flag are declared before the server so that they
  // are destroyed after it; its handler captures them by reference.
  std::condition_variable hangCv;
  bool released = false;
  testing::FakeHttpServer hanging;
  hanging.server().Get(R"(/api/ai-config/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/ai-config/personality") {
      std::unique_lock lock(hangMu);
      // The 30 seconds only bound the wait if the test never releases the handler; the predicate
      // also covers a release that happens before the wait starts.
      hangCv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    }
    auto it = kFullPanel.find(req.path);
    res.set_content(it == kFullPanel.end() ? "{}" : it->second, "application/json");
  });
  hanging.start();
  // The 300 ms timeout applies to the stuck request, and the remaining parts are still fetched
  // while that handler is blocked.
  PanelConfigFetcher f(PanelClientSettings{hanging.baseUrl(), "tok", 0, std::chrono::milliseconds(300)}, store_, log_);
  f.fetchAll();
  {
    std::lock_guard lock(hangMu);
    // Set under the lock so that the waiting handler cannot miss the change between checking the
    // flag and going to sleep.
    released = true;
  }
  hangCv.notify_all();
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("[WARN] Gagal fetch personality: ", 0), 0u) << w[0];
  auto c = store_.current();
  EXPECT_EQ(c->Whatsapp.TimeoutHandover, 45);
  EXPECT_EQ(c->BotTriggers.size(), 1u);
}

// With the server stopped, each of the ten requests fails and gives its own warning. The closing
// line marks the end of the pass, so it alone does not show that any part was loaded.
TEST_F(PanelConfigTest, AllPartsFailingStillEndsWithTheLoadedLine) {
  panel_.stop();  // nothing listens any more
  fetcher(0).fetchAll();
  EXPECT_EQ(warnings().size(), 10u);
  EXPECT_EQ(sink_.lines(LogStream::Err).back().substr(20), "[CONFIG] Konfigurasi AI dari Laravel berhasil dimuat.");
}

// A wrong type makes the decoder return an error, but the fields that fit are still applied: tone
// keeps "lama" while language_policy becomes "en". For an integer field, 1.5 counts as a wrong
// type and is not rounded.
TEST(AiConfigDecode, TypeMismatchSkipsOnlyThatField) {
  AiPersonality p{"lama", "id", "x"};
  auto st = decodeAiPersonality(R"({"tone":5,"language_policy":"en"})", p);
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(p.Tone, "lama");
  EXPECT_EQ(p.LanguagePolicy, "en");
  AiRule r;
  EXPECT_FALSE(decodeAiRule(R"({"max_word_count":1.5})", r).has_value());
  std::vector<BotTriggerData> t{{"a", "b", "c"}};
  EXPECT_FALSE(decodeBotTriggers(R"({"keyword":"x"})", t).has_value());
  EXPECT_EQ(t.size(), 1u) << "a wrong top-level shape changes nothing";
}

// An update publishes a new snapshot and leaves the one a reader already holds untouched, so a
// reader must call current() again to see the 9.
TEST(AiConfigStoreTest, ReadersSeeWholeSnapshots) {
  AiConfigStore store;
  auto before = store.current();
  store.update([](DynamicAiConfig& c) { c.Whatsapp.TimeoutHandover = 9; });
  EXPECT_EQ(before->Whatsapp.TimeoutHandover, 0) << "an earlier snapshot never changes";
  EXPECT_EQ(store.current()->Whatsapp.TimeoutHandover, 9);
}

}  // namespace
}  // namespace velmora
