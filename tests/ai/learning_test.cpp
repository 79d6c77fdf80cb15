/*
 * Checks how a chat between guest, bot and staff is turned into an FAQ row. The first three tests
 * cover the text steps alone: stripping a code fence, building the transcript and decoding the
 * model's verdict. The fixture then joins a fake gateway, a test database and a fake clock into
 * one CsLearning; a test stores turns through crm_, scripts the model's answer, calls
 * prosesPembelajaranCS, and reads the outcome from the faqs table, the captured log and the
 * requests that arrived. The database is shared by the suite and emptied before each test, so the
 * order of tests does not matter.
 */
#include "ai/learning.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_clock.hpp"
#include "fake_gateway.hpp"
#include "state/crm_repository.hpp"
#include "test_database.hpp"
#include "whatsapp/reply.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeGateway;
using testing::RawTcpServer;
using testing::TestDatabase;

TEST(LearningTextTest, CodeFenceCleaning) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A fence may carry a json tag, sit between blanks or share one line with the object, and in
  // those cases just the object is left. Text with no fence comes back unchanged.
  const Case cases[] = {
      {"```json\n{\"berguna\": true}\n```", "{\"berguna\": true}"},
      {"  ```\n{\"a\":1}\n```  ", "{\"a\":1}"},
      {"{\"a\":1}", "{\"a\":1}"},
      {"```json{\"a\":1}```", "{\"a\":1}"},
      {"Berikut hasilnya: {\"a\":1}", "Berikut hasilnya: {\"a\":1}"},  // other wrapping stays
  };
  for (const auto& c : cases) EXPECT_EQ(bersihkanCodeFence(c.in), c.out) << c.in;
}

TEST(LearningTextTest, TranscriptHasOneLinePerKnownRole) {
  // The system turn leaves no trace, not even an empty line. The line break inside the last turn
  // is kept, so that one turn covers two lines of the transcript.
  std::vector<TurnChat> turns = {{"user", "Boleh late checkout?"},
                                 {"model", "Saya teruskan ke staf."},
                                 {"system", "ignored"},
                                 {"guest_services", "Bisa sampai jam 14.00,\nbiaya 100 ribu."}};
  EXPECT_EQ(buildTranskrip(turns),
            "Customer: Boleh late checkout?\nBot: Saya teruskan ke staf.\n"
            "CS Admin: Bisa sampai jam 14.00,\nbiaya 100 ribu.\n");
  // With no known role the transcript is an empty string, the state that
  // NothingToLearnMakesNoModelCall later reaches through the database.
  EXPECT_EQ(buildTranskrip({{"system", "x"}}), "");
}

TEST(LearningTextTest, VerdictDecoding) {
  // The extra key "x" is ignored, so a model that adds fields does not spoil its verdict.
  auto full = decodeHasilEkstraksi(R"({"berguna": true, "judul": "J", "konten": "K", "kata_kunci": "a,b", "x": 1})");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->Berguna);
  EXPECT_EQ(full->Judul, "J");
  EXPECT_EQ(full->KataKunci, "a,b");
  auto partial = decodeHasilEkstraksi(R"({"judul": "J"})");
  ASSERT_TRUE(partial);
  // A missing flag decodes as false, so an incomplete verdict is a valid "not useful" and not an
  // error. A flag of the wrong type, as in the next check, fails the whole decoding.
  EXPECT_FALSE(partial->Berguna);
  EXPECT_FALSE(decodeHasilEkstraksi(R"({"berguna": "ya"})"));
  // Valid JSON is not enough, the top level must be an object.
  EXPECT_FALSE(decodeHasilEkstraksi("[]"));
  EXPECT_FALSE(decodeHasilEkstraksi("bukan json"));
}

// Fixture for the end-to-end tests. Members are declared in the order they are needed: sink_ and
// clock_ before log_, and learning_ last, so that it is destroyed before the objects it was built
// from.
class LearningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { VELMORA_REQUIRE_TEST_DB(db_, "ai_learning"); }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so nothing below touches
    // a null db_.
    if (!db_) GTEST_SKIP();
    // The database outlives the single test; rows left by an earlier one would break the exact
    // comparisons of faqs().
    db_->truncateAll();
    GatewaySettings s;
    s.baseUrl = fake_.baseUrl();
    s.apiKey = "k";
    s.modelRingan = "lite";
    gateway_ = std::make_unique<LlmGateway>(http_, clock_, log_, s);
    crm_ = std::make_unique<CrmRepository>(db_->db(), lifecycle_, clock_, log_, CompanyScope{0});
    sessions_ = std::make_unique<SesiChatStore>(*crm_, clock_, log_, 24h);
    learning_ = std::make_unique<CsLearning>(*gateway_, *sessions_, db_->db(), lifecycle_, clock_, log_);
  }
  // Stores one turn for each role the transcript knows. The profile comes first because history
  // cannot be loaded for a guest without a row. A failing ASSERT leaves only this helper, not the
  // calling test.
  void conversation(const std::string& nomor) {
    ASSERT_TRUE(crm_->getOrCreateProfilTamu(nomor));
    ASSERT_TRUE(crm_->recordChatHistory(nomor, "user", "Boleh late checkout?"));
    ASSERT_TRUE(crm_->recordChatHistory(nomor, "model", "Saya teruskan ke staf."));
    ASSERT_TRUE(crm_->recordChatHistory(nomor, "guest_services", "Bisa sampai jam 14.00, biaya 100 ribu."));
  }
  std::vector<std::vector<std::string>> faqs() {
    // IFNULL turns a missing company into the text NULL, so a whole row can be compared as
    // strings. Sorting by id gives the rows a fixed order.
    auto rows = db_->db().query(
        "SELECT question, answer, category, IFNULL(company_id, 'NULL'), is_active, created_at, updated_at FROM faqs "
        "ORDER BY id");
    std::vector<std::vector<std::string>> out;
    for (const auto& r : *rows) {
      std::vector<std::string> v;
      for (size_t i = 0; i < r.size(); ++i) v.push_back(r.text(i));
      out.push_back(v);
    }
    return out;
  }
  std::string answer(const std::string& content) { return testing::completionBody(content); }

  static std::unique_ptr<TestDatabase> db_;
  FakeGateway fake_;
  HttpClient http_{5s};
  FakeClock clock_;
  CaptureSink sink_;
  Logger log_{sink_, clock_};
  Lifecycle lifecycle_{clock_};
  // Held by pointer because they can be built only in SetUp, once db_ is known to exist.
  std::unique_ptr<LlmGateway> gateway_;
  std::unique_ptr<CrmRepository> crm_;
  std::unique_ptr<SesiChatStore> sessions_;
  std::unique_ptr<CsLearning> learning_;
};
// A static member that is not inline needs this definition outside the class. It stays null until
// SetUpTestSuite fills it.
std::unique_ptr<TestDatabase> LearningTest::db_;

// A guest can steer what the summary says; a media marker in it stays text in the knowledge base.
TEST_F(LearningTest, MarkersInTheSummaryAreStoredAsText) {
  conversation("628111");
  // The title carries a document marker and the content an image marker, so both stored columns
  // are put to the test.
  fake_.script({{200, answer(R"({"berguna": true, "judul": "Dokumen [PDF: 1766000000000000000_paspor.pdf]", )"
                             R"("konten": "Kirim [IMG: http://127.0.0.1:9/storage/x.png] ke tamu", "kata_kunci": "x"})")}});
  learning_->prosesPembelajaranCS("628111");
  const auto rows = faqs();
  ASSERT_EQ(rows.size(), 1u);
  // Question and answer are each searched for both kinds of marker. Using the reply code's own
  // reader ties the check to what counts as a marker, not to how the text was altered.
  for (const auto& text : {rows[0][0], rows[0][1]}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(wa::collectMediaMarkers(text).documents.empty());
    EXPECT_TRUE(wa::collectMediaMarkers(text).images.empty());
  }
}

TEST_F(LearningTest, FencedAnswerBecomesAnFAQ) {
  conversation("628111");
  fake_.script({{200, answer("```json\n{\"berguna\": true, \"judul\": \"Kebijakan Late Checkout\", \"konten\": "
                             "\"Late checkout bisa sampai 14.00. Biayanya 100 ribu. \", \"kata_kunci\": \"late, "
                             "checkout\"}\n```")}});
  learning_->prosesPembelajaranCS("628111");
  // The title lands in question and the content in answer. The blank at the end of the content is
  // stored as it came. Exact timestamps can be expected because the fixture runs on a fake clock.
  EXPECT_EQ(faqs(), (std::vector<std::vector<std::string>>{
                        {"Kebijakan Late Checkout", "Late checkout bisa sampai 14.00. Biayanya 100 ribu. ",
                         "CS Learning", "NULL", "1", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"}}));
  EXPECT_TRUE(sink_.contains("[LEARN] ✅ KB baru ditambahkan dari sesi 628111 → \"Kebijakan Late Checkout\""));

  auto req = nlohmann::json::parse(fake_.bodies().at(0));
  EXPECT_EQ(req["model"], "lite");
  EXPECT_EQ(req["temperature"].get<double>(), 0.2);
  EXPECT_EQ(req["max_tokens"], 400);
  // An unset sampling field is left out of the request instead of being sent as null.
  EXPECT_FALSE(req.contains("top_p"));
  ASSERT_EQ(req["messages"].size(), 2u);
  EXPECT_EQ(req["messages"][0]["role"], "system");
  // rfind with position 0 is a prefix test, so the rest of the instruction text may change without
  // breaking this.
  EXPECT_EQ(req["messages"][0]["content"].get<std::string>().rfind("Kamu menganalisis transkrip percakapan", 0), 0u);
  EXPECT_EQ(req["messages"][1]["content"],
            "Customer: Boleh late checkout?\nBot: Saya teruskan ke staf.\nCS Admin: Bisa sampai jam 14.00, biaya 100 "
            "ribu.\n");
}

TEST_F(LearningTest, UnusableVerdictsAreSkipped) {
  // A blank title, empty content, an explicit false and a missing flag all end in the same log
  // line; usefulness alone does not make a row.
  const char* verdicts[] = {
      R"({"berguna": true, "judul": "   ", "konten": "Isi."})",
      R"({"berguna": true, "judul": "Judul", "konten": ""})",
      R"({"berguna": false, "judul": "Judul", "konten": "Isi."})",
      R"({"judul": "Judul", "konten": "Isi."})",
  };
  conversation("628111");
  for (const char* v : verdicts) {
    sink_.clear();
    fake_.script({{200, answer(v)}});
    learning_->prosesPembelajaranCS("628111");
    EXPECT_EQ(sink_.lines(), std::vector<std::string>{"[LEARN] Sesi 628111 tidak menghasilkan Q&A berguna — di-skip."})
        << v;
  }
  // Checked once after the loop, since a row stored for any of the four verdicts would still be
  // there.
  EXPECT_TRUE(faqs().empty());
}

TEST_F(LearningTest, ExtractionFailuresAreLoggedWithoutRetry) {
  conversation("628111");
  // 306 characters in all. The log keeps the first 200, which here means "Maaf, " and 194 times x.
  const std::string longRaw = "Maaf, " + std::string(300, 'x');
  struct Case {
    std::vector<testing::ScriptedReply> replies;
    std::string line;
  };
  // In the 429 case a good second reply is waiting, so a retry would show up as a second arrival.
  // The 201 case has a well-formed body and still fails on its status.
  const std::vector<Case> cases = {
      {{{429, "rate limited"}, {200, answer("{}")}}, "[LEARN] Gagal ekstrak Q&A untuk 628111: status 429: rate limited"},
      {{{201, answer("{}")}}, "[LEARN] Gagal ekstrak Q&A untuk 628111: status 201: " + answer("{}")},
      {{{200, R"({"choices":[]})"}}, "[LEARN] Gagal ekstrak Q&A untuk 628111: respons kosong"},
      {{{200, answer(longRaw)}},
       "[LEARN] Gagal ekstrak Q&A untuk 628111: gagal parse JSON hasil ekstraksi: invalid JSON (raw: " +
           longRaw.substr(0, 200) + ")"},
  };
  for (const auto& c : cases) {
    sink_.clear();
    // arrivals() runs on across the cases, so each case compares against its own starting count.
    int before = fake_.arrivals();
    fake_.script(c.replies);
    learning_->prosesPembelajaranCS("628111");
    EXPECT_EQ(sink_.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(fake_.arrivals() - before, 1);
  }
  sink_.clear();
  fake_.script({{200, "not json"}});
  learning_->prosesPembelajaranCS("628111");
  ASSERT_EQ(sink_.lines().size(), 1u);
  // Only the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_EQ(sink_.lines()[0].rfind("[LEARN] Gagal ekstrak Q&A untuk 628111: gagal parse response: ", 0), 0u);
  EXPECT_TRUE(faqs().empty());
}

TEST_F(LearningTest, ConnectionFailureIsNotRetried) {
  conversation("628111");
  // The second connection would be answered, so a retry would be seen in the count at the end.
  RawTcpServer raw({RawTcpServer::Action::Reset, RawTcpServer::Action::Ok}, answer("{}"));
  GatewaySettings s;
  // raw.url() is the full endpoint while the settings take the base, so the path is cut off its
  // end.
  s.baseUrl = raw.url().substr(0, raw.url().size() - std::string("/chat/completions").size());
  LlmGateway gw(http_, clock_, log_, s);
  CsLearning learning(gw, *sessions_, db_->db(), lifecycle_, clock_, log_);
  // Called directly, so that the error itself can be examined and not just a log line.
  auto r = learning.ekstrakQnADariTranskrip("Customer: halo\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("gagal koneksi: Post ", 0), 0u) << r.error().message;
  EXPECT_EQ(raw.connections(), 1);
}

TEST_F(LearningTest, NothingToLearnMakesNoModelCall) {
  // A guest without a row: the history cannot be loaded.
  learning_->prosesPembelajaranCS("628000");
  EXPECT_EQ(sink_.lines(), std::vector<std::string>{"[LEARN] Gagal load riwayat 628000: sql: no rows in result set"});
  sink_.clear();
  // A guest without stored turns, and one whose turns all have other roles: silent.
  ASSERT_TRUE(crm_->getOrCreateProfilTamu("628111"));
  learning_->prosesPembelajaranCS("628111");
  // The history is no longer empty, but buildTranskrip drops this role and the transcript still
  // is.
  ASSERT_TRUE(crm_->recordChatHistory("628111", "system", "catatan internal"));
  learning_->prosesPembelajaranCS("628111");
  EXPECT_TRUE(sink_.lines().empty());
  // Counts from the start of the test, so it covers all three calls, the failed load included.
  EXPECT_EQ(fake_.arrivals(), 0);
}

}  // namespace
}  // namespace velmora
