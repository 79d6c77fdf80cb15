/*
 * Checks how a guest's text is matched to panel rules, first on rules built in memory and then on
 * rows of a test database. The matchers are plain functions that take a rule list and a text and
 * return the first hit with the keyword or trigger that caused it. PanelRules supplies such lists
 * from SQL: it filters and orders them by company, holds intent rules for five seconds on the
 * injected clock, and reads handoff rules and greetings afresh. The database tests therefore move
 * the clock when they change intent rules that are already cached.
 */
#include "pipeline/intent_rules.hpp"

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "test_database.hpp"

namespace velmora {
namespace {

using testing::FakeClock;
using testing::TestDatabase;

// The name defaults to "rule" plus the id, so a test that cares only for keywords can leave it
// out.
IntentRuleItem rule(int64_t id, std::vector<std::string> keywords, std::string name = "") {
  IntentRuleItem r;
  r.ID = id;
  r.IntentName = name.empty() ? "rule" + std::to_string(id) : name;
  r.Keywords = std::move(keywords);
  r.ResponseType = "static";
  r.IsActive = true;
  return r;
}

// ---- pure matchers --------------------------------------------------------------------------

struct IntentCase {
  const char* text;
  int64_t wantId;  // 0: no match
  const char* wantKeyword;
};

// The length of the trimmed keyword picks the way it is compared. Up to 3 bytes it must be the
// whole message or stand at its start before a space, dot or bracket; a longer single word must
// equal a word of the text; a phrase may occur anywhere.
TEST(IntentMatching, ShortCodesPhrasesAndWholeWords) {
  const std::vector<IntentRuleItem> rules = {
      rule(1, {" 2 "}),            // a menu code
      rule(2, {"Info Kamar"}),     // two words: substring
      rule(3, {"info"}),           // one word of 4 bytes: whole word
      rule(4, {"", "  ", "ok)"}),  // blanks are skipped; 3 bytes
      rule(5, {"promo"}),
  };
  // Rule order matters too: "ada INFO KAMAR?" also holds the word info of rule 3, but rule 2 comes
  // first. The keyword is reported trimmed and lower-cased, so " 2 " is expected as "2".
  const IntentCase cases[] = {
      {"2", 1, "2"},
      {"  2 kamar", 1, "2"},
      {"2.", 1, "2"},
      {"2)", 1, "2"},
      {"20", 0, ""},
      {"kamar 2", 0, ""},
      {"ada INFO KAMAR?", 2, "info kamar"},
      {"adainfo kamarnya", 2, "info kamar"},  // substring, not words
      {"minta info dong", 3, "info"},
      {"informasi", 0, ""},
      {"info!", 0, ""},
      {"ok)", 4, "ok)"},
      {"ok) siap", 4, "ok)"},
      {"mau promo", 5, "promo"},
      {"", 0, ""},
      {"   ", 0, ""},
  };
  // ASSERT_TRUE stops the test before m is dereferenced on a miss; the text is printed to tell
  // which row failed.
  for (const IntentCase& c : cases) {
    auto m = matchIntentRules(rules, c.text);
    if (c.wantId == 0) {
      EXPECT_FALSE(m) << c.text;
    } else {
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(m->rule.ID, c.wantId) << c.text;
      EXPECT_EQ(m->keyword, c.wantKeyword) << c.text;
    }
  }
}

// The search goes rule by rule and, within a rule, keyword by keyword. Both rules know "promo",
// and the one earlier in the list takes it whatever follows.
TEST(IntentMatching, FirstRuleThenFirstKeywordWins) {
  const std::vector<IntentRuleItem> rules = {rule(3, {"harga", "promo"}), rule(7, {"promo"})};
  auto m = matchIntentRules(rules, "promo");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rule.ID, 3);
  m = matchIntentRules(rules, "harga promo");  // "harga" is tried before "promo"
  ASSERT_TRUE(m);
  EXPECT_EQ(m->keyword, "harga");
}

BotHandoffRuleItem handoff(int64_t id, std::string triggers) {
  BotHandoffRuleItem r;
  r.ID = id;
  r.Name = "handoff" + std::to_string(id);
  r.Triggers = std::move(triggers);
  r.IsActive = true;
  return r;
}

// A numeric trigger needs the whole message, or a dot or space after it: "10. Konfirmasi" hits,
// "100" does not. Unlike the short intent codes, a closing bracket is not accepted here, so "10)"
// misses.
TEST(HandoffMatching, DigitTriggersMatchWholeOrAtStart) {
  // The trigger list is one comma-separated string. Its parts are trimmed and lower-cased, and the
  // blank one between the two commas is skipped; taken as a substring it would match every
  // message.
  const std::vector<BotHandoffRuleItem> rules = {handoff(1, " 10 ,, Bayar"), handoff(2, "reservasi meja")};
  struct Case { const char* text; int64_t id; const char* trigger; };
  const Case cases[] = {
      {"10", 1, "10"},
      {"10. Konfirmasi", 1, "10"},
      {"10 ya", 1, "10"},
      {"100", 0, ""},
      {"10)", 0, ""},
      {"nomor 10", 0, ""},
      {"Sudah BAYAR dp", 1, "bayar"},
      {"mau reservasi meja dong", 2, "reservasi meja"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    auto m = matchHandoffRules(rules, c.text);
    if (c.id == 0) {
      EXPECT_FALSE(m) << c.text;
    } else {
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(m->rule.ID, c.id) << c.text;
      EXPECT_EQ(m->trigger, c.trigger) << c.text;
    }
  }
}

TEST(ComplaintDetection, PhrasesAsSubstringsOfTheLowerCasedText) {
  // The size and both ends pin the list, so a phrase lost or added while editing it shows up here.
  EXPECT_EQ(kComplaintPhrases.size(), 56u);
  EXPECT_EQ(kComplaintPhrases.front(), "komplain");
  EXPECT_EQ(kComplaintPhrases.back(), "merugikan");
  struct Case { const char* text; bool want; };
  // A phrase must occur unbroken: "KAMAR KOTOR" is a complaint, while "Kamar saya KOTOR" is not,
  // because a word stands between the two. Word ends are not checked, so "bocornya" counts.
  const Case cases[] = {
      {"Kamar saya KOTOR sekali", false},
      {"kamarnya kotor, kecewa", true},
      {"atap bocornya", true},
      {"  KAMAR KOTOR  ", true},
      {"AC tidak dingin dari tadi", true},
      {"saya mau complain", true},
      {"pelayanannya bagus", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(apakahPesanKomplain(c.text), c.want) << c.text;
}

TEST(BotTriggers, ExactMessageWithImageMarker) {
  AiConfigStore store;
  // Two entries read "menu resto" once trimmed and lower-cased; the first must win. The blank
  // keyword stands at the front, where it would be the first to answer an empty message.
  store.update([](DynamicAiConfig& c) {
    c.BotTriggers = {{"  ", "blank keyword", ""},
                     {" Menu Resto ", "Ini menu kami", "public/triggers/menu.jpg"},
                     {"menu resto", "second", ""},
                     {"wifi", "Password: velmora", ""},
                     {"peta", "Lokasi", "maps/peta.png"}};
  });
  BotTriggerLookup lookup(store, "http://panel.test");
  auto m = lookup.cariBotTrigger("menu resto");
  ASSERT_TRUE(m);
  // The comparison ignores case and outer spaces, but the keyword is handed back as it was
  // configured.
  EXPECT_EQ(m->keyword, " Menu Resto ");
  // The leading "public/" of the stored path is replaced by the panel address and "/storage/". A
  // path without it, such as maps/peta.png, is put behind "/storage/" unchanged.
  EXPECT_EQ(m->reply, "[IMG: http://panel.test/storage/triggers/menu.jpg] Ini menu kami");
  m = lookup.cariBotTrigger("wifi");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->reply, "Password: velmora");
  m = lookup.cariBotTrigger("peta");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->reply, "[IMG: http://panel.test/storage/maps/peta.png] Lokasi");
  EXPECT_FALSE(lookup.cariBotTrigger("wifi nya apa"));  // whole-message equality only
  EXPECT_FALSE(lookup.cariBotTrigger(""));              // a blank keyword answers nothing
}

// ---- loaders against the panel database -----------------------------------------------------

class PanelRulesDbTest : public ::testing::Test {
 protected:
  // Shared by the tests of this class; null until the first SetUp creates it.
  static std::unique_ptr<TestDatabase> tdb_;
  CaptureSink sink_;
  FakeClock clock_;
  // Takes sink_ and clock_, so it must stay declared after both.
  Logger log_{sink_, clock_};

  void SetUp() override {
    if (!tdb_) {
      VELMORA_REQUIRE_TEST_DB(tdb_, "pipeline_rules");
    } else {
      // Later tests reuse the database and empty its tables, so that they can insert rows with the
      // same fixed ids again.
      tdb_->truncateAll();
    }
  }
  static void TearDownTestSuite() { tdb_.reset(); }

  Database& db() { return tdb_->db(); }
  void exec(const std::string& sql, const SqlParams& params = {}) {
    auto r = db().exec(sql, params);
    ASSERT_TRUE(r) << r.error().message;
  }
  // A company of nullopt is written as NULL, which marks a rule shared by all companies.
  void insertIntent(int64_t id, std::optional<int64_t> company, const std::string& name, const std::string& keywords,
                    const std::string& responseText = "jawab") {
    exec("INSERT INTO intent_rules (id, company_id, intent_name, keywords, response_type, response_text) "
         "VALUES (?, ?, ?, ?, 'static', ?)",
         {id, company, name, keywords, responseText});
  }
};
std::unique_ptr<TestDatabase> PanelRulesDbTest::tdb_;

// A keywords column that is not a JSON list of strings leaves the rule in the list with no
// keywords, so it can match nothing. This holds for plain text (rule 2) and for a list with a
// number in it (rule 3).
TEST_F(PanelRulesDbTest, NullColumnsTakeDefaultsAndBadKeywordListsDisableRule) {
  exec("INSERT INTO intent_rules (id, intent_name, keywords, response_type, response_text, is_handoff, "
       "handoff_pause_duration, handoff_pause_message, handoff_department, notify_admin) "
       "VALUES (1, 'a', '[\"halo\", \"hai\"]', 'static', NULL, NULL, NULL, NULL, NULL, NULL)");
  exec("INSERT INTO intent_rules (id, intent_name, keywords, response_type) VALUES (2, 'b', 'halo, hai', 'static')");
  exec("INSERT INTO intent_rules (id, intent_name, keywords, response_type) VALUES (3, 'c', '[\"x\", 5]', 'static')");
  exec("INSERT INTO intent_rules (id, intent_name, keywords, response_type, is_active) "
       "VALUES (4, 'd', '[\"halo\"]', 'static', 0)");
  PanelRules rules(&db(), CompanyScope{}, clock_, log_);
  const auto list = rules.muatIntentRulesAktif();
  // Rule 4 is inactive and filtered out, while the two rules with bad keywords still count: 4 - 1
  // = 3.
  ASSERT_EQ(list->size(), 3u);
  const IntentRuleItem& a = (*list)[0];
  EXPECT_EQ(a.Keywords, (std::vector<std::string>{"halo", "hai"}));
  EXPECT_EQ(a.ResponseText, "");
  EXPECT_TRUE(a.IsActive);
  EXPECT_FALSE(a.IsHandoff);
  EXPECT_EQ(a.HandoffPauseDuration, 30);
  EXPECT_EQ(a.HandoffPauseMessage, "");
  EXPECT_EQ(a.HandoffDepartment, "Front Office");
  EXPECT_TRUE(a.NotifyAdmin);
  EXPECT_TRUE((*list)[1].Keywords.empty());
  EXPECT_TRUE((*list)[2].Keywords.empty());
  auto m = rules.cariIntentRuleCocok("hai");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rule.ID, 1);
}

// Without a company all rows take part in id order, so 1 beats 9 for "promo". With company 5 its
// own rows go before the shared ones, so 9 beats 1, and rows of company 6 are not seen.
TEST_F(PanelRulesDbTest, RuleOrderByIdAndCompanyFirst) {
  insertIntent(1, std::nullopt, "shared", R"(["promo"])");
  insertIntent(3, std::nullopt, "three", R"(["diskon"])");
  insertIntent(7, std::nullopt, "seven", R"(["diskon"])");
  insertIntent(9, 5, "own", R"(["promo"])");
  insertIntent(11, 6, "other company", R"(["tamu"])");

  PanelRules unscoped(&db(), CompanyScope{}, clock_, log_);
  EXPECT_EQ(unscoped.cariIntentRuleCocok("diskon")->rule.ID, 3);
  EXPECT_EQ(unscoped.cariIntentRuleCocok("promo")->rule.ID, 1);
  EXPECT_EQ(unscoped.cariIntentRuleCocok("tamu")->rule.ID, 11);

  PanelRules scoped(&db(), CompanyScope{5}, clock_, log_);
  EXPECT_EQ(scoped.cariIntentRuleCocok("promo")->rule.ID, 9);
  EXPECT_EQ(scoped.cariIntentRuleCocok("diskon")->rule.ID, 3);
  EXPECT_FALSE(scoped.cariIntentRuleCocok("tamu"));
}

TEST_F(PanelRulesDbTest, CacheServesForFiveSecondsThenReloads) {
  insertIntent(1, std::nullopt, "a", R"(["halo"])", "lama");
  PanelRules rules(&db(), CompanyScope{}, clock_, log_);
  EXPECT_EQ(rules.cariIntentRuleCocok("halo")->rule.ResponseText, "lama");
  exec("UPDATE intent_rules SET response_text = 'baru' WHERE id = 1");
  // At 4999 ms the list is still served from memory; the next millisecond makes it 5 s old and
  // forces a reload.
  clock_.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(rules.cariIntentRuleCocok("halo")->rule.ResponseText, "lama");
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(rules.cariIntentRuleCocok("halo")->rule.ResponseText, "baru");
}

// An empty list is not held for five seconds, so the first rule added in the panel works at once.
TEST_F(PanelRulesDbTest, EmptyRuleSetIsQueriedAgainAtOnce) {
  PanelRules rules(&db(), CompanyScope{}, clock_, log_);
  EXPECT_TRUE(rules.muatIntentRulesAktif()->empty());
  insertIntent(1, std::nullopt, "a", R"(["halo"])");
  EXPECT_EQ(rules.muatIntentRulesAktif()->size(), 1u);  // no time passed
}

TEST_F(PanelRulesDbTest, QueryFailureWarnsAndServesStaleCache) {
  insertIntent(1, std::nullopt, "a", R"(["halo"])");
  // A pool of its own, so that closing it does not take the shared test database away from the
  // tests that follow.
  auto pool = Database::open(tdb_->options());
  ASSERT_TRUE(pool);
  PanelRules rules(pool->get(), CompanyScope{}, clock_, log_);
  ASSERT_EQ(rules.muatIntentRulesAktif()->size(), 1u);
  ASSERT_TRUE((*pool)->close());
  // Past the five seconds, so the next call has to query the closed pool. It warns and gives back
  // the one rule read before.
  clock_.advance(std::chrono::seconds(6));
  EXPECT_EQ(rules.muatIntentRulesAktif()->size(), 1u);
  EXPECT_TRUE(sink_.contains("[WARN] Gagal query intent_rules dari DB: sql: database is closed"));
  EXPECT_FALSE(rules.cariHandoffRuleCocok("apa saja"));  // silently no match
  // One line in all: the failed handoff query adds none, and a first successful load logs nothing.
  EXPECT_EQ(sink_.lines().size(), 1u);
}

TEST_F(PanelRulesDbTest, NoDatabaseFindsNothing) {
  PanelRules rules(nullptr, CompanyScope{}, clock_, log_);
  EXPECT_TRUE(rules.muatIntentRulesAktif()->empty());
  EXPECT_FALSE(rules.cariHandoffRuleCocok("10"));
  EXPECT_FALSE(rules.getMenuUtamaRule());
}

// Handoff rows follow the same company order as intent rules: for "bayar", company 5 gets its own
// row 2 and not the shared row 1. Without a company the lower id wins.
TEST_F(PanelRulesDbTest, HandoffRulesReadAfreshWithCompanyOrder) {
  exec("INSERT INTO bot_handoff_rules (id, company_id, name, triggers, reply_message, pause_duration, pause_message, "
       "action_type) VALUES (1, NULL, 'shared', 'bayar', 'r1', 15, NULL, 'general'), "
       "(2, 5, 'own', 'bayar,10', 'r2', 20, 'tunggu', 'restaurant_reservation'), "
       "(3, NULL, 'no reply', 'meja', NULL, 30, NULL, 'general'), "
       "(4, 6, 'other', 'kamar', 'r4', 30, NULL, 'general')");
  PanelRules scoped(&db(), CompanyScope{5}, clock_, log_);
  auto m = scoped.cariHandoffRuleCocok("Sudah bayar dp");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rule.Name, "own");
  EXPECT_EQ(m->rule.PauseDuration, 20);
  EXPECT_EQ(m->rule.PauseMessage, "tunggu");
  EXPECT_EQ(m->rule.ActionType, "restaurant_reservation");
  EXPECT_EQ(m->trigger, "bayar");
  EXPECT_FALSE(scoped.cariHandoffRuleCocok("100"));
  EXPECT_FALSE(scoped.cariHandoffRuleCocok("meja"));   // a row with NULL reply_message is skipped
  EXPECT_FALSE(scoped.cariHandoffRuleCocok("kamar"));  // another company's rule

  PanelRules unscoped(&db(), CompanyScope{}, clock_, log_);
  m = unscoped.cariHandoffRuleCocok("bayar");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rule.Name, "shared");
  EXPECT_EQ(m->rule.PauseMessage, "");
  // The clock stands still here, so a cached list would still answer with "shared".
  exec("UPDATE bot_handoff_rules SET is_active = 0 WHERE id = 1");
  EXPECT_EQ(unscoped.cariHandoffRuleCocok("bayar")->rule.Name, "own");  // no cache
}

// The exact name is compared without case and outer spaces, so " MENU UTAMA " wins although the
// rule with id 1 comes before it. Once it is gone, a name that merely contains the wording will
// do.
TEST_F(PanelRulesDbTest, MenuRulePrefersExactNameThenContainedName) {
  insertIntent(1, std::nullopt, "Pilihan Menu Awal", R"(["a"])", "awal");
  insertIntent(2, std::nullopt, " MENU UTAMA ", R"(["b"])", "utama");
  PanelRules rules(&db(), CompanyScope{}, clock_, log_);
  auto menu = rules.getMenuUtamaRule();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->ResponseText, "utama");
  exec("DELETE FROM intent_rules WHERE id = 2");
  // Lets the cached rules expire; otherwise the deleted rule would still be found.
  clock_.advance(std::chrono::seconds(5));
  menu = rules.getMenuUtamaRule();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->ResponseText, "awal");
}

// With no menu rule, an active greeting of type welcome is dressed up as a static rule named "menu
// utama". A company looks at its own greeting first, then at a shared one.
TEST_F(PanelRulesDbTest, WelcomeGreetingFallbackInBothCompanyVariants) {
  PanelRules unscoped(&db(), CompanyScope{}, clock_, log_);
  PanelRules scoped(&db(), CompanyScope{5}, clock_, log_);
  EXPECT_FALSE(unscoped.getMenuUtamaRule());  // no rule, no greeting

  // The row of company 6 is inserted first, so picking simply the first welcome row would give the
  // wrong text. The goodbye row and the inactive row of company 5 must both be passed over.
  exec("INSERT INTO greetings (company_id, type, message, is_active) VALUES "
       "(6, 'welcome', 'Selamat datang di hotel lain', 1), (NULL, 'welcome', 'Selamat datang (umum)', 1), "
       "(NULL, 'goodbye', 'Sampai jumpa', 1), (5, 'welcome', 'tidak aktif', 0)");
  auto menu = unscoped.getMenuUtamaRule();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->IntentName, "menu utama");
  EXPECT_EQ(menu->ResponseText, "Selamat datang (umum)");  // shared rows preferred
  EXPECT_EQ(menu->ResponseType, "static");
  EXPECT_TRUE(menu->IsActive);
  EXPECT_EQ(scoped.getMenuUtamaRule()->ResponseText, "Selamat datang (umum)");

  exec("INSERT INTO greetings (company_id, type, message, is_active) VALUES (5, 'welcome', 'Selamat datang di Velmora', 1)");
  EXPECT_EQ(scoped.getMenuUtamaRule()->ResponseText, "Selamat datang di Velmora");

  // Another company's greeting never stands in for a missing shared one.
  exec("DELETE FROM greetings WHERE company_id IS NULL OR company_id = 5");
  EXPECT_FALSE(scoped.getMenuUtamaRule());
  // Without a company any active welcome row may serve once no shared one is left, so company 6
  // answers here and stays hidden from company 5 above.
  EXPECT_EQ(unscoped.getMenuUtamaRule()->ResponseText, "Selamat datang di hotel lain");
}

}  // namespace
}  // namespace velmora
