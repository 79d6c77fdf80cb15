/*
 * Checks the statement-based knowledge search from the bottom up: first how a guest message is
 * normalised and cut into keywords, then the exact SQL and parameters built from them, then the
 * text block the search returns from a real database. The expected statements fix the weights, row
 * limits and tie order that the later ranking tests rely on. The database tests share one
 * database, emptied before each test, and create their searches without an index, so the
 * statements run. The failure test at the end takes a database of its own because it drops a
 * table.
 */
#include "ai/knowledge.hpp"

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "test_database.hpp"

namespace velmora {
namespace {

using testing::FakeClock;
using testing::TestDatabase;

TEST(KnowledgeKeywordsTest, NormalisesAndPicksKeywords) {
  struct Case {
    const char* message;
    const char* normalised;
    std::vector<std::string> keywords;
  };
  // Lower-casing is ASCII only, and each run of other characters becomes one space, trimmed at the
  // ends. Keywords then lose stopwords, single characters and repeats, and stop at six: the
  // eight-word case keeps "ruang" to "lobi" and drops "taman" and "kolam". When stopwords are all
  // there is, as in "halo admin", they are kept.
  const Case cases[] = {
      {"Berapa harga kamar Deluxe di hotel?", "berapa harga kamar deluxe di hotel", {"harga", "kamar", "deluxe"}},
      {"Halo", "halo", {"halo"}},                   // only stopwords: they are searched after all
      {"halo admin", "halo admin", {"halo", "admin"}},
      {"Ok?", "ok", {"ok"}},
      {"A C", "a c", {}},                           // no word of two characters
      {"kamar kamar kamar", "kamar kamar kamar", {"kamar"}},
      {"harga/kamar", "harga kamar", {"harga", "kamar"}},
      {"kolam\trenang\n🏊 buka?!", "kolam renang buka", {"kolam", "renang", "buka"}},
      {"Café Über ÉTÉ", "caf ber t", {"caf", "ber"}},  // accented letters separate words
      {"ruang rapat aula gedung parkir lobi taman kolam", "ruang rapat aula gedung parkir lobi taman kolam",
       {"ruang", "rapat", "aula", "gedung", "parkir", "lobi"}},
      {"  ", "", {}},
      {"100%_' OR 1=1 --", "100 or 1 1", {"100", "or"}},
  };
  for (const auto& c : cases) {
    const std::string n = bersihkanTeksKB(c.message);
    EXPECT_EQ(n, c.normalised) << c.message;
    // The keywords come from the normalised text, not the raw message, so a failure in the check
    // above usually brings this one down too.
    EXPECT_EQ(kataKunciKB(n), c.keywords) << c.message;
  }
}

// Flattens bound parameters for comparison. Integers get a "#" so that a company id of 7 cannot
// pass for the text "7". Values of other types, NULL included, are left out, so the result can be
// shorter than the parameter list.
std::vector<std::string> textValues(const SqlParams& params) {
  std::vector<std::string> out;
  for (const auto& p : params) {
    if (auto s = std::get_if<std::string>(&p.v))
      out.push_back(*s);
    else if (auto i = std::get_if<int64_t>(&p.v))
      out.push_back("#" + std::to_string(*i));
  }
  return out;
}

// The phrase scores 25 in the question and 15 in the answer but is not tried on the category; each
// keyword scores 10, 4 and 3. Two keywords therefore give 2 + 2 * 3 = 8 terms.
TEST(KnowledgeQueryTest, FAQStatementWithCompanyAndPhrase) {
  auto q = buildFAQQuery("harga kamar", {"harga", "kamar"}, 7);
  EXPECT_EQ(q.sql,
            "SELECT question, answer, category, ((CASE WHEN LOWER(question) LIKE ? THEN 25 ELSE 0 END) + "
            "(CASE WHEN LOWER(answer) LIKE ? THEN 15 ELSE 0 END) + "
            "(CASE WHEN LOWER(question) LIKE ? THEN 10 ELSE 0 END) + (CASE WHEN LOWER(answer) LIKE ? THEN 4 ELSE 0 END) + "
            "(CASE WHEN LOWER(category) LIKE ? THEN 3 ELSE 0 END) + "
            "(CASE WHEN LOWER(question) LIKE ? THEN 10 ELSE 0 END) + (CASE WHEN LOWER(answer) LIKE ? THEN 4 ELSE 0 END) + "
            "(CASE WHEN LOWER(category) LIKE ? THEN 3 ELSE 0 END)) AS score\n"
            "FROM faqs\n"
            "WHERE is_active = 1 AND (company_id = ? OR company_id IS NULL) AND (LOWER(question) LIKE ? OR "
            "LOWER(answer) LIKE ? OR LOWER(question) LIKE ? OR LOWER(answer) LIKE ? OR LOWER(category) LIKE ? OR "
            "LOWER(question) LIKE ? OR LOWER(answer) LIKE ? OR LOWER(category) LIKE ?)\n"
            "HAVING score > 0\n"
            "ORDER BY score DESC, id DESC\n"
            "LIMIT 3");
  const std::vector<std::string> terms = {"%harga kamar%", "%harga kamar%", "%harga%", "%harga%", "%harga%",
                                          "%kamar%",       "%kamar%",       "%kamar%"};
  std::vector<std::string> expected = terms;
  // Parameters are bound by position: 8 terms for the score, then the company id, whose
  // placeholder comes before the LIKEs in WHERE, then the same 8 terms again. That makes 17
  // values, and moving the company condition means moving its value too.
  expected.push_back("#7");
  expected.insert(expected.end(), terms.begin(), terms.end());
  EXPECT_EQ(textValues(q.params), expected);
}

// Company 0 means no company condition and no id parameter. "ok" is too short for a phrase, which
// leaves one keyword on three columns, bound twice: 6 values.
TEST(KnowledgeQueryTest, ShortMessageHasNoPhraseAndUnscopedHasNoCompany) {
  auto faq = buildFAQQuery("ok", {"ok"}, 0);
  EXPECT_EQ(faq.sql,
            "SELECT question, answer, category, ((CASE WHEN LOWER(question) LIKE ? THEN 10 ELSE 0 END) + "
            "(CASE WHEN LOWER(answer) LIKE ? THEN 4 ELSE 0 END) + (CASE WHEN LOWER(category) LIKE ? THEN 3 ELSE 0 END)) "
            "AS score\nFROM faqs\nWHERE is_active = 1 AND (LOWER(question) LIKE ? OR LOWER(answer) LIKE ? OR "
            "LOWER(category) LIKE ?)\nHAVING score > 0\nORDER BY score DESC, id DESC\nLIMIT 3");
  EXPECT_EQ(textValues(faq.params), std::vector<std::string>(6, "%ok%"));

  auto kb = buildKBQuery("spa", {"spa"});  // 3 bytes: no phrase terms
  EXPECT_EQ(kb.sql,
            "SELECT kb.title, kb.content, kc.name, ((CASE WHEN LOWER(kb.keywords) LIKE ? THEN 10 ELSE 0 END) + "
            "(CASE WHEN LOWER(kb.title) LIKE ? THEN 6 ELSE 0 END) + (CASE WHEN LOWER(kb.content) LIKE ? THEN 2 ELSE 0 "
            "END)) AS score\nFROM knowledge_bases kb\nLEFT JOIN knowledge_categories kc ON kb.category_id = kc.id\n"
            "WHERE kb.is_active = 1 AND (LOWER(kb.keywords) LIKE ? OR LOWER(kb.title) LIKE ? OR LOWER(kb.content) "
            "LIKE ?)\nHAVING score > 0\nORDER BY score DESC, kb.id DESC\nLIMIT 4");

  auto phrase = buildKBQuery("halo", {"halo"});  // 4 bytes: three phrase terms first
  // Three phrase terms and three keyword terms, each bound for the score and again for WHERE: 6 *
  // 2 = 12.
  EXPECT_EQ(textValues(phrase.params).size(), 12u);
  EXPECT_EQ(textValues(phrase.params)[0], "%halo%");

  // With no keywords there is nothing to put in the WHERE clause, so the builders return an empty
  // query, which callers must test for before running it.
  EXPECT_TRUE(buildFAQQuery("", {}, 7).empty());
  EXPECT_TRUE(buildKBQuery("", {}).empty());
}

// FAQ: 2 phrase terms + 6 * 3 = 20, bound twice gives 40. Knowledge base: 3 + 6 * 3 = 21, giving
// 42.
TEST(KnowledgeQueryTest, SixKeywordsGiveTwentyAndTwentyOneTerms) {
  std::vector<std::string> six = {"a1", "b2", "c3", "d4", "e5", "f6"};
  EXPECT_EQ(buildFAQQuery("a1 b2 c3 d4 e5 f6", six, 0).params.size(), 40u);
  EXPECT_EQ(buildKBQuery("a1 b2 c3 d4 e5 f6", six).params.size(), 42u);
}

class KnowledgeSearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { VELMORA_REQUIRE_TEST_DB(db_, "ai_knowledge"); }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override {
    // The skip also returns from SetUp, so the null pointer is not dereferenced below and the test
    // body does not run.
    if (!db_) GTEST_SKIP();
    db_->truncateAll();
  }
  KnowledgeSearch search(int64_t companyId = 0) { return KnowledgeSearch(&db_->db(), lifecycle_, log_, companyId); }
  // A null `cat` is stored as SQL NULL, and an empty `company` makes the row visible to every
  // company. A failed insert ends only this helper, not the calling test.
  void faq(const std::string& q, const std::string& a, const char* cat, std::optional<int64_t> company = {},
           int active = 1) {
    ASSERT_TRUE(db_->db().exec("INSERT INTO faqs (question, answer, category, is_active, company_id) VALUES (?, ?, ?, ?, ?)",
                               {q, a, cat ? SqlValue(cat) : SqlValue(), active, company}));
  }
  void kb(const std::string& title, const std::string& content, const std::string& keywords,
          std::optional<int64_t> category = {}, int active = 1) {
    ASSERT_TRUE(db_->db().exec(
        "INSERT INTO knowledge_bases (title, content, keywords, category_id, is_active) VALUES (?, ?, ?, ?, ?)",
        {title, content, keywords, category, active}));
  }
  int64_t category(const std::string& name) {
    auto r = db_->db().exec("INSERT INTO knowledge_categories (name) VALUES (?)", {name});
    return static_cast<int64_t>(r->lastInsertId);
  }

  static std::unique_ptr<TestDatabase> db_;
  // Members are initialised in declaration order: the clock and sink must stay above the lifecycle
  // and logger that are constructed from them.
  FakeClock clock_;
  Lifecycle lifecycle_{clock_};
  CaptureSink sink_;
  Logger log_{sink_, clock_};
};
std::unique_ptr<TestDatabase> KnowledgeSearchTest::db_;

TEST_F(KnowledgeSearchTest, RanksByWeightedScoreAndFormatsBothTables) {
  // "harga kamar": phrase + keywords harga, kamar.
  faq("Berapa harga kamar?", "Mulai 500 ribu.", "Kamar");         // 25+10+10 + 3 = 48
  faq("Jam sarapan?", "Sarapan 06.00, harga termasuk kamar.", "Resto");  // 4+4 = 8
  faq("Harga parkir?", "Gratis.", "Fasilitas");                   // 10
  faq("Kolam renang?", "Buka 24 jam.", "Fasilitas");              // 0: not listed
  const int64_t kamar = category("Kamar");
  // The phrase is the whole normalised message, "berapa harga kamar", so "Harga kamar" in this
  // content earns only the two keyword scores.
  kb("Tarif", "Harga kamar deluxe 700 ribu.", "harga, kamar", kamar);  // 10+2 + 10+2 = 24
  kb("Kamar Suite", "Luas 60 m2.", "suite", kamar);                  // 6
  auto block = search().cariDiKnowledgeBase("Berapa HARGA kamar?");
  EXPECT_EQ(block,
            "Q(Kamar): Berapa harga kamar?\nA: Mulai 500 ribu.\n\n"
            "Q(Fasilitas): Harga parkir?\nA: Gratis.\n\n"
            "Q(Resto): Jam sarapan?\nA: Sarapan 06.00, harga termasuk kamar.\n\n"
            "[Kamar] Tarif:\nHarga kamar deluxe 700 ribu.\n\n"
            "[Kamar] Kamar Suite:\nLuas 60 m2.");
}

// Every row in a table scores the same (each FAQ 25 + 10 = 35), so the id decides the order and
// the limits of 3 and 4 cut off the oldest rows.
TEST_F(KnowledgeSearchTest, RowLimitsAndTiesNewestFirst) {
  for (int i = 1; i <= 5; ++i) faq("wifi " + std::to_string(i), "ada", "Umum");
  for (int i = 1; i <= 6; ++i) kb("wifi " + std::to_string(i), "gratis", "");
  auto block = search().cariDiKnowledgeBase("wifi?");
  EXPECT_EQ(block,
            "Q(Umum): wifi 5\nA: ada\n\n"
            "Q(Umum): wifi 4\nA: ada\n\n"
            "Q(Umum): wifi 3\nA: ada\n\n"
            "[Umum] wifi 6:\ngratis\n\n"
            "[Umum] wifi 5:\ngratis\n\n"
            "[Umum] wifi 4:\ngratis\n\n"
            "[Umum] wifi 3:\ngratis");
}

TEST_F(KnowledgeSearchTest, CategoryFallsBackToUmumAndUnreadableRowsAreSkipped) {
  const int64_t blank = category("");
  kb("Spa", "Buka jam 10.", "spa", blank);
  // The LEFT JOIN keeps this row with a NULL name, which is presented like the blank one. Both
  // rows score 10 + 6 = 16, so the later one comes first.
  kb("Spa pijat", "Reservasi di lobi.", "spa", 9999);  // category row missing
  faq("Spa buka?", "Ya.", nullptr);                     // no category: cannot be presented
  auto block = search().cariDiKnowledgeBase("spa");
  EXPECT_EQ(block, "[Umum] Spa pijat:\nReservasi di lobi.\n\n[Umum] Spa:\nBuka jam 10.");
}

TEST_F(KnowledgeSearchTest, CompanyFilterAppliesToFAQsOnly) {
  faq("Check in jam?", "14.00 (hotel 7)", "FO", 7);
  faq("Check in jam berapa?", "14.00 (umum)", "FO");
  faq("Check in?", "13.00 (hotel 8)", "FO", 8);
  faq("Check in awal?", "nonaktif", "FO", 7, 0);
  kb("Check in", "Kebijakan check in.", "checkin");
  auto scoped = search(7).cariDiKnowledgeBase("check in");
  EXPECT_NE(scoped.find("hotel 7"), std::string::npos);
  EXPECT_NE(scoped.find("(umum)"), std::string::npos);
  EXPECT_EQ(scoped.find("hotel 8"), std::string::npos);
  EXPECT_EQ(scoped.find("nonaktif"), std::string::npos);
  EXPECT_NE(scoped.find("Kebijakan check in."), std::string::npos);
  // Unscoped, three active FAQs match, exactly the FAQ limit. A fourth active match added here
  // could push one of them out.
  auto all = search(0).cariDiKnowledgeBase("check in");
  EXPECT_NE(all.find("hotel 8"), std::string::npos);
  EXPECT_EQ(all.find("nonaktif"), std::string::npos);
}

// "bandara" is the only word found in the row. As seventh keyword it is dropped; as sixth it is
// searched and "lobi" is dropped instead.
TEST_F(KnowledgeSearchTest, OnlyTheFirstSixKeywordsAreSearched) {
  faq("Layanan antar jemput bandara", "Tersedia.", "Transport");
  EXPECT_EQ(search().cariDiKnowledgeBase("ruang rapat aula gedung parkir lobi bandara"), "");
  EXPECT_NE(search().cariDiKnowledgeBase("ruang rapat aula gedung parkir bandara lobi"), "");
}

TEST_F(KnowledgeSearchTest, GuestTextNeverActsAsWildcard) {
  faq("Diskon", "10 persen", "Promo");
  // Normalises to "or 1 1", whose only keyword is "or", found nowhere in the row. The second
  // message normalises to nothing, so no statement runs.
  EXPECT_EQ(search().cariDiKnowledgeBase("%' OR '1'='1"), "");
  EXPECT_EQ(search().cariDiKnowledgeBase("_ %"), "");
}

TEST_F(KnowledgeSearchTest, NothingRunsWithoutDatabaseOrDuringShutdown) {
  faq("Halo", "Selamat datang", "Umum");
  KnowledgeSearch noDb(nullptr, lifecycle_, log_, 0);
  EXPECT_EQ(noDb.cariDiKnowledgeBase("halo"), "");
  // Shows that the row can be found, so the empty result after beginShutdown() comes from the
  // shutdown and not from missing data.
  ASSERT_NE(search().cariDiKnowledgeBase("halo"), "");
  lifecycle_.beginShutdown();
  EXPECT_EQ(search().cariDiKnowledgeBase("halo"), "");
  EXPECT_TRUE(sink_.lines().empty());
}

TEST(KnowledgeSearchFailureTest, AFailingTableIsLoggedAndTheOtherStillSearched) {
  std::unique_ptr<TestDatabase> db;
  VELMORA_REQUIRE_TEST_DB(db, "ai_knowledge_broken");
  db->execScript("DROP TABLE faqs; INSERT INTO knowledge_bases (title, content, keywords) VALUES ('Gym', 'Lantai 3.', 'gym');");
  FakeClock clock;
  Lifecycle lifecycle(clock);
  CaptureSink sink;
  Logger log(sink, clock);
  KnowledgeSearch search(&db->db(), lifecycle, log, 0);
  EXPECT_EQ(search.cariDiKnowledgeBase("gym"), "[Umum] Gym:\nLantai 3.");
  ASSERT_EQ(sink.lines().size(), 1u);
  // rfind from position 0 is a starts-with test; the rest of the line is the error detail and is
  // not compared.
  EXPECT_EQ(sink.lines()[0].rfind("[WARN] Gagal query faqs: ", 0), 0u) << sink.lines()[0];
}

}  // namespace
}  // namespace velmora
