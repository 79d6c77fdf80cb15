// The in-process knowledge index against the real MariaDB: its fold against the collation for
// every BMP character, its results against the two statements over generated tables, and how it
// follows changes to the tables.
#include "ai/knowledge_index.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <tuple>

#include "ai/knowledge.hpp"
#include "ai/knowledge_refresher.hpp"
#include "ai/like_fold.hpp"
#include "fake_clock.hpp"
#include "test_database.hpp"

namespace velmora {
namespace {

using testing::FakeClock;
using testing::TestDatabase;

TEST(LikeFoldTest, FoldsTextOneBytePerCharacter) {
  struct Case {
    const char* text;
    std::string folded;
  };
  const char x = kLikeNoMatch;
  const Case cases[] = {
      {"Café", "cafe"},
      {"KAMAR-Deluxe!", std::string("kamar") + x + "deluxe" + x},
      {"ＷｉＦｉ", "wifi"},                              // full-width forms
      {"harga\u00A0kamar", "harga kamar"},              // no-break space equals the space
      {"stra\u00DFe", std::string("stra") + x + "e"},   // ß expands to two letters: equals none
      {"e\u0301", std::string("e") + x},                // a combining accent is a character of its own
      {"Ä°", std::string("a") + x},                     // İ mis-decoded as Latin-1: Ä, then a symbol
      {"\u0130\u0661", "i1"},                           // İ lower-cases to i; Arabic-Indic one
      {"🏊x", std::string("") + x + "x"},               // supplementary: one character, no match
      {"\xC3", std::string("") + x},                    // a truncated sequence
  };
  for (const auto& c : cases) {
    std::string out = "#";
    appendLikeFold(c.text, out);
    EXPECT_EQ(out, "#" + c.folded) << c.text;
  }
}

// The statements' matching is LOWER(column) LIKE '%p%' with p made of a-z, 0-9 and spaces, one
// character against one: so the fold must give, for each character, the pattern character the
// server says it is LIKE (or none).
TEST(LikeFoldTest, AgreesWithTheServerOnEveryBmpCharacter) {
  std::unique_ptr<TestDatabase> db;
  VELMORA_REQUIRE_TEST_DB(db, "ai_like_fold");
  auto rows = db->db().query(
      "WITH p AS (SELECT CHAR(seq USING utf8mb4) AS c FROM seq_97_to_122\n"
      "  UNION ALL SELECT CHAR(seq USING utf8mb4) FROM seq_48_to_57 UNION ALL SELECT _utf8mb4' ')\n"
      "SELECT s.seq, p.c FROM seq_0_to_65535 s JOIN p\n"
      "WHERE (s.seq < 0xD800 OR s.seq > 0xDFFF)\n"
      "  AND LOWER(CONVERT(CHAR(s.seq USING utf32) USING utf8mb4)) COLLATE utf8mb4_unicode_ci\n"
      "      LIKE p.c COLLATE utf8mb4_unicode_ci");
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<char> server(0x10000, kLikeNoMatch);
  for (const auto& r : *rows) {
    auto cp = static_cast<size_t>(r.integer(0));
    ASSERT_EQ(server[cp], kLikeNoMatch) << "U+" << std::hex << cp << " is like two pattern characters";
    server[cp] = r.text(1).at(0);
  }
  ASSERT_GT(rows->size(), 1000u);  // the query really ran over the plane
  int wrong = 0;
  for (int32_t cp = 0; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const char want = server[static_cast<size_t>(cp)];
    if (likeFoldChar(cp) != want && ++wrong <= 20)
      ADD_FAILURE() << "U+" << std::hex << cp << ": fold " << int(likeFoldChar(cp)) << ", server " << int(want);
  }
  EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------------------------
// Differential: the index against the statements.

using Listed = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>, int>;

class KnowledgeIndexDiffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { VELMORA_REQUIRE_TEST_DB(db_, "ai_knowledge_index"); }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override {
    if (!db_) GTEST_SKIP();
    db_->truncateAll();
  }
  Database& db() { return db_->db(); }

  std::shared_ptr<const KnowledgeIndex> build(int64_t companyId) {
    auto probe = probeKnowledgeTables(db());
    EXPECT_TRUE(probe) << probe.error().message;
    auto index = loadKnowledgeIndex(db(), companyId, probe ? *probe : KnowledgeProbe{});
    EXPECT_TRUE(index) << index.error().message;
    return index ? *index : nullptr;
  }

  // What the statement returns: the three presented columns and the score.
  std::vector<Listed> viaSql(const ScoredQuery& q) {
    std::vector<Listed> out;
    if (q.empty()) return out;
    auto rows = db().query(q.sql, q.params);
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows)
      for (const auto& r : *rows) out.emplace_back(r.opt(0), r.opt(1), r.opt(2), static_cast<int>(r.integer(3)));
    return out;
  }
  static std::optional<std::string> str(const std::optional<std::string_view>& v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }
  static std::vector<Listed> viaIndex(const std::vector<KnowledgeTable::Hit>& hits, std::array<size_t, 2> shown,
                                      bool label) {
    std::vector<Listed> out;
    for (const auto& h : hits)
      out.emplace_back(str(h.columns[shown[0]]), str(h.columns[shown[1]]),
                       label ? str(h.label) : str(h.columns[2]), h.score);
    return out;
  }

  // Compares both tables for one guest message; false (with a failure) when they differ.
  bool same(const KnowledgeIndex& index, int64_t companyId, const std::string& message, bool withKB = true) {
    const std::string normalised = bersihkanTeksKB(message);
    const auto keywords = kataKunciKB(normalised);
    if (keywords.empty()) return true;  // no statement runs
    auto sqlFaq = viaSql(buildFAQQuery(normalised, keywords, companyId));
    auto idxFaq = viaIndex(index.faqs.search(normalised, keywords, kFAQWeights, kFAQLimit), {0, 1}, false);
    EXPECT_EQ(idxFaq, sqlFaq) << "FAQ, company " << companyId << ", message: " << message;
    if (idxFaq != sqlFaq) return false;
    if (!withKB) return true;
    auto sqlKb = viaSql(buildKBQuery(normalised, keywords));
    auto idxKb = viaIndex(index.knowledge.search(normalised, keywords, kKBWeights, kKBLimit), {1, 2}, true);
    EXPECT_EQ(idxKb, sqlKb) << "knowledge base, message: " << message;
    return idxKb == sqlKb;
  }

  void faq(const std::string& q, const std::string& a, std::optional<std::string> cat, std::optional<int64_t> company = {},
           int active = 1) {
    ASSERT_TRUE(db().exec("INSERT INTO faqs (question, answer, category, is_active, company_id) VALUES (?, ?, ?, ?, ?)",
                          {q, a, cat, active, company}));
  }
  void kb(const std::string& title, const std::string& content, std::optional<std::string> keywords,
          std::optional<int64_t> category = {}, int active = 1) {
    ASSERT_TRUE(db().exec(
        "INSERT INTO knowledge_bases (title, content, keywords, category_id, is_active) VALUES (?, ?, ?, ?, ?)",
        {title, content, keywords, category, active}));
  }

  static std::unique_ptr<TestDatabase> db_;
};
std::unique_ptr<TestDatabase> KnowledgeIndexDiffTest::db_;

// Rows built to sit on the edges of the matching: accents, spaces that are and are not spaces,
// phrase boundaries, a middle word that only starts and ends like the phrase's, NULL columns,
// ties, inactive rows and other companies.
TEST_F(KnowledgeIndexDiffTest, EdgeRowsGiveTheStatementsResults) {
  faq("Berapa harga kamar?", "Mulai 500 ribu.", "Kamar");
  faq("HARGA\u00A0KAMAR deluxe", "Hubungi resepsionis", "Kamar", 7);
  faq("harga-kamar suite", "lihat brosur", "Kamar", 8);
  faq("harga  kamar (dua spasi)", "x", std::nullopt);   // NULL category: listed, not shown
  faq("Café & résto buka?", "Buka 06.00–22.00", "Résto");
  faq("stra\u00DFe oder strasse", "ß", "Umum");
  faq("ｗｉｆｉ gratis?", "Ya, Wi-Fi gratis", "Fasilitas");
  faq("wi\u00ADfi lobby", "soft hyphen", "Fasilitas");
  faq("kolam abab renang", "tengah", "Fasilitas");
  faq("kolam ab renang", "tengah tepat", "Fasilitas");
  faq("\u0130zin hewan", "tidak", "Kebijakan", 7, 0);   // inactive
  faq("check-in jam ٢", "14.00", "FO");
  for (int i = 0; i < 5; ++i) faq("wifi sama", "jawaban sama", "Sama");  // ties: newest first
  const int64_t kamar = *db().exec("INSERT INTO knowledge_categories (name) VALUES ('Kamar')").map(
      [](const ExecResult& r) { return static_cast<int64_t>(r.lastInsertId); });
  const int64_t blank = *db().exec("INSERT INTO knowledge_categories (name) VALUES ('')").map(
      [](const ExecResult& r) { return static_cast<int64_t>(r.lastInsertId); });
  kb("Tarif kamar", "Harga kamar deluxe 700 ribu.", "harga, kamar", kamar);
  kb("Spa", "Pijat tradisional", std::nullopt, blank);
  kb("Spa pijat", "Reservasi di lobi.", "spa", 9999);
  kb("WIFI", "kata sandi di kamar", "wifi", std::nullopt, 0);
  for (int i = 0; i < 6; ++i) kb("wifi " + std::to_string(i), "gratis", "");

  for (int64_t company : {0, 7}) {
    auto index = build(company);
    ASSERT_TRUE(index);
    for (const char* m : {"harga kamar", "Berapa HARGA kamar deluxe?", "harga kamar suite", "cafe resto",
                          "strasse", "wifi", "wi fi", "kolam ab renang", "kolam abab renang", "izin hewan",
                          "check in jam 2", "spa", "pijat", "halo", "ok", "sama wifi", "500", "ribu kamar harga"})
      same(*index, company, m);
  }
}

// A few thousand generated rows in two companies and a few hundred generated questions.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string text(int minWords, int maxWords) {
    const int n = minWords + static_cast<int>(rng_() % static_cast<uint32_t>(maxWords - minWords + 1));
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += pick(kSeparators);
      s += word();
    }
    if (rng_() % 3 == 0) s += pick(kEndings);
    return s;
  }
  std::string word() {
    std::string w = pick(kWords);
    switch (rng_() % 8) {
      case 0: for (auto& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); break;
      case 1: w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0]))); break;
      case 2: w += std::to_string(rng_() % 30); break;
      default: break;
    }
    return w;
  }
  // A guest question: words of the vocabulary, or a stretch of a row's text with its
  // punctuation and case (so phrases hit), with stopwords and punctuation around.
  std::string question(const std::vector<std::string>& texts) {
    std::string q;
    if (rng_() % 4 == 0) q += pick(kOpenings);
    if (rng_() % 2 == 0 && !texts.empty()) {
      const std::string& t = texts[rng_() % texts.size()];
      const size_t from = rng_() % (t.size() / 2 + 1);
      size_t len = 6 + rng_() % 30;
      // Whole characters only.
      size_t start = from;
      while (start < t.size() && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) ++start;
      size_t end = std::min(t.size(), start + len);
      while (end < t.size() && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) ++end;
      q += t.substr(start, end - start);
    } else {
      const int n = 1 + static_cast<int>(rng_() % 5);
      for (int i = 0; i < n; ++i) q += (i ? " " : "") + word();
    }
    if (rng_() % 2 == 0) q += "?";
    return q;
  }
  uint32_t next() { return rng_(); }

 private:
  template <size_t N>
  std::string pick(const char* const (&list)[N]) {
    return list[rng_() % N];
  }
  static constexpr const char* kWords[] = {
      "kamar", "harga", "sarapan", "kolam", "renang", "parkir", "bandara", "antar", "jemput", "pijat", "spa",
      "wifi", "lobi", "resepsionis", "deluxe", "suite", "malam", "pagi", "buka", "tutup", "jam", "gratis",
      "room", "price", "breakfast", "pool", "parking", "airport", "shuttle", "free", "night", "open", "menu",
      "café", "résto", "Délùxe", "naïve", "straße", "ＷＩＦＩ", "İzin", "hewan", "٣", "2", "24jam", "100rb",
      "check-in", "check", "in", "ada", "apa", "di", "ke", "hotel", "yang", "dan", "ab", "abab", "ka", "mar",
      "kamarnya", "sar", "ap", "ｋａｍａｒ", "œuvre", "æ", "ø", "ł", "đ", "ñ", "ç", "ü", "ÿ", "ﬁ"};
  static constexpr const char* kSeparators[] = {" ", " ", " ", " ", " ", "  ", "\u00A0", "-", ", ", ". ",
                                                "\n", "/", "\u00AD", "\u3000", "\u2003", "_", "'", "\t"};
  static constexpr const char* kEndings[] = {"?", "!", ".", " 🏊", "…", ")"};
  static constexpr const char* kOpenings[] = {"Halo kak, ", "permisi, ", "Min ", "apakah ", "mau tanya "};
  std::mt19937 rng_;
};

TEST_F(KnowledgeIndexDiffTest, GeneratedTablesAndQuestionsGiveTheStatementsResults) {
  Generator gen(20261216);
  std::vector<std::string> texts;
  auto bulk = [this](const std::string& head, size_t columns, const std::vector<SqlValue>& values) {
    for (size_t i = 0; i < values.size();) {
      std::string sql = head;
      SqlParams params;
      for (size_t row = 0; row < 200 && i < values.size(); ++row) {
        sql += row ? ",(" : "(";
        for (size_t c = 0; c < columns; ++c, ++i) {
          sql += c ? ",?" : "?";
          params.push_back(values[i]);
        }
        sql += ")";
      }
      ASSERT_TRUE(db().exec(sql, params));
    }
  };
  std::vector<SqlValue> cats;
  for (const char* c : {"Kamar", "Résto", "", "Fasilitas", "Umum"}) cats.emplace_back(c);
  bulk("INSERT INTO knowledge_categories (name) VALUES ", 1, cats);

  std::vector<SqlValue> faqs, kbs;
  std::vector<std::string> faqTexts;
  for (int i = 0; i < 1000; ++i) {
    // Every fifth row repeats an earlier one: equal scores fall to the id order.
    if (i % 5 == 4) {
      const auto from = static_cast<long>(gen.next() % static_cast<uint32_t>(i)) * 5;
      const std::vector<SqlValue> copy(faqs.begin() + from, faqs.begin() + from + 5);
      faqs.insert(faqs.end(), copy.begin(), copy.end());
      continue;
    }
    std::string q = gen.text(2, 7), a = gen.text(3, 12);
    texts.push_back(q);
    texts.push_back(a);
    const uint32_t r = gen.next();
    faqs.emplace_back(q);
    faqs.emplace_back(a);
    faqs.push_back(r % 11 == 0 ? SqlValue() : SqlValue(gen.text(1, 2)));
    faqs.emplace_back(r % 9 == 0 ? 0 : 1);
    faqs.push_back(r % 3 == 0 ? SqlValue() : SqlValue(static_cast<int64_t>(7 + r % 2)));
  }
  bulk("INSERT INTO faqs (question, answer, category, is_active, company_id) VALUES ", 5, faqs);
  for (int i = 0; i < 1000; ++i) {
    std::string title = gen.text(1, 4), content = gen.text(4, 16);
    texts.push_back(title);
    texts.push_back(content);
    const uint32_t r = gen.next();
    kbs.emplace_back(title);
    kbs.emplace_back(content);
    kbs.push_back(r % 7 == 0 ? SqlValue() : SqlValue(gen.text(1, 4)));
    kbs.push_back(r % 6 == 0 ? SqlValue() : SqlValue(static_cast<int64_t>(1 + r % 6)));  // 6: no such category
    kbs.emplace_back(r % 10 == 0 ? 0 : 1);
    kbs.push_back(SqlValue(static_cast<int64_t>(7 + r % 2)));
  }
  bulk("INSERT INTO knowledge_bases (title, content, keywords, category_id, is_active, company_id) VALUES ", 6, kbs);

  auto scoped = build(7);
  auto all = build(0);
  ASSERT_TRUE(scoped && all);
  ASSERT_GT(scoped->faqs.rowCount(), 500u);
  int differing = 0, found = 0;
  for (int i = 0; i < 300 && differing < 5; ++i) {
    const std::string q = gen.question(texts);
    if (!same(*scoped, 7, q)) ++differing;
    if (i % 5 == 0 && !same(*all, 0, q, false)) ++differing;
    const std::string normalised = bersihkanTeksKB(q);
    if (!scoped->faqs.search(normalised, kataKunciKB(normalised), kFAQWeights, kFAQLimit).empty()) ++found;
  }
  EXPECT_EQ(differing, 0);
  EXPECT_GT(found, 150);  // the questions do reach the rows
}

// ---------------------------------------------------------------------------------------------
// Following the panel's edits.

class KnowledgeRefreshTest : public KnowledgeIndexDiffTest {
 protected:
  FakeClock clock_;
  Lifecycle lifecycle_{clock_};
  CaptureSink sink_;
  Logger log_{sink_, clock_};
};

TEST_F(KnowledgeRefreshTest, EveryKindOfEditIsSeenAtTheNextCheck) {
  faq("Jam sarapan?", "06.00", "Resto", 7);
  faq("Parkir gratis?", "Ya", "Fasilitas");
  const int64_t cat = *db().exec("INSERT INTO knowledge_categories (name) VALUES ('Kolam')").map(
      [](const ExecResult& r) { return static_cast<int64_t>(r.lastInsertId); });
  kb("Kolam renang", "Buka 07.00", "kolam", cat);
  KnowledgeIndexRefresher refresher(db(), clock_, lifecycle_, log_, 7, std::chrono::seconds(5));
  KnowledgeSearch indexed(&db(), lifecycle_, log_, 7, &refresher);
  KnowledgeSearch sql(&db(), lifecycle_, log_, 7);
  ASSERT_TRUE(refresher.refreshIfChanged());
  const auto first = refresher.current();
  ASSERT_TRUE(first);

  // Edits that leave counts, greatest ids and updated_at as they were are the hard ones.
  const char* edits[] = {
      "UPDATE faqs SET answer = 'Sarapan mulai 06.30' WHERE question = 'Jam sarapan?'",
      "UPDATE faqs SET is_active = 0 WHERE question = 'Parkir gratis?'",
      "UPDATE faqs SET company_id = 8 WHERE question = 'Jam sarapan?'",
      "UPDATE knowledge_categories SET name = 'Rekreasi'",
      "DELETE FROM knowledge_bases",
      "INSERT INTO knowledge_bases (title, content, keywords) VALUES ('Kolam anak', 'Buka 08.00', 'kolam')",
      "UPDATE faqs SET is_active = 1, company_id = NULL, updated_at = '2020-01-01 00:00:00'",
  };
  for (const char* edit : edits) {
    db_->execScript(edit);
    ASSERT_TRUE(refresher.refreshIfChanged());
    for (const char* m : {"jam sarapan", "parkir", "kolam renang", "kolam"})
      EXPECT_EQ(indexed.cariDiKnowledgeBase(m), sql.cariDiKnowledgeBase(m)) << "after: " << edit << "; " << m;
  }
  EXPECT_NE(refresher.current(), first);
}

TEST_F(KnowledgeRefreshTest, UnchangedTablesKeepTheIndexAndAQuietEditIsSeen) {
  faq("Wifi?", "Gratis", "Fasilitas");
  KnowledgeIndexRefresher refresher(db(), clock_, lifecycle_, log_, 0, std::chrono::seconds(5));
  KnowledgeSearch indexed(&db(), lifecycle_, log_, 0, &refresher);
  ASSERT_TRUE(refresher.refreshIfChanged());
  // A build in the second of the last change is taken again once; after that it stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(refresher.refreshIfChanged());
  const auto settled = refresher.current();
  ASSERT_TRUE(refresher.refreshIfChanged());
  EXPECT_EQ(refresher.current(), settled);
  // Long after the last change, an edit that keeps the count, the greatest id and updated_at
  // (a NULL here) is still seen: only the server's own change time tells.
  db_->execScript("UPDATE faqs SET answer = 'Gratis, sandi di kamar'");
  ASSERT_TRUE(refresher.refreshIfChanged());
  EXPECT_EQ(indexed.cariDiKnowledgeBase("wifi"), "Q(Fasilitas): Wifi?\nA: Gratis, sandi di kamar");
}

// The background thread on the real clock: the first index appears, and an edit made while it
// runs reaches the search without anyone asking.
TEST_F(KnowledgeRefreshTest, TheBackgroundThreadPicksUpAnEdit) {
  faq("Antar jemput bandara?", "Ada, 150 ribu", "Transport");
  RealClock clock;  // real waits between probes
  KnowledgeIndexRefresher refresher(db(), clock, lifecycle_, log_, 0, std::chrono::milliseconds(50));
  KnowledgeSearch indexed(&db(), lifecycle_, log_, 0, &refresher);
  refresher.start();
  auto waitFor = [&](auto done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return refresher.current() != nullptr; }));
  db_->execScript("UPDATE faqs SET answer = 'Ada, 175 ribu'");
  EXPECT_TRUE(waitFor([&] { return indexed.cariDiKnowledgeBase("bandara").find("175") != std::string::npos; }));
  refresher.stop();
  EXPECT_TRUE(sink_.lines().empty());
}

// Without an index (the database could not be read when it was to be built) the search runs the
// statements; with one it runs none.
TEST_F(KnowledgeRefreshTest, WithoutAnIndexTheStatementsRun) {
  faq("Laundry?", "Ada, kiloan", "Layanan");
  auto unreachable = Database::open(db_->options());
  ASSERT_TRUE(unreachable);
  ASSERT_TRUE((*unreachable)->close());
  KnowledgeIndexRefresher broken(**unreachable, clock_, lifecycle_, log_, 0, std::chrono::seconds(5));
  EXPECT_FALSE(broken.refreshIfChanged());
  EXPECT_EQ(broken.current(), nullptr);

  int statements = 0;
  db().setStatementObserver([&](std::string_view, const SqlParams&) { ++statements; });
  KnowledgeSearch fallback(&db(), lifecycle_, log_, 0, &broken);
  EXPECT_EQ(fallback.cariDiKnowledgeBase("laundry"), "Q(Layanan): Laundry?\nA: Ada, kiloan");
  EXPECT_EQ(statements, 2);

  KnowledgeIndexRefresher working(db(), clock_, lifecycle_, log_, 0, std::chrono::seconds(5));
  ASSERT_TRUE(working.refreshIfChanged());
  statements = 0;
  KnowledgeSearch indexed(&db(), lifecycle_, log_, 0, &working);
  EXPECT_EQ(indexed.cariDiKnowledgeBase("laundry"), "Q(Layanan): Laundry?\nA: Ada, kiloan");
  EXPECT_EQ(statements, 0);
  db().setStatementObserver(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Panels whose tables carry fewer columns than db/panel_schema.sql: knowledge_categories is only
// known to have id and name, and updated_at may be missing anywhere.

class KnowledgeIndexSchemaTest : public ::testing::Test {
 protected:
  // A fresh database with the panel schema less the updated_at columns of `withoutUpdatedAt`,
  // holding one FAQ and one categorised knowledge row.
  std::unique_ptr<TestDatabase> database(const std::vector<std::string>& withoutUpdatedAt) {
    auto tdb = TestDatabase::create("ai_knowledge_schema");
    if (!tdb) return nullptr;
    for (const auto& table : withoutUpdatedAt) tdb->execScript("ALTER TABLE " + table + " DROP COLUMN updated_at");
    tdb->execScript(
        "INSERT INTO faqs (question, answer, category) VALUES ('Laundry?', 'Ada, kiloan', 'Layanan');"
        "INSERT INTO knowledge_categories (id, name) VALUES (1, 'Kolam');"
        "INSERT INTO knowledge_bases (title, content, keywords, category_id) "
        "VALUES ('Kolam renang', 'Buka 07.00', 'kolam', 1);");
    return tdb;
  }
  // Runs `search` and counts the statements it sends to the database.
  template <typename Search>
  int statementsOf(Database& db, Search&& search) {
    int statements = 0;
    db.setStatementObserver([&](std::string_view, const SqlParams&) { ++statements; });
    search();
    db.setStatementObserver(nullptr);
    return statements;
  }

  FakeClock clock_;
  Lifecycle lifecycle_{clock_};
  CaptureSink sink_;
  Logger log_{sink_, clock_};
};

TEST_F(KnowledgeIndexSchemaTest, TablesWithoutUpdatedAtAreServedByTheIndex) {
  struct Case {
    const char* name;
    std::vector<std::string> withoutUpdatedAt;
  };
  const Case cases[] = {
      {"categories without updated_at", {"knowledge_categories"}},
      {"no table with updated_at", {"faqs", "knowledge_bases", "knowledge_categories"}},
      {"every updated_at there", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tdb = database(c.withoutUpdatedAt);
    if (!tdb) {
      if (testing::dbRequired()) FAIL() << "no test database";
      GTEST_SKIP() << "no test database";
    }
    KnowledgeIndexRefresher refresher(tdb->db(), clock_, lifecycle_, log_, 0, std::chrono::seconds(5));
    KnowledgeSearch indexed(&tdb->db(), lifecycle_, log_, 0, &refresher);
    KnowledgeSearch sql(&tdb->db(), lifecycle_, log_, 0);
    EXPECT_FALSE(refresher.serving());
    Status built = refresher.refreshIfChanged();
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_TRUE(refresher.serving());

    std::string laundry, pool;
    EXPECT_EQ(statementsOf(tdb->db(), [&] {
                laundry = indexed.cariDiKnowledgeBase("laundry");
                pool = indexed.cariDiKnowledgeBase("kolam renang");
              }),
              0)
        << "the index answers";
    EXPECT_EQ(laundry, "Q(Layanan): Laundry?\nA: Ada, kiloan");
    EXPECT_EQ(pool, sql.cariDiKnowledgeBase("kolam renang"));

    // A category renamed: counts and ids stay, only the server's change time tells.
    tdb->execScript("UPDATE knowledge_categories SET name = 'Rekreasi'");
    built = refresher.refreshIfChanged();
    ASSERT_TRUE(built) << built.error().message;
    pool = indexed.cariDiKnowledgeBase("kolam renang");
    EXPECT_NE(pool.find("Rekreasi"), std::string::npos) << pool;
    EXPECT_EQ(pool, sql.cariDiKnowledgeBase("kolam renang"));
  }
}

// A column dropped while the index serves: the probe that still names it fails once and the
// previous index keeps answering; the columns are looked up again and the next check rebuilds.
TEST_F(KnowledgeIndexSchemaTest, AColumnDroppedWhileServingCostsOneCheck) {
  auto tdb = database({});
  if (!tdb) {
    if (testing::dbRequired()) FAIL() << "no test database";
    GTEST_SKIP() << "no test database";
  }
  KnowledgeIndexRefresher refresher(tdb->db(), clock_, lifecycle_, log_, 0, std::chrono::seconds(5));
  KnowledgeSearch indexed(&tdb->db(), lifecycle_, log_, 0, &refresher);
  ASSERT_TRUE(refresher.refreshIfChanged());
  const auto first = refresher.current();

  tdb->execScript("ALTER TABLE knowledge_categories DROP COLUMN updated_at;"
                  "UPDATE faqs SET answer = 'Ada, kiloan dan satuan'");
  EXPECT_FALSE(refresher.refreshIfChanged());
  EXPECT_EQ(refresher.current(), first);
  EXPECT_EQ(indexed.cariDiKnowledgeBase("laundry"), "Q(Layanan): Laundry?\nA: Ada, kiloan");

  Status rebuilt = refresher.refreshIfChanged();
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_EQ(indexed.cariDiKnowledgeBase("laundry"), "Q(Layanan): Laundry?\nA: Ada, kiloan dan satuan");
}

}  // namespace
}  // namespace velmora
