// The monitoring page against a fake admin API on loopback: the summary request and each of its
// error texts, the rendered cards and their conditional rows, escaping of every inserted value,
// and the page server's start, stop and any-path behaviour.
#include "dashboard/dashboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/logger.hpp"
#include "fake_clock.hpp"
#include "fake_http_server.hpp"
#include "raw_http.hpp"

namespace velmora::dashboard {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::FakeClock;
using velmora::testing::FakeHttpServer;

// A summary as the admin API writes it: two sessions, mixed ownership states, database up.
const char* const kSummary = R"({"data":{
  "database":{"guest_profiles_db":{"handover_aktif":2,"status":"ok","total_chat":321,"total_tamu":17,"total_vip":3},
              "knowledge_db":{"status":"ok","tables":{"knowledge_bases":42},"total":42}},
  "guests":{"max_visit_count":9,"total":17,"vip":3,"with_name":11},
  "memory":{"active_sessions":2,"context_limit":10,"context_turns":7,"newest_activity":"2026-01-01T07:05:00+07:00",
            "oldest_activity":"2026-01-01T06:40:00+07:00","session_expiry":"30m0s"},
  "ownership":{"bot":4,"human":2,"total":7,"ttl_bot":"24h0m0s","ttl_human":"1h0m0s","ttl_waiting":"3m0s","waiting_human":1},
  "system":{"gc_runs":0,"is_shutting_down":false,"memory_alloc_mb":12.3456,"memory_sys_mb":40.5,"pekerjas":23,
            "startup_time":"2026-01-01T06:00:00+07:00","uptime":"1h5m30.25s","uptime_seconds":3930},
  "whatsapp":{"connected":true,"jid":"6281234567890:12@s.whatsapp.net","logged_in":true}},
  "status":"ok"})";

// ---- Reading the answer --------------------------------------------------------------------

TEST(ParseSummaryResponse, ReadsEveryField) {
  // The result has two layers: the outer one fails when the text cannot be read as a summary, the
  // inner one is empty when the answer is valid but carries no data.
  auto parsed = parseSummaryResponse(kSummary);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // Both layers must be checked before the double dereference below, since reading an empty one is
  // undefined.
  ASSERT_TRUE(parsed->has_value());
  const dashSummaryData& d = **parsed;
  EXPECT_EQ(d.System.Uptime, "1h5m30.25s");
  EXPECT_EQ(d.System.Pekerjas, 23);
  // The parser keeps the full fraction; rounding to 12.35 happens only when the page is rendered.
  EXPECT_DOUBLE_EQ(d.System.MemoryAllocMB, 12.3456);
  EXPECT_EQ(d.Database.GuestProfilesDB.TotalChat, 321);
  EXPECT_EQ(d.Database.KnowledgeDB.Tables.at("knowledge_bases"), 42);
  EXPECT_TRUE(d.WhatsApp.Connected);
  EXPECT_EQ(d.WhatsApp.JID, "6281234567890:12@s.whatsapp.net");
  EXPECT_EQ(d.Memory.OldestActivity, "2026-01-01T06:40:00+07:00");
  EXPECT_EQ(d.Ownership.WaitingHuman, 1);
  EXPECT_EQ(d.Ownership.TTLWaiting, "3m0s");
  EXPECT_EQ(d.Guests.MaxVisitCount, 9);
}

// hasData is compared only when ok is true, and errorPart, a piece of the message, only when ok is
// false.
struct ParseCase {
  const char* name;
  const char* body;
  bool ok;
  bool hasData;
  const char* errorPart;
};

// The order of the rows matters: NullIdentityAndMissingSectionsReadAsZero takes the row at index
// 2, so new rows belong after it. The errors name the full path of the offending field, down to a
// single table entry such as tables.x.
const ParseCase kParseCases[] = {
    {"no data key", R"({"status":"ok"})", true, false, ""},
    {"null data", R"({"status":"ok","data":null})", true, false, ""},
    {"database down and no session", R"({"data":{"database":{"guest_profiles_db":{"status":"tidak tersedia"},
      "knowledge_db":{"status":"tidak tersedia"}},"guests":{"status":"tidak tersedia"},"whatsapp":{"jid":null,
      "connected":false,"logged_in":false},"memory":{"active_sessions":0}}})",
     true, true, ""},
    {"status value ignored", R"({"status":"whatever","data":{},"extra":[1,2]})", true, true, ""},
    {"garbage", "<html>not json</html>", false, false, "parse error"},
    {"empty body", "", false, false, "parse error"},
    {"array", "[1,2]", false, false, "expected a JSON object"},
    {"data not an object", R"({"data":"x"})", false, false, "field \"data\": expected object"},
    {"text where a count belongs", R"({"data":{"guests":{"total":"17"}}})", false, false,
     "field \"data.guests.total\": expected integer, got string"},
    {"fraction where a count belongs", R"({"data":{"ownership":{"bot":1.5}}})", false, false,
     "data.ownership.bot"},
    {"number where a flag belongs", R"({"data":{"whatsapp":{"connected":1}}})", false, false,
     "data.whatsapp.connected"},
    {"bad table count", R"({"data":{"database":{"knowledge_db":{"tables":{"x":"y"}}}}})", false, false,
     "data.database.knowledge_db.tables.x"},
};

TEST(ParseSummaryResponse, Cases) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseSummaryResponse(c.body);
    // The message is read only on failure, because a successful result holds no error to print.
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().message);
    if (c.ok) EXPECT_EQ(parsed->has_value(), c.hasData);
    else EXPECT_THAT(parsed.error().message, HasSubstr(c.errorPart));
  }
}

// The row used here has "jid":null, a guests section with nothing but a status, and a memory
// section without activity times. Null and absent both turn into the empty string or zero, so the
// renderer needs no separate notion of a missing field.
TEST(ParseSummaryResponse, NullIdentityAndMissingSectionsReadAsZero) {
  auto parsed = parseSummaryResponse(kParseCases[2].body);
  ASSERT_TRUE(parsed && parsed->has_value());
  EXPECT_EQ((*parsed)->WhatsApp.JID, "");
  EXPECT_EQ((*parsed)->Database.GuestProfilesDB.Status, "tidak tersedia");
  EXPECT_EQ((*parsed)->Guests.Total, 0);
  EXPECT_EQ((*parsed)->Memory.OldestActivity, "");
}

// ---- The summary request -------------------------------------------------------------------

// A fake admin API whose summary answer the test chooses.
class FakeAdminApi {
 public:
  // Both routes are registered before the server starts. The handlers run on the server's threads
  // and read the answer at request time, so a test can change it between two requests without
  // restarting anything.
  FakeAdminApi() {
    server_.server().Get("/api/v1/summary", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.server().Get("/api/admin/whatsapp/status", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = statusStatus_;
      res.set_content(statusBody_, "application/json");
    });
    // Starting in the constructor body means that the members declared after server_ are already
    // initialised when the first request can arrive.
    server_.start();
  }
  void answerStatus(int status, std::string body) {
    std::lock_guard lock(mu_);
    statusStatus_ = status;
    statusBody_ = std::move(body);
  }
  // Status and body change under one lock, so a request sees either the old pair or the new pair,
  // never a mixture.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string baseUrl() const { return server_.baseUrl(); }
  FakeHttpServer& server() { return server_; }

 private:
  FakeHttpServer server_;
  std::mutex mu_;
  int status_ = 200;            // guarded by mu_
  // A test that sets nothing gets a healthy hotel with the device logged in.
  std::string body_ = kSummary; // guarded by mu_
  // Until answerStatus is called the status route answers 404, which counts as a failed status
  // request.
  int statusStatus_ = 404;      // guarded by mu_
  std::string statusBody_;      // guarded by mu_
};

// A missing header reads as an empty string, so a comparison with the expected key fails in the
// normal way instead of dereferencing end().
std::string headerOf(const httplib::Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// A loopback port on which nothing listens any more.
int closedPort() {
  // Lets the system hand out a real port and then gives it back, so that a connection attempt is
  // refused at once instead of waiting for a timeout.
  FakeHttpServer s;
  int port = s.start();
  s.stop();
  return port;
}

TEST(FetchFromAdminAPI, SendsTheKeyAndReadsTheSummary) {
  FakeAdminApi api;
  // The key is passed per call, and the options argument is left at its default here;
  // OversizedAnswerIsRefused passes its own.
  auto got = fetchFromAdminAPI(api.baseUrl(), "kunci-rahasia");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Guests.Total, 17);
  // A base address written with a trailing slash asks the same path.
  ASSERT_TRUE(fetchFromAdminAPI(api.baseUrl() + "/", "kunci-rahasia"));
  // Index 0 is the plain base address and index 1 the one with the trailing slash. Joining the
  // second one carelessly would ask for //api/v1/summary.
  auto reqs = api.server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/api/v1/summary");
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/summary");
  EXPECT_EQ(headerOf(reqs[0].headers, "X-API-Key"), "kunci-rahasia");
}

TEST(FetchFromAdminAPI, ErrorTexts) {
  FakeAdminApi api;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;  // exact text, or its beginning when `prefix`
    bool prefix;
  };
  // The HTTP status is judged before the body: the 500 row carries a perfectly good summary and is
  // still an error. Only 401 gets a hint about the key. The garbage row compares just the
  // beginning, since the rest of that message comes from the JSON parser.
  const Case cases[] = {
      {"wrong key", 401, R"({"error":"unauthorized"})", "autentikasi gagal (HTTP 401) — periksa ADMIN_API_KEY di .env",
       false},
      {"not found", 404, "404 page not found", "Admin API mengembalikan HTTP 404", false},
      {"server error with a valid body", 500, kSummary, "Admin API mengembalikan HTTP 500", false},
      {"redirect is not followed", 302, "", "Admin API mengembalikan HTTP 302", false},
      {"garbage body", 200, "{\"data\": {", "gagal parse JSON response: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake server serves all rows; the answer is swapped before each request.
    api.answer(c.status, c.body);
    auto got = fetchFromAdminAPI(api.baseUrl(), "k");
    // The error is read right below, so a fetch that unexpectedly succeeds has to end the test
    // here.
    ASSERT_FALSE(got);
    if (c.prefix) EXPECT_THAT(got.error().message, ::testing::StartsWith(c.expected));
    else EXPECT_EQ(got.error().message, c.expected);
  }
}

TEST(FetchFromAdminAPI, ClosedPortNamesTheUrl) {
  // The base address is kept in a variable because the expected message repeats it with the
  // summary path appended. What follows the colon is the transport's own wording and is left open.
  std::string base = "http://127.0.0.1:" + std::to_string(closedPort());
  auto got = fetchFromAdminAPI(base, "k");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message,
              ::testing::StartsWith("Admin API tidak dapat diakses (" + base + "/api/v1/summary): "));
  ASSERT_NE(got.error().cause, nullptr);  // the transport error stays inspectable
}

TEST(FetchFromAdminAPI, MalformedBaseUrlCannotBeBuilt) {
  // In order: no address, no scheme, a scheme other than HTTP, and an IPv6 bracket that is never
  // closed. These fail while the request is being built, with a different text from the one for an
  // unreachable server, so an operator can tell a typing mistake in the setting from an admin API
  // that is down.
  for (const char* base : {"", "127.0.0.1:8090", "ftp://127.0.0.1:8090", "http://[::1"}) {
    SCOPED_TRACE(base);
    auto got = fetchFromAdminAPI(base, "k");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, ::testing::StartsWith("gagal membuat request ke Admin API: "));
  }
}

TEST(FetchFromAdminAPI, OversizedAnswerIsRefused) {
  FakeAdminApi api;
  DashboardOptions small;
  // The known summary is far longer than 64 bytes and comes with status 200, so the size limit is
  // the one thing that can refuse it. The error is the one for reading the body, not for parsing
  // it, so the cut text never reaches the JSON parser as if it were complete.
  small.maxSummaryBytes = 64;
  auto got = fetchFromAdminAPI(api.baseUrl(), "k", small);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, ::testing::StartsWith("gagal membaca response body: "));
}

// ---- Rendering -----------------------------------------------------------------------------

std::string renderPage(const dashboardPageData& page) {
  // The built-in template is parsed anew for each page, so no state carries over from one
  // rendering to the next.
  auto tmpl = DashboardTemplate::parse(rawDashboardTemplate);
  EXPECT_TRUE(tmpl) << tmpl.error().message;
  auto html = (*tmpl)->render(page);
  // The fatal ASSERT checks need a function returning void, so this one records the failure with
  // EXPECT and hands back an empty string.
  EXPECT_TRUE(html) << html.error().message;
  return html ? *html : std::string();
}

// Returns a fresh value that a test may alter freely. It relies on kSummary being readable, which
// ReadsEveryField checks.
dashSummaryData knownSummary() { return **parseSummaryResponse(kSummary); }

// Positions of texts in the page, to check their order.
void expectInOrder(const std::string& html, const std::vector<std::string>& texts) {
  // The search resumes after the end of the previous hit, so a text listed twice must appear
  // twice: the second "Status" and "OK" can only be satisfied by the second database section. It
  // proves order, not adjacency; other markup may stand between two texts.
  size_t at = 0;
  for (const auto& t : texts) {
    size_t found = html.find(t, at);
    // A miss leaves this helper at once, since the later positions would mean nothing. The calling
    // test itself carries on.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t;
    at = found + t.size();
  }
}

TEST(DashboardPage, SixCardsInOrderWithTheirValues) {
  // The numbers are formatted on the way out: 12.3456 becomes "12.35 MB" and 40.5 becomes "40.50
  // MB". Short values such as "7" are listed straight after their label, or together with their
  // markup, so that the search lands near the right row.
  std::string html = renderPage({.FetchedAt = "2026-01-01 07:00:00 WIB", .FetchError = "", .Data = knownSummary(), .Link = std::nullopt});
  expectInOrder(html, {"<html lang=\"id\">", "<title>Velmora Hotel Bot — Monitoring</title>", "🏨 Velmora Hotel Bot",
                       "Monitoring Dashboard&nbsp;·&nbsp;Diperbarui: ", "2026-01-01 07:00:00 WIB",
                       // System
                       "⚙️ &nbsp;System", "Uptime", "1h5m30.25s", "Startup", "2026-01-01T06:00:00+07:00", "Pekerjas",
                       "23", "Memory Alloc", "12.35 MB", "Memory Sys", "40.50 MB", "GC Runs", "0", "Shutting Down",
                       "class=\"good\">Tidak",
                       // WhatsApp
                       "💬 &nbsp;WhatsApp", "Koneksi", "dot good", "Terhubung", "Login", "✓ Aktif", "JID",
                       "6281234567890:12@s.whatsapp.net",
                       // Ownership
                       "🔀 &nbsp;Ownership", "Total Sesi", "<b>7</b>", "BOT", "badge bot\">4<", "HUMAN",
                       "badge human\">2<", "WAITING_HUMAN", "badge waiting\">1<", "TTL BOT", "24h0m0s", "TTL HUMAN",
                       "1h0m0s", "TTL WAITING", "3m0s",
                       // Memory
                       "🧠 &nbsp;Memory", "Sesi Aktif", "<b>2</b>", "Context Turns", "7", "Context Limit",
                       "10 turn / sesi", "Session Expiry", "30m0s", "Tertua", "2026-01-01T06:40:00+07:00", "Terbaru",
                       "2026-01-01T07:05:00+07:00",
                       // Tamu
                       "👤 &nbsp;Tamu", "Total Terdaftar", "<b>17</b>", "Dengan Nama", "11", "Status VIP", "3",
                       "Kunjungan Terbanyak", "9×",
                       // Database
                       "🗄️ &nbsp;Database", "guest_profiles.db", "Status", "dot good", "OK", "Total Tamu", "17",
                       "Handover Aktif", "2", "Total Chat Rows", "321", "hotel_knowledge.db", "Status", "OK",
                       "Total Entries", "<b>42</b>", "knowledge_bases", "42",
                       // Footer
                       "Auto refresh setiap 5 detik&nbsp;·&nbsp;Admin API: 2026-01-01 07:00:00 WIB",
                       "Refresh dalam: <span id=\"countdown\">5</span>d", "location.reload()"});
  EXPECT_THAT(html, Not(HasSubstr("Gagal menghubungi Admin API")));
}

TEST(DashboardPage, ConditionalRows) {
  // Starts from the full summary and empties single parts, so a row that disappears does so
  // because of the field changed here.
  dashSummaryData quiet = knownSummary();
  quiet.Memory.OldestActivity.clear();
  quiet.Memory.NewestActivity.clear();
  quiet.System.IsShuttingDown = true;
  quiet.WhatsApp = {};  // no client: disconnected, not logged in, no identity
  // The counts are reset together with the status, as in a summary where the database could not be
  // read.
  quiet.Database.GuestProfilesDB = dashGuestProfilesDB{};
  quiet.Database.GuestProfilesDB.Status = "tidak tersedia";
  quiet.Database.KnowledgeDB = dashKnowledgeDB{};
  quiet.Database.KnowledgeDB.Status = "tidak tersedia";
  std::string html = renderPage({.FetchedAt = "t", .FetchError = "", .Data = quiet, .Link = std::nullopt});
  // With an empty time the whole row goes, label included, instead of showing a label with nothing
  // beside it. The identity is treated differently: its row stays and shows a dash.
  EXPECT_THAT(html, AllOf(Not(HasSubstr("Tertua")), Not(HasSubstr("Terbaru"))));
  EXPECT_THAT(html, HasSubstr("class=\"warn\">⚠ Ya"));
  EXPECT_THAT(html, AllOf(HasSubstr("dot bad\"></span><span class=\"bad\">Terputus"), HasSubstr("✗ Belum login"),
                          HasSubstr("<td>JID</td><td>—</td>")));
  // Both database sections show the status in red and no counts.
  size_t red = 0;
  // Moving one character past the start of a hit is enough to avoid finding the same one again.
  // The loop ends when find returns npos.
  for (size_t at = 0; (at = html.find("<span class=\"bad\">tidak tersedia</span>", at)) != std::string::npos; ++at) ++red;
  EXPECT_EQ(red, 2u);
  EXPECT_THAT(html, AllOf(Not(HasSubstr("Total Tamu")), Not(HasSubstr("Handover Aktif")),
                          Not(HasSubstr("Total Chat Rows")), Not(HasSubstr("Total Entries")),
                          Not(HasSubstr("knowledge_bases"))));
}

// The device's alert: a red box while it is open, a line saying when it cleared afterwards.
TEST(DashboardPage, TheDevicesAlertWhileOpenAndOnceCleared) {
  // The same summary goes through four states: no alert, open as disconnected, open as logged out,
  // and cleared. Each step changes only the fields named, so the others keep their earlier values.
  dashSummaryData d = knownSummary();
  EXPECT_THAT(renderPage({.FetchedAt = "t", .FetchError = "", .Data = d, .Link = std::nullopt}),
              AllOf(Not(HasSubstr("id=\"alert-box\"")), Not(HasSubstr("id=\"alert-cleared\""))));
  d.WhatsApp.AlertKind = "disconnected";
  d.WhatsApp.AlertSince = "2026-01-01T07:00:00+07:00";
  std::string html = renderPage({.FetchedAt = "t", .FetchError = "", .Data = d, .Link = std::nullopt});
  // The box has to stand above the first card, hence the System heading as the last text in the
  // list.
  expectInOrder(html, {"id=\"alert-box\"", "WhatsApp terputus", "Sejak 2026-01-01T07:00:00+07:00", "⚙️ &nbsp;System"});
  d.WhatsApp.AlertKind = "logged_out";
  EXPECT_THAT(renderPage({.FetchedAt = "t", .FetchError = "", .Data = d, .Link = std::nullopt}),
              HasSubstr("Perangkat WhatsApp keluar dari akun hotel"));
  // Kind and start time stay set, so the cleared flag alone switches from the red box to the
  // cleared line.
  d.WhatsApp.AlertCleared = true;
  d.WhatsApp.AlertClearedAt = "2026-01-01T07:12:00+07:00";
  html = renderPage({.FetchedAt = "t", .FetchError = "", .Data = d, .Link = std::nullopt});
  EXPECT_THAT(html, AllOf(Not(HasSubstr("id=\"alert-box\"")), HasSubstr("id=\"alert-cleared\""),
                          HasSubstr("terhubung kembali 2026-01-01T07:12:00+07:00")));
  // Read from the summary's WhatsApp section.
  std::string withAlert = kSummary;
  // The identity key occurs once in kSummary, inside the whatsapp section, so inserting in front
  // of it places the alert in that section. The inserted text ends with a comma to keep the JSON
  // valid.
  const std::string at = "\"jid\":";
  withAlert.insert(withAlert.find(at),
                   R"("alert":{"kind":"disconnected","since":"s1","raised_at":"r1","cleared":true,"cleared_at":"c1"},)");
  // Both layers are tested in one condition; the message is empty if the answer could be read but
  // held no data.
  auto parsed = parseSummaryResponse(withAlert);
  ASSERT_TRUE(parsed && *parsed) << (parsed ? "" : parsed.error().message);
  EXPECT_EQ((*parsed)->WhatsApp.AlertKind, "disconnected");
  EXPECT_TRUE((*parsed)->WhatsApp.AlertCleared);
  EXPECT_EQ((*parsed)->WhatsApp.AlertClearedAt, "c1");
}

TEST(DashboardPage, ErrorBoxWithThreeHintsInsteadOfCards) {
  std::string html = renderPage({.FetchedAt = "t", .FetchError = "autentikasi gagal (HTTP 401) — periksa ADMIN_API_KEY di .env",
                                 .Data = std::nullopt, .Link = std::nullopt});
  expectInOrder(html, {"⚠️ Gagal menghubungi Admin API", "autentikasi gagal (HTTP 401) — periksa ADMIN_API_KEY di .env",
                       "Pastikan:", "<li>ADMIN_API_ENABLED=true di .env</li>", "<li>ADMIN_API_KEY sudah di-set</li>",
                       "<li>ADMIN_API_BASE_URL mengarah ke alamat Admin API yang benar</li>", "Auto refresh"});
  // "System" is the heading of the first card, so its absence shows that the cards were left out
  // and not drawn with zeros.
  EXPECT_THAT(html, Not(HasSubstr("System")));
}

TEST(DashboardPage, NeitherErrorNorDataShowsHeadingAndFooterOnly) {
  // This state is distinct from a failure: an answer without data, or with null data, is read
  // successfully and leaves the data empty with no error to show.
  std::string html = renderPage({.FetchedAt = "t", .FetchError = "", .Data = std::nullopt, .Link = std::nullopt});
  EXPECT_THAT(html, AllOf(HasSubstr("Velmora Hotel Bot"), HasSubstr("Auto refresh setiap 5 detik"),
                          Not(HasSubstr("Gagal menghubungi")), Not(HasSubstr("class=\"card\""))));
}

TEST(DashboardPage, EveryInsertedValueIsEscaped) {
  // Contains the five characters that matter in HTML text and attributes: less-than, greater-than,
  // ampersand and both quotes.
  const std::string evil = "<script>alert('x')</script>&\"";
  const std::string escaped = "&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&amp;&quot;";
  dashSummaryData d = knownSummary();
  d.System.Uptime = d.System.StartupTime = evil;
  d.WhatsApp.JID = evil;
  d.Ownership.TTLBot = d.Ownership.TTLHuman = d.Ownership.TTLWaiting = evil;
  d.Memory.SessionExpiry = d.Memory.OldestActivity = d.Memory.NewestActivity = evil;
  d.Database.GuestProfilesDB.Status = evil;
  // A table's name is a key in the JSON, so it is outside text just like the values and needs the
  // same escaping.
  d.Database.KnowledgeDB.Tables = {{evil, 1}};
  // Two pages are needed because the cards and the error box exclude each other. The fetch time
  // appears on both.
  for (const auto& page : {dashboardPageData{.FetchedAt = evil, .FetchError = "", .Data = d, .Link = std::nullopt},
                           dashboardPageData{.FetchedAt = evil, .FetchError = evil, .Data = std::nullopt, .Link = std::nullopt}}) {
    std::string html = renderPage(page);
    EXPECT_THAT(html, Not(HasSubstr(evil)));
    EXPECT_THAT(html, HasSubstr(escaped));
    // The page has a script of its own, so a bare script tag proves nothing. Looking for the tag
    // together with "alert" also catches a value whose beginning slipped through while its end was
    // escaped.
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  }
}

TEST(DashboardPage, LoadsNothingFromElsewhere) {
  std::string html = renderPage({.FetchedAt = "t", .FetchError = "", .Data = knownSummary(), .Link = std::nullopt});
  // These are the ways HTML and CSS pull in or point to something outside the page. The known
  // summary contains none of them, so a hit comes from the template. The ban is on plain text, so
  // even a namespace address written out in a script or an SVG element would fail.
  for (const char* needle : {"src=", "href=", "url(", "@import", "http://", "https://", "//cdn", "<link", "<img", "<iframe"})
    EXPECT_EQ(html.find(needle), std::string::npos) << needle;
}

TEST(ParseStatusResponse, Cases) {
  struct Case {
    const char* body;
    bool ok;
    const char* status;
    const char* qr;
    const char* pairingCode;
  };
  // A code that is null or absent reads as an empty string, meaning none on offer. A code of the
  // wrong type, such as the number 7, fails the whole answer instead of being dropped silently.
  const Case cases[] = {
      {R"({"success":true,"data":{"status":"WAITING_QR","qr_code":"2@a,b","pairing_code":"ABCD-2345"}})", true,
       "WAITING_QR", "2@a,b", "ABCD-2345"},
      {R"({"data":{"status":"CONNECTED","qr_code":"","pairing_code":null}})", true, "CONNECTED", "", ""},
      {R"({"data":{"status":"STARTING"}})", true, "STARTING", "", ""},
      {R"({"data":{"status":"WAITING_QR","qr_code":7}})", false, "", "", ""},
      {R"({"data":"WAITING_QR"})", false, "", "", ""},
      {"[]", false, "", "", ""},
      {"<html>", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto link = parseStatusResponse(c.body);
    ASSERT_EQ(static_cast<bool>(link), c.ok);
    // A failed parse has no link to read, so the field checks apply only to the good rows.
    if (!c.ok) continue;
    EXPECT_EQ(link->Status, c.status);
    EXPECT_EQ(link->QRCode, c.qr);
    EXPECT_EQ(link->PairingCode, c.pairingCode);
  }
}

// The linking card appears only while the device waits for a scan, with what the status
// endpoint offers; the code texts go in escaped, as text for the page's own QR drawing.
TEST(DashboardPage, LinkingCardOnlyWhileWaitingForAScan) {
  struct Case {
    const char* name;
    std::optional<dashWhatsAppLink> link;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The status decides, not the presence of codes: DISCONNECTED with both codes still filled in
  // draws nothing. Under WAITING_QR the card is shown even with no code, but then without the
  // hidden text and the SVG that the drawing uses. In the escaping row 2@r<f>,k&y= becomes
  // 2@r&lt;f&gt;,k&amp;y=, and the browser turns it back into the original when the script reads
  // the element's text.
  const std::vector<Case> cases = {
      {"no status", std::nullopt, {}, {"id=\"card-link\"", "id=\"qr-text\""}},
      {"stale code after pairing", dashWhatsAppLink{"DISCONNECTED", "2@old", "ABCD-2345"}, {},
       {"id=\"card-link\"", "2@old", "ABCD-2345"}},
      {"QR and pairing code", dashWhatsAppLink{"WAITING_QR", "2@r<f>,k&y=", "ABCD-2345"},
       {"id=\"card-link\"", "<code id=\"qr-text\" hidden>2@r&lt;f&gt;,k&amp;y=</code>", "<svg id=\"qr-svg\"",
        "<b id=\"pairing-code\">ABCD-2345</b>", "Perangkat tertaut"},
       {"2@r<f>"}},
      {"QR only", dashWhatsAppLink{"WAITING_QR", "2@ref", ""}, {"id=\"qr-text\"", "Tautkan perangkat"},
       {"id=\"pairing-code\""}},
      {"no code delivered yet", dashWhatsAppLink{"WAITING_QR", "", ""}, {"id=\"card-link\""},
       {"id=\"qr-text\"", "<svg id=\"qr-svg\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dashSummaryData d = knownSummary();
    // Matches the situation in which the page server asks for the link status at all.
    d.WhatsApp.LoggedIn = false;
    std::string html = renderPage({.FetchedAt = "t", .FetchError = "", .Data = d, .Link = c.link});
    for (const auto& p : c.present) EXPECT_THAT(html, HasSubstr(p));
    for (const auto& a : c.absent) EXPECT_THAT(html, Not(HasSubstr(a)));
  }
}

TEST(DashboardTemplate, BrokenTemplateIsAnError) {
  // The section is opened and never closed. The wording of the error belongs to the template
  // parser, so it is only required not to be empty.
  auto tmpl = DashboardTemplate::parse("<p>{{#open}}never closed</p>");
  ASSERT_FALSE(tmpl);
  EXPECT_FALSE(tmpl.error().message.empty());
}

TEST(FetchedAt, LocalTimeWithFixedZoneText) {
  TimePoint t = TimePoint(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z
  std::string text = formatFetchedAt(t);
  // Pins the shape and the WIB ending but not the digits, so the result does not depend on the
  // time zone of the machine running the test.
  EXPECT_THAT(text, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} WIB"));
}

// ---- The page server -----------------------------------------------------------------------

class DashboardServerTest : public ::testing::Test {
 protected:
  // The logger is built on the sink and the clock, so both must stay declared before log_. Port
  // "0" lets the system choose a free port, which a test then learns from server.port(). Tests
  // that need other settings change config_ before they construct their server.
  DashboardServerTest() : log_(sink_, clock_) {
    config_.DashboardEnabled = true;
    config_.DashboardHost = "127.0.0.1";
    config_.DashboardPort = "0";
    config_.AdminAPIBaseURL = api_.baseUrl();
    config_.AdminAPIKey = "kunci-rahasia";
  }

  // Any method other than POST and DELETE is sent as GET. The client is new for each call, so no
  // connection is kept from one page view to the next. The long read timeout leaves room for a
  // page that waits on a slow admin API.
  httplib::Result request(DashboardServer& server, const std::string& method, const std::string& path) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(std::chrono::seconds(30));
    if (method == "POST") return client.Post(path, "a=1", "application/x-www-form-urlencoded");
    if (method == "DELETE") return client.Delete(path);
    return client.Get(path);
  }

  FakeAdminApi api_;
  Config config_;
  FakeClock clock_;
  CaptureSink sink_;
  Logger log_;
};

TEST_F(DashboardServerTest, DisabledPrintsTheSkipLineAndListensNowhere) {
  config_.DashboardEnabled = false;
  DashboardServer server(config_, log_, clock_);
  server.start();
  EXPECT_THAT(sink_.lines(), ::testing::ElementsAre("[DASHBOARD] Dilewati (DASHBOARD_ENABLED=false)."));
  // Port 0 is how the server says that it is not listening; the broken-template and port-taken
  // tests rely on the same value.
  EXPECT_EQ(server.port(), 0);
  // Stopping a server that never listened must be harmless, so a shutdown sequence can call stop()
  // without knowing whether the page was enabled.
  server.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(sink_.lines().size(), 1u);  // nothing to stop, nothing printed
}

TEST_F(DashboardServerTest, BrokenTemplateLeavesThePageOff) {
  // The last argument replaces the built-in template with one whose section is never closed.
  // start() reports this in the log and returns, so a bad template costs the page but not the
  // process.
  DashboardServer server(config_, log_, clock_, {}, "{{#a}}");
  server.start();
  ASSERT_EQ(sink_.lines().size(), 1u);
  EXPECT_THAT(sink_.lines()[0], ::testing::MatchesRegex(
                                R"(\[DASHBOARD\]\[WARN\] Gagal parse template: .+ — dashboard tidak dijalankan\.)"));
  EXPECT_EQ(server.port(), 0);
}

TEST_F(DashboardServerTest, EveryPathAndMethodGetsThePage) {
  DashboardServer server(config_, log_, clock_);
  server.start();
  ASSERT_GT(server.port(), 0);
  // The log line repeats the configured port, here 0, and not the one the system chose.
  EXPECT_TRUE(sink_.contains("[DASHBOARD] Mendengarkan di http://127.0.0.1:0/"));
  // Writing out the first pair fixes the element type, which lets the remaining entries be plain
  // braces.
  for (auto [method, path] : {std::pair{"GET", "/"}, {"GET", "/foo"}, {"POST", "/x/y?z=1"}, {"DELETE", "/"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto res = request(server, method, path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(res->body, AllOf(HasSubstr("Diperbarui: <span id=\"fetched-at\">"), HasSubstr(" WIB</span>"), HasSubstr("1h5m30.25s"),
                                 HasSubstr("Kunjungan Terbanyak")));
  }
  // One summary request per page view, each with the key.
  auto reqs = api_.server().requests();
  // Four page views make exactly four requests: the known summary is logged in, so no status
  // request is added to the count. Nothing is cached between views either.
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(headerOf(r.headers, "X-API-Key"), "kunci-rahasia");
  server.stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(sink_.lines().back(), "[DASHBOARD]       Dashboard berhenti dengan aman.");
}

// The status endpoint is asked (with the admin key header) only while the summary says the
// device is not logged in; a failing status request leaves the page without the card.
TEST_F(DashboardServerTest, StatusIsAskedOnlyWhileTheDeviceIsNotLoggedIn) {
  DashboardServer server(config_, log_, clock_);
  server.start();
  ASSERT_GT(server.port(), 0);
  // Collects the key sent with each status request, so the length of the list is also the number
  // of such requests. This endpoint takes the key under a different header name from the summary's
  // X-API-Key.
  auto statusRequests = [this] {
    std::vector<std::string> keys;
    for (const auto& r : api_.server().requests())
      if (r.path == "/api/admin/whatsapp/status") keys.push_back(headerOf(r.headers, "X-Admin-API-Key"));
    return keys;
  };

  auto res = request(server, "GET", "/");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, Not(HasSubstr("id=\"card-link\"")));
  EXPECT_TRUE(statusRequests().empty());  // the known summary is logged in

  std::string unlinked = kSummary;
  // The 16 characters replaced are exactly "logged_in":true with its quotes, so the JSON around it
  // stays intact.
  unlinked.replace(unlinked.find("\"logged_in\":true"), 16, "\"logged_in\":false");
  api_.answer(200, unlinked);
  api_.answerStatus(200, R"({"success":true,"data":{"status":"WAITING_QR","qr_code":"2@ref","pairing_code":"ABCD-2345"}})");
  res = request(server, "GET", "/");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, AllOf(HasSubstr("id=\"card-link\""), HasSubstr(">2@ref</code>"), HasSubstr(">ABCD-2345</b>")));
  // One entry covers two claims: the endpoint was asked once for this view, and it was given the
  // key.
  EXPECT_EQ(statusRequests(), std::vector<std::string>{"kunci-rahasia"});

  // The summary still says not logged in, so the endpoint is asked again, this time without
  // success. The guest card must survive, because the link status is an extra and its failure must
  // not turn into the error box.
  api_.answerStatus(401, R"({"success":false})");
  res = request(server, "GET", "/");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, AllOf(Not(HasSubstr("id=\"card-link\"")), HasSubstr("Kunjungan Terbanyak")));
  server.stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

TEST_F(DashboardServerTest, FailedSummaryStillAnswers200WithTheErrorBox) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::string shown;
  };
  // The browser gets 200 in each of these cases, since the page itself was served; the upstream
  // failure shows only in its text. The garbage row gives just the fixed beginning of the message.
  const Case cases[] = {
      {"wrong key", 401, R"({"error":"unauthorized"})", "autentikasi gagal (HTTP 401) — periksa ADMIN_API_KEY di .env"},
      {"garbage", 200, "xyz", "gagal parse JSON response: "},
      {"server error", 503, "", "Admin API mengembalikan HTTP 503"},
  };
  DashboardServer server(config_, log_, clock_);
  server.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps running across the rows. It fetches the summary anew for each view, so the
    // new answer takes effect on the next request.
    api_.answer(c.status, c.body);
    auto res = request(server, "GET", "/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body, AllOf(HasSubstr("Gagal menghubungi Admin API"), HasSubstr(c.shown),
                                 Not(HasSubstr("class=\"card\""))));
  }
}

TEST_F(DashboardServerTest, AdminApiNotRunningShowsTheUrl) {
  // Must be set before the server is constructed. The expected text below is built from the same
  // setting, because the port differs from run to run.
  config_.AdminAPIBaseURL = "http://127.0.0.1:" + std::to_string(closedPort());
  DashboardServer server(config_, log_, clock_);
  server.start();
  auto res = request(server, "GET", "/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("Admin API tidak dapat diakses (" + config_.AdminAPIBaseURL + "/api/v1/summary): "));
}

TEST_F(DashboardServerTest, PortTakenIsLoggedAndTheProcessCarriesOn) {
  // The fake API keeps listening for the whole test, so the bind cannot succeed. start() has to
  // report that in the log and return normally.
  config_.DashboardPort = std::to_string(api_.server().port());  // already bound by the fake API
  DashboardServer server(config_, log_, clock_);
  server.start();
  EXPECT_THAT(sink_.text(), HasSubstr("[DASHBOARD][WARN] Dashboard berhenti tidak normal: listen tcp 127.0.0.1:"));
  EXPECT_EQ(server.port(), 0);
}

TEST_F(DashboardServerTest, StopPastTheDeadlineReportsIt) {
  // The admin API holds the summary until released, keeping one page view in progress.
  std::mutex mu;
  // The mutex, the condition variable and the flags are declared before slowApi because its
  // handler refers to them. Locals are destroyed in reverse order, so they outlive the server that
  // uses them.
  std::condition_variable cv;
  bool arrived = false, release = false;
  FakeHttpServer slowApi;
  slowApi.server().Get("/api/v1/summary", [&](const httplib::Request&, httplib::Response& res) {
    // Waiting on the condition variable gives the mutex up, so the test thread can take it to see
    // arrived and later to set release.
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.set_content(kSummary, "application/json");
  });
  slowApi.start();
  config_.AdminAPIBaseURL = slowApi.baseUrl();
  DashboardServer server(config_, log_, clock_);
  server.start();
  // The request blocks until the page is finished, so it needs its own thread. Its result is
  // ignored, since a stop past the deadline may end it either way.
  std::thread viewer([&] { (void)request(server, "GET", "/"); });
  {
    std::unique_lock lock(mu);
    // Makes sure that the page view has reached the admin API before stop() is called. Without
    // this wait, stop() could find the server idle and finish cleanly, and the warning would not
    // appear.
    cv.wait(lock, [&] { return arrived; });
  }
  server.stop(std::chrono::steady_clock::now());  // the deadline has already passed
  EXPECT_EQ(sink_.lines().back(), "[DASHBOARD][WARN] Gagal shutdown dengan rapi: context deadline exceeded");
  {
    std::lock_guard lock(mu);
    // Has to come before the join: the viewer waits for the page, the page waits for the summary,
    // and the summary waits for this flag.
    release = true;
  }
  cv.notify_all();
  viewer.join();
}

// The page server's guard (core/http_server.hpp): every hostile request is refused with its
// status before a page view starts, so the admin API is never asked.
TEST_F(DashboardServerTest, HostileRequestsNeverStartAPageView) {
  // Kept in a variable so that the hostile requests are built from the same body limit that the
  // server enforces.
  DashboardOptions options;
  DashboardServer server(config_, log_, clock_, options);
  server.start();
  ASSERT_GT(server.port(), 0);
  for (auto [method, path] : {std::pair{"GET", "/"}, {"POST", "/x/y"}}) {
    for (const auto& h : velmora::testing::hostileRequests(method, path, "", options.maxRequestBodyBytes)) {
      SCOPED_TRACE(std::string(method) + " " + path + ": " + h.name);
      // Each request gets a connection of its own, because a refusal may close it, and leftover
      // bytes must not be read as the start of the next request.
      velmora::testing::RawConnection c(server.port());
      (void)c.send(h.bytes);  // the server may stop reading once it has refused
      auto answer = c.answer();
      EXPECT_EQ(velmora::testing::statusOf(answer), h.status) << answer.value_or("(no answer)").substr(0, 200);
      // Checked after each request, so a failure names the one that got through. The count must
      // stay at zero for the whole loop.
      EXPECT_EQ(api_.server().requests().size(), 0u);
    }
  }
  // An ordinary request afterwards is still served and raises the count from 0 to 1, which shows
  // that the zeros above came from the refusals and not from a server that had stopped working.
  auto page = request(server, "POST", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(api_.server().requests().size(), 1u);
  server.stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

// A page of another site cannot read the summary through a name rebound to the page's address:
// only address literals, localhost, DASHBOARD_HOST and DASHBOARD_ALLOWED_HOSTS are served.
TEST_F(DashboardServerTest, ServesOnlyItsOwnHostNames) {
  config_.DashboardAllowedHosts = {"monitor.hotel.test"};
  DashboardServer server(config_, log_, clock_, DashboardOptions{});
  server.start();
  ASSERT_GT(server.port(), 0);
  // The port in the Host header is ignored, even when it is not the one the server listens on, and
  // so is letter case. The last row begins with the allowed name but belongs to another domain, so
  // the whole name has to match and not just its beginning.
  struct Case {
    const char* host;
    int status;
  } cases[] = {
      {"127.0.0.1", 200}, {"localhost:8080", 200}, {"monitor.hotel.test:443", 200}, {"Monitor.Hotel.Test", 200},
      {"evil.example", 403}, {"evil.example:8080", 403}, {"monitor.hotel.test.evil.example", 403},
  };
  size_t views = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    velmora::testing::RawConnection conn(server.port());
    // Written by hand on a raw connection, so that the Host header can name something other than
    // the address actually connected to.
    ASSERT_TRUE(conn.send(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", c.host)));
    EXPECT_EQ(velmora::testing::statusOf(conn.answer()), c.status);
    // Counts the views that should have reached the admin API. It rises with each of the four
    // accepted names and then stays at 4 through the three refused ones.
    if (c.status == 200) ++views;
    // A refused request never asks the admin API for the summary.
    EXPECT_EQ(api_.server().requests().size(), views);
  }
  server.stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

// One more trickling client than the page server has threads: the page is still served at once.
TEST_F(DashboardServerTest, TricklingClientsDoNotTakeThePage) {
  DashboardOptions options;
  DashboardServer server(config_, log_, clock_, options);
  server.start();
  ASSERT_GT(server.port(), 0);
  // With one slow client more than there are threads, a server that gave each connection a thread
  // until its request was complete would have none left. The six seconds outlast the one second
  // allowed for the answer below.
  velmora::testing::SlowClients slow(server.port(), options.serverThreads + 1, std::chrono::seconds(6));
  ASSERT_TRUE(slow.started());
  // Gives the server a moment to take up the slow connections, so that the normal request really
  // arrives behind them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto asked = std::chrono::steady_clock::now();
  velmora::testing::RawConnection c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = c.answer(std::chrono::seconds(1));
  EXPECT_EQ(velmora::testing::statusOf(answer), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  // Rules out the easy way to pass: the page must be served while the slow clients stay connected,
  // not because they were dropped to make room.
  EXPECT_EQ(slow.cutOff(), 0u) << "the slow clients are held";
  server.stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

}  // namespace
}  // namespace velmora::dashboard
