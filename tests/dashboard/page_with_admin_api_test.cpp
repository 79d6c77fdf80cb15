// The monitoring page in front of the real admin API (its monitoring route, key guard and
// statistics over the test database): what the API writes is what the page reads and shows,
// and a key the API refuses turns into the 401 box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "admin/admin_api.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "dashboard/dashboard.hpp"
#include "fake_clock.hpp"
#include "test_database.hpp"

namespace velmora::dashboard {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::FakeClock;
using velmora::testing::TestDatabase;

// One seeded database serves the whole suite, while the clock, log and API settings are made anew
// for each test. A test starts an AdminApi from them, passes it to pageFor for the HTML and stops
// it at the end.
class PageWithAdminApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // db_ may still be null after this; SetUp then skips the test, as two of the bodies
    // dereference it.
    VELMORA_REQUIRE_TEST_DB(db_, "dashboard_page_admin");
    // The figures checked later come from these rows: three leads, two with a non-empty name, one
    // VIP, and 5 as the highest visit_count.
    db_->execScript(
        "INSERT INTO crm_leads (phone_number, name, visit_count, is_vip) VALUES "
        "('62811', 'Budi', 5, 1), ('62812', 'Sari', 2, 0), ('62813', '', 1, 0);");
  }
  static void TearDownTestSuite() { db_.reset(); }

  PageWithAdminApiTest() : log_(sink_, clock_), lifecycle_(clock_) {
    apiConfig_.AdminAPIEnabled = true;
    apiConfig_.AdminAPIHost = "127.0.0.1";
    apiConfig_.AdminAPIPort = "0";
    apiConfig_.AdminAPIKey = "kunci-benar";
    apiConfig_.SesiChatExpiry = std::chrono::minutes(30);
    apiConfig_.OwnerTTLBot = std::chrono::hours(24);
    apiConfig_.OwnerTTLHuman = std::chrono::hours(1);
    apiConfig_.OwnerTTLWaitingHuman = std::chrono::minutes(3);
    // Nothing moves the fake clock, so the uptime stays at 90 s and is shown as 1m30s.
    lifecycle_.setStartupTime(clock_.now() - std::chrono::seconds(90));
  }

  void SetUp() override {
    if (!db_) GTEST_SKIP();
  }

  admin::AdminHooks hooks() {
    admin::AdminHooks h;
    h.whatsappState = [] { return admin::WhatsAppState{true, true, true, std::string("6281234:7@s.whatsapp.net"), {}}; };
    h.ownershipCounts = [] { return admin::OwnershipCounts{4, 2, 1, 1}; };
    h.chatMemoryStats = [this] {
      return admin::ChatMemoryStats{2, 7, clock_.now() - std::chrono::minutes(20), clock_.now()};
    };
    return h;
  }

  // The page of a dashboard that sends `key` to `api`.
  std::string pageFor(admin::AdminApi& api, const std::string& key) {
    Config cfg;
    cfg.DashboardEnabled = true;
    cfg.DashboardHost = "127.0.0.1";
    cfg.DashboardPort = "0";
    // Port 0 lets the system pick a free port, so api must already be started here for port() to
    // give the real one.
    cfg.AdminAPIBaseURL = "http://127.0.0.1:" + std::to_string(api.port());
    cfg.AdminAPIKey = key;
    DashboardServer page(cfg, log_, clock_);
    page.start();
    httplib::Client client("127.0.0.1", page.port());
    client.set_read_timeout(std::chrono::seconds(30));
    auto res = client.Get("/");
    page.stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    // A failed request and a non-200 status both come back as an empty string, which a
    // Not(HasSubstr) check alone would accept; callers need a positive match too.
    if (!res || res->status != 200) return {};
    return res->body;
  }

  static std::unique_ptr<TestDatabase> db_;
  FakeClock clock_;
  CaptureSink sink_;
  // Built from sink_ and clock_, so it must stay declared after them: members are initialised in
  // declaration order.
  Logger log_;
  Lifecycle lifecycle_;
  Config apiConfig_;
};

std::unique_ptr<TestDatabase> PageWithAdminApiTest::db_;

TEST_F(PageWithAdminApiTest, ShowsTheFiguresTheApiReports) {
  admin::AdminApi api(apiConfig_, lifecycle_, log_, clock_, &db_->db(), hooks());
  api.start();
  ASSERT_GT(api.port(), 0);
  std::string html = pageFor(api, "kunci-benar");
  EXPECT_THAT(html, Not(HasSubstr("Gagal menghubungi Admin API")));
  // These come from the hooks and apiConfig_, not from the database: the 4 of OwnershipCounts is
  // Total Sesi, and the settings of 3 and 30 minutes are printed as 3m0s and 30m0s.
  EXPECT_THAT(html, AllOf(HasSubstr("<td>Uptime</td><td>1m30s</td>"),
                          HasSubstr("<span class=\"good\">Terhubung</span>"),
                          HasSubstr("<td>JID</td><td>6281234:7@s.whatsapp.net</td>"),
                          HasSubstr("<td>Total Sesi</td><td><b>4</b></td>"),
                          HasSubstr("<span class=\"badge waiting\">1</span>"),
                          HasSubstr("<td>TTL WAITING</td><td>3m0s</td>"),
                          HasSubstr("<td>Sesi Aktif</td><td><b>2</b></td>"),
                          HasSubstr("<td>Context Turns</td><td>7</td>"),
                          HasSubstr("<td>Session Expiry</td><td>30m0s</td>"),
                          HasSubstr("<td>Tertua</td>"), HasSubstr("<td>Terbaru</td>")));
  // Counted from the seeded rows. No knowledge base was inserted, so its row must show 0 and not
  // be left out.
  EXPECT_THAT(html, AllOf(HasSubstr("<td>Total Terdaftar</td><td><b>3</b></td>"),
                          HasSubstr("<td>Dengan Nama</td><td>2</td>"), HasSubstr("<td>Status VIP</td><td>1</td>"),
                          HasSubstr("<td>Kunjungan Terbanyak</td><td>5×</td>"),
                          HasSubstr("<td>Total Tamu</td><td>3</td>"),
                          HasSubstr("<td>knowledge_bases</td><td>0</td>")));
  api.stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

// The API expects kunci-benar and gets kunci-lain. The page itself still answers 200, or pageFor
// would return an empty string, but it shows no card.
TEST_F(PageWithAdminApiTest, KeyTheApiRefusesShowsThe401Box) {
  admin::AdminApi api(apiConfig_, lifecycle_, log_, clock_, &db_->db(), hooks());
  api.start();
  std::string html = pageFor(api, "kunci-lain");
  EXPECT_THAT(html, AllOf(HasSubstr("autentikasi gagal (HTTP 401) — periksa ADMIN_API_KEY di .env"),
                          Not(HasSubstr("class=\"card\""))));
  api.stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

// Absent data must not break the page: the JID turns into a dash, the lead total into 0, and the
// session ages and table counts are left out.
TEST_F(PageWithAdminApiTest, NoDatabaseAndNoSessions) {
  admin::AdminHooks quiet;  // no WhatsApp client, no sessions, no owners
  admin::AdminApi api(apiConfig_, lifecycle_, log_, clock_, nullptr, quiet);
  api.start();
  std::string html = pageFor(api, "kunci-benar");
  EXPECT_THAT(html, AllOf(HasSubstr("<td>JID</td><td>—</td>"), HasSubstr("✗ Belum login"),
                          Not(HasSubstr("Tertua")), Not(HasSubstr("Terbaru")),
                          HasSubstr("<td>Total Terdaftar</td><td><b>0</b></td>"),
                          Not(HasSubstr("Total Tamu")), Not(HasSubstr("Total Entries"))));
  size_t red = 0;
  // ++at steps past the start of the match just counted; without it find would return the same
  // place for ever.
  for (size_t at = 0; (at = html.find("<span class=\"bad\">tidak tersedia</span>", at)) != std::string::npos; ++at) ++red;
  EXPECT_EQ(red, 2u);
  api.stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

}  // namespace
}  // namespace velmora::dashboard
