/*
 * Runs CrmRepository on a real MySQL database: guest rows, chat history and the decision whether
 * to send the welcome menu. StateWorld supplies the repository together with a fake clock, a
 * captured log and a lifecycle. The fixture's helpers go past the repository and read or write the
 * tables with plain SQL, so what is stored can be checked apart from what is returned. Tests that
 * change a table's structure put it back, because the change would otherwise reach the tests that
 * follow.
 */
#include "state/crm_repository.hpp"

#include <cstdlib>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/time_format.hpp"
#include "state_world.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::StateWorld;

// A named array is needed because a string literal cannot be a template argument.
constexpr char kCrmDb[] = "state_crm";
using CrmTest = testing::StateDbTest<kCrmDb>;

struct LeadRow {
  int64_t companyId;  // -1 for NULL
  std::string name;
  int64_t visits;
  std::string room;
  int64_t vip;
  std::string lastInteraction;
};

class CrmRepositoryTest : public CrmTest {
 protected:
  // Rows come oldest first, so index 0 is the first one inserted for the number. A failed query is
  // recorded and gives no rows.
  std::vector<LeadRow> leads(const std::string& nomor) {
    auto rows = db().query(
        "SELECT company_id, name, visit_count, favorite_room, is_vip, last_interaction_at FROM crm_leads "
        "WHERE phone_number = ? ORDER BY id",
        {nomor});
    EXPECT_TRUE(rows.has_value());
    std::vector<LeadRow> out;
    for (const Row& r : rows.value_or(std::vector<Row>{}))
      out.push_back({r.isNull(0) ? -1 : r.integer(0), r.text(1), r.integer(2), r.text(3), r.integer(4), r.text(5)});
    return out;
  }
  // Odd rows are from "user", even ones from "model", and the number in the text shows which rows
  // come back.
  void insertHistory(int64_t leadId, int n) {
    for (int i = 1; i <= n; ++i)
      ASSERT_TRUE(db().exec("INSERT INTO crm_customer_histories (crm_lead_id, role, message) VALUES (?, ?, ?)",
                            {leadId, i % 2 ? "user" : "model", "pesan " + std::to_string(i)}));
  }
  // A plain insert that replaces nothing, so the welcome-menu cases clear the tables before each
  // call.
  void setting(const std::string& value) {
    ASSERT_TRUE(db().exec("INSERT INTO settings (`key`, value) VALUES ('bot_session_timeout_hours', ?)", {value}));
  }
};

TEST_F(CrmRepositoryTest, FirstContactInsertsABlankGuest) {
  StateWorld w(db());
  auto p = w.crm.getOrCreateProfilTamu("628111");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->NomorWA, "628111");
  EXPECT_EQ(p->Nama, "");
  EXPECT_EQ(p->KunjunganKe, 0);
  EXPECT_FALSE(p->StatusVIP);
  auto rows = leads("628111");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].companyId, -1) << "unscoped insert leaves company_id empty";
  EXPECT_EQ(rows[0].name, "");
  EXPECT_EQ(rows[0].visits, 0);
  EXPECT_EQ(rows[0].vip, 0);

  // Updates then show on the next lookup.
  ASSERT_TRUE(w.crm.updateNamaTamu("628111", "Budi"));
  ASSERT_TRUE(w.crm.updateKamarFavorit("628111", "Deluxe"));
  ASSERT_TRUE(w.crm.updateStatusVIP("628111", true));
  // The world starts at 2026-01-01 00:00 UTC; two hours later, the visit has to stamp 02:00 as the
  // last interaction.
  w.clock.advance(2h);
  ASSERT_TRUE(w.crm.incrementKunjungan("628111"));
  p = w.crm.getOrCreateProfilTamu("628111");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Nama, "Budi");
  EXPECT_EQ(p->KamarFavorit, "Deluxe");
  EXPECT_EQ(p->KunjunganKe, 1);
  EXPECT_TRUE(p->StatusVIP);
  EXPECT_EQ(p->TerakhirCheckin, TimePoint{}) << "a DATETIME column arrives in RFC 3339 form: left zero";
  EXPECT_EQ(leads("628111").at(0).lastInteraction, "2026-01-01T02:00:00Z");
  EXPECT_EQ(leads("628111").size(), 1u);

  ASSERT_TRUE(w.crm.updateStatusVIP("628111", false));
  EXPECT_EQ(leads("628111").at(0).vip, 0);
}

// An update that matches no row succeeds and, unlike getOrCreateProfilTamu(), creates none.
TEST_F(CrmRepositoryTest, UpdatesOfAnUnknownGuestAreNoError) {
  StateWorld w(db());
  EXPECT_TRUE(w.crm.updateNamaTamu("62899", "X"));
  EXPECT_TRUE(w.crm.incrementKunjungan("62899"));
  EXPECT_TRUE(leads("62899").empty());
}

TEST_F(CrmRepositoryTest, CompanyScopeKeepsCompaniesApart) {
  // Company 5's row is inserted first and so has the lower id: it is rows[0] throughout, and the
  // row the unscoped lookup finds at the end.
  ASSERT_TRUE(db().exec(
      "INSERT INTO crm_leads (company_id, phone_number, name, visit_count, is_vip) VALUES (5, '628111', 'Lima', 7, 1)"));
  StateWorld w(db(), 3);
  // The scoped lookup passes over company 5's row and inserts a second one for the same number.
  auto p = w.crm.getOrCreateProfilTamu("628111");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Nama, "") << "company 5's guest is not company 3's";
  auto rows = leads("628111");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].companyId, 3);

  ASSERT_TRUE(w.crm.updateNamaTamu("628111", "Tiga"));
  ASSERT_TRUE(w.crm.updateKamarFavorit("628111", "Suite"));
  ASSERT_TRUE(w.crm.updateStatusVIP("628111", true));
  ASSERT_TRUE(w.crm.incrementKunjungan("628111"));
  rows = leads("628111");
  EXPECT_EQ(rows[0].name, "Lima") << "another company's guest row is never written";
  EXPECT_EQ(rows[0].room, "");
  EXPECT_EQ(rows[0].visits, 7);
  EXPECT_EQ(rows[1].name, "Tiga");
  EXPECT_EQ(rows[1].room, "Suite");
  EXPECT_EQ(rows[1].vip, 1);
  EXPECT_EQ(rows[1].visits, 1);

  // History follows the company's own row.
  ASSERT_TRUE(w.crm.recordChatHistory("628111", "user", "halo"));
  auto id3 = w.crm.getCrmLeadID("628111");
  ASSERT_TRUE(id3);
  auto owner = db().queryInt("SELECT crm_lead_id FROM crm_customer_histories");
  EXPECT_EQ(owner.value_or(0), *id3);

  // Unscoped, the lookup takes the first row of the number.
  StateWorld any(db(), 0);
  auto p0 = any.crm.getOrCreateProfilTamu("628111");
  ASSERT_TRUE(p0);
  EXPECT_EQ(p0->Nama, "Lima");
}

TEST_F(CrmRepositoryTest, LookupErrorsAreWrapped) {
  // The name column allows NULL for a moment, so that a row can exist whose name cannot be read as
  // text.
  ASSERT_TRUE(db().exec("ALTER TABLE crm_leads MODIFY name VARCHAR(191) NULL"));
  ASSERT_TRUE(db().exec("INSERT INTO crm_leads (phone_number, name) VALUES ('628111', NULL)"));
  StateWorld w(db());
  auto p = w.crm.getOrCreateProfilTamu("628111");
  // NULL names are replaced before the column goes back to NOT NULL. The check of p waits until
  // after that, since a failed ASSERT_ returns at once and would leave the table changed.
  ASSERT_TRUE(db().exec("UPDATE crm_leads SET name = '' WHERE name IS NULL"));
  ASSERT_TRUE(db().exec("ALTER TABLE crm_leads MODIFY name VARCHAR(191) NOT NULL DEFAULT ''"));
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message, HasSubstr("gagal query tamu dari crm_leads: "));
  EXPECT_THAT(p.error().message, HasSubstr("NULL"));

  // With the table gone the query itself fails; it is renamed back before q is checked.
  ASSERT_TRUE(db().exec("RENAME TABLE crm_leads TO crm_leads_gone"));
  auto q = w.crm.getOrCreateProfilTamu("628222");
  ASSERT_TRUE(db().exec("RENAME TABLE crm_leads_gone TO crm_leads"));
  ASSERT_FALSE(q);
  EXPECT_THAT(q.error().message, HasSubstr("gagal query tamu dari crm_leads: "));
  ASSERT_TRUE(q.error().cause) << "the cause stays inspectable";
}

// The column is made text so that each form arrives exactly as stored. "2025-06-01 10:20:30" is
// read as UTC: 1748736000 for midnight plus 37230 seconds is 1748773230. RFC 3339 text, words, the
// zero date and an empty text give TimePoint{} without an error.
TEST_F(CrmRepositoryTest, TerakhirCheckinIsReadFromTheMySQLTextFormOnly) {
  ASSERT_TRUE(db().exec("ALTER TABLE crm_leads MODIFY last_interaction_at VARCHAR(40) NULL"));
  struct Case {
    const char* stored;
    TimePoint expected;
  };
  const Case cases[] = {
      {"2025-06-01 10:20:30", TimePoint(std::chrono::seconds(1748773230))},
      {"2025-06-01T10:20:30Z", TimePoint{}},
      {"kemarin", TimePoint{}},
      {"0001-01-01 00:00:00", TimePoint{}},
      {"", TimePoint{}},
  };
  StateWorld w(db());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(db().exec("DELETE FROM crm_leads"));
    ASSERT_TRUE(db().exec("INSERT INTO crm_leads (phone_number, last_interaction_at) VALUES ('628111', ?)", {c.stored}));
    auto p = w.crm.getOrCreateProfilTamu("628111");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->TerakhirCheckin, c.expected);
  }
  ASSERT_TRUE(db().exec("DELETE FROM crm_leads"));
  ASSERT_TRUE(db().exec("ALTER TABLE crm_leads MODIFY last_interaction_at DATETIME NULL"));
}

TEST_F(CrmRepositoryTest, HistoryForAnUnknownGuestFailsAndWritesNothing) {
  StateWorld w(db());
  // Unlike the profile lookup, recording history creates no guest. The message is wrapped, and
  // wraps(kErrNoRows) still lets a caller recognise the cause.
  Status st = w.crm.recordChatHistory("62899", "user", "halo");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "gagal mendapatkan lead ID untuk chat_history: sql: no rows in result set");
  EXPECT_TRUE(st.error().wraps(kErrNoRows));
  Status media = w.crm.recordChatHistoryWithMedia("62899", "user", "foto", "/storage/a.jpg", "image");
  ASSERT_FALSE(media);
  EXPECT_TRUE(media.error().wraps(kErrNoRows));
  // The -1 keeps a failed count apart from a real zero.
  EXPECT_EQ(db().queryInt("SELECT COUNT(*) FROM crm_customer_histories").value_or(-1), 0);

  // Loading and deleting report the missing guest with the bare kErrNoRows text, without the
  // prefix added when recording.
  auto load = w.crm.loadChatHistory("62899", 10);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message, kErrNoRows) << "passed on unchanged";
  Status del = w.crm.deleteChatHistory("62899");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message, kErrNoRows);
}

TEST_F(CrmRepositoryTest, HistoryLoadsTheNewestRowsOldestFirst) {
  StateWorld w(db());
  const int64_t id = w.addLead("628111");
  const int64_t other = w.addLead("628222");
  // Of 25 rows the newest 10 are numbers 16 to 25, returned from 16 upwards; 16 is even, so the
  // first turn has the role "model".
  insertHistory(id, 25);
  insertHistory(other, 3);
  auto turns = w.crm.loadChatHistory("628111", 10);
  ASSERT_TRUE(turns) << turns.error().message;
  ASSERT_EQ(turns->size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ((*turns)[i].Teks, "pesan " + std::to_string(16 + i));
  EXPECT_EQ((*turns)[0].Role, "model");

  ASSERT_TRUE(w.crm.deleteChatHistory("628111"));
  EXPECT_EQ(w.historyCount("628111"), 0);
  EXPECT_EQ(w.historyCount("628222"), 3) << "only the guest's own rows are deleted";
  // The guest's row is still there, so an empty history is an empty list and no error, unlike an
  // unknown guest.
  auto empty = w.crm.loadChatHistory("628111", 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(CrmRepositoryTest, HistoryRowsCarryTimesAndMedia) {
  StateWorld w(db());
  w.addLead("628111");
  ASSERT_TRUE(w.crm.recordChatHistory("628111", "guest_services", "baik kak"));
  ASSERT_TRUE(w.crm.recordChatHistoryWithMedia("628111", "user", "ini foto", "/storage/wa/a.jpg", "image"));
  ASSERT_TRUE(w.crm.recordChatHistoryWithMedia("628111", "user", "tanpa media", "", "image"));
  auto rows = db().query(
      "SELECT role, message, media_url, media_type, interaction_at, created_at, updated_at FROM crm_customer_histories "
      "ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].text(0), "guest_services");
  EXPECT_TRUE((*rows)[0].isNull(2));
  for (int c = 4; c <= 6; ++c) EXPECT_EQ((*rows)[0].text(c), "2026-01-01T00:00:00Z");
  EXPECT_EQ((*rows)[1].text(2), "/storage/wa/a.jpg");
  EXPECT_EQ((*rows)[1].text(3), "image");
  EXPECT_TRUE((*rows)[2].isNull(2)) << "no media URL stores NULL in both media columns";
  EXPECT_TRUE((*rows)[2].isNull(3));
}

TEST_F(CrmRepositoryTest, ShutdownRefusesLookupsAndWritesButNotReads) {
  StateWorld w(db());
  w.addLead("628111");
  ASSERT_TRUE(w.crm.recordChatHistory("628111", "user", "halo"));
  w.lifecycle.beginShutdown();

  // The calls run while this list is built, in the order written. The lookup's profile is dropped
  // by map() so that its result fits a Status; it belongs here because it could insert a row.
  const std::vector<std::pair<const char*, Status>> refused = {
      {"getOrCreateProfilTamu", w.crm.getOrCreateProfilTamu("628333").map([](auto&&) {})},
      {"updateNamaTamu", w.crm.updateNamaTamu("628111", "X")},
      {"updateKamarFavorit", w.crm.updateKamarFavorit("628111", "X")},
      {"incrementKunjungan", w.crm.incrementKunjungan("628111")},
      {"updateStatusVIP", w.crm.updateStatusVIP("628111", true)},
      {"recordChatHistory", w.crm.recordChatHistory("628111", "user", "x")},
      {"recordChatHistoryWithMedia", w.crm.recordChatHistoryWithMedia("628111", "user", "x", "/a.jpg", "image")},
  };
  for (const auto& [name, st] : refused) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "shutdown in progress");
  }
  EXPECT_TRUE(leads("628333").empty());
  auto row = leads("628111").at(0);
  EXPECT_EQ(row.name, "");
  EXPECT_EQ(row.visits, 0);
  EXPECT_EQ(row.vip, 0);
  EXPECT_EQ(w.historyCount("628111"), 1);

  EXPECT_TRUE(w.crm.getCrmLeadID("628111"));
  auto turns = w.crm.loadChatHistory("628111", 10);
  ASSERT_TRUE(turns);
  EXPECT_EQ(turns->size(), 1u);
  // Deleting still works during shutdown, although it changes the table.
  EXPECT_TRUE(w.crm.deleteChatHistory("628111"));
  EXPECT_EQ(w.historyCount("628111"), 0);
  // Without the shutdown, a guest with no row would get the menu.
  EXPECT_EQ(w.crm.cekApakahHarusKirimMenuUtama("62899").kirim, false);
}

// The welcome-menu decision over a DATETIME column (which arrives in RFC 3339 form).
TEST_F(CrmRepositoryTest, WelcomeMenuDecision) {
  struct Case {
    const char* name;
    bool lead;
    int visits;
    std::optional<Duration> lastAgo;  // none: NULL
    std::optional<std::string> setting;
    bool kirim;
    const char* alasan;
  };
  // The default limit is 48 hours and reaching it is enough: 48.0 sends, 47 does not. "abc", "0"
  // and "-5" fall back to it, while " 6 " is trimmed and used, so 7.5 hours sends. The huge value
  // is not treated as invalid: with a limit of 48 its 49 hours would send. A visit count of 0
  // counts as new even with an interaction one hour ago.
  const Case cases[] = {
      {"no row", false, 0, {}, {}, true, "Customer baru (belum pernah berinteraksi di crm_leads)"},
      {"no visits", true, 0, 1h, {}, true, "Customer baru (visit_count 0 / belum ada catatan waktu interaksi)"},
      {"no last interaction", true, 3, {}, {}, true,
       "Customer baru (visit_count 0 / belum ada catatan waktu interaksi)"},
      {"47 hours", true, 3, 47h, {}, false, ""},
      {"49 hours", true, 3, 49h, {}, true, "Customer inaktif 49.0 jam (melebihi batas 48 jam)"},
      {"exactly the limit", true, 3, 48h, {}, true, "Customer inaktif 48.0 jam (melebihi batas 48 jam)"},
      {"setting abc", true, 3, 49h, "abc", true, "Customer inaktif 49.0 jam (melebihi batas 48 jam)"},
      {"setting abc, 47 hours", true, 3, 47h, "abc", false, ""},
      {"setting 0", true, 3, 49h, "0", true, "Customer inaktif 49.0 jam (melebihi batas 48 jam)"},
      {"setting -5", true, 3, 47h, "-5", false, ""},
      {"setting 6", true, 3, 7h + 30min, " 6 ", true, "Customer inaktif 7.5 jam (melebihi batas 6 jam)"},
      {"setting 6, 5 hours", true, 3, 5h, "6", false, ""},
      {"huge setting", true, 3, 49h, "999999999999", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearTables();
    StateWorld w(db());
    if (c.lead) {
      SqlValue last = c.lastAgo ? SqlValue(mysqlTimestamp(w.clock.now() - *c.lastAgo)) : SqlValue();
      ASSERT_TRUE(db().exec("INSERT INTO crm_leads (phone_number, visit_count, last_interaction_at) VALUES (?, ?, ?)",
                            {"628111", c.visits, last}));
    }
    if (c.setting) setting(*c.setting);
    MenuUtamaDecision d = w.crm.cekApakahHarusKirimMenuUtama("628111");
    EXPECT_EQ(d.kirim, c.kirim);
    EXPECT_EQ(d.alasan, c.alasan);
  }
}

TEST_F(CrmRepositoryTest, WelcomeMenuReadsMySQLTextInTheLocalZone) {
  ASSERT_TRUE(db().exec("ALTER TABLE crm_leads MODIFY last_interaction_at VARCHAR(40) NULL"));
  const char* oldTz = std::getenv("TZ");
  // Copied at once, since setenv() may invalidate the pointer from getenv().
  const std::string saved = oldTz ? oldTz : "";
  // POSIX TZ offsets count westward, hence the minus sign; tzset() makes the C library take up the
  // change.
  setenv("TZ", "WIB-7", 1);  // seven hours east of UTC
  tzset();

  StateWorld w(db());
  struct Case {
    std::string stored;
    bool kirim;
    const char* alasan;
  };
  // The local text, written and read in the same zone, keeps its 49 hours. Text that is no date,
  // the zero date in either form and a date in the future all send no menu and give no reason.
  const Case cases[] = {
      // 45 hours ago written as UTC wall time, read as WIB: 52 hours ago.
      {mysqlTimestamp(w.clock.now() - 45h), true, "Customer inaktif 52.0 jam (melebihi batas 48 jam)"},
      // The same instant in RFC 3339 form is read exactly.
      {formatRFC3339UTC(w.clock.now() - 45h), false, ""},
      {formatLocal(w.clock.now() - 49h, "%Y-%m-%d %H:%M:%S"), true, "Customer inaktif 49.0 jam (melebihi batas 48 jam)"},
      {"bukan tanggal", false, ""},
      {"0001-01-01T00:00:00Z", false, ""},
      {"0001-01-01 00:00:00", false, ""},
      {"9999-12-31 23:59:59", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(db().exec("DELETE FROM crm_leads"));
    ASSERT_TRUE(db().exec("INSERT INTO crm_leads (phone_number, visit_count, last_interaction_at) VALUES (?, 2, ?)",
                          {"628111", c.stored}));
    MenuUtamaDecision d = w.crm.cekApakahHarusKirimMenuUtama("628111");
    EXPECT_EQ(d.kirim, c.kirim);
    EXPECT_EQ(d.alasan, c.alasan);
  }

  // An unset TZ is not the same as an empty one, so the two cases are restored differently.
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_TRUE(db().exec("DELETE FROM crm_leads"));
  ASSERT_TRUE(db().exec("ALTER TABLE crm_leads MODIFY last_interaction_at DATETIME NULL"));
}

TEST_F(CrmRepositoryTest, WelcomeMenuNeverFails) {
  StateWorld w(db());
  // The failing query is logged as a warning and answered with no menu; the table is back before
  // the results are checked.
  ASSERT_TRUE(db().exec("RENAME TABLE crm_leads TO crm_leads_gone"));
  MenuUtamaDecision d = w.crm.cekApakahHarusKirimMenuUtama("628111");
  ASSERT_TRUE(db().exec("RENAME TABLE crm_leads_gone TO crm_leads"));
  EXPECT_FALSE(d.kirim);
  EXPECT_EQ(d.alasan, "");
  EXPECT_TRUE(w.sink.contains("[WARN] Error cek status sesi customer 628111: ")) << w.sink.text();

  // A closed pool: no menu and no warning, even for a guest without a row.
  w.sink.clear();
  // A second pool is closed, so the shared database stays usable. The repository gets w's log,
  // which lets the empty sink show that nothing was logged.
  auto closed = Database::open(shared()->options());
  ASSERT_TRUE(closed);
  ASSERT_TRUE((*closed)->close());
  CrmRepository offline(**closed, w.lifecycle, w.clock, w.log, CompanyScope{});
  d = offline.cekApakahHarusKirimMenuUtama("62899");
  EXPECT_FALSE(d.kirim);
  EXPECT_EQ(w.sink.text(), "");

  // Comes last, as w.crm and offline share this lifecycle and the shutdown could hide the effect
  // of the closed pool.
  w.lifecycle.beginShutdown();
  d = w.crm.cekApakahHarusKirimMenuUtama("62899");
  EXPECT_FALSE(d.kirim) << "even a new guest gets no menu while shutting down";
  EXPECT_EQ(w.sink.text(), "");
}

}  // namespace
}  // namespace velmora
