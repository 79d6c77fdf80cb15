/*
 * Checks how a guest's chat message is turned into an answer: which model tier gets it, which
 * department an unsure answer points to, and what the whole flow returns, sends, logs and stores.
 * The flow tests run the real gateway client, repositories and answerer against a test database
 * and a fake gateway that plays scripted replies and keeps the request bodies. A test seeds rows,
 * scripts the reply, calls ask, then compares the result with the session turns, the stored
 * history and the captured log. The suite shares one database, emptied before each test, while the
 * other fixture objects are new for each test.
 */
#include "ai/ai.hpp"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "fake_clock.hpp"
#include "fake_gateway.hpp"
#include "test_database.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeGateway;
using testing::ScriptedReply;
using testing::TestDatabase;

// The three names differ so that an expected value identifies its tier. The fixture adds the base
// URL and key that a real call needs.
GatewaySettings models() {
  GatewaySettings s;
  s.modelRingan = "lite";
  s.modelKompleks = "flash";
  s.modelPro = "pro";
  return s;
}

TEST(TentukanModelTest, PicksTheTierFromTheMessage) {
  struct Case {
    // Owns its text because the length rows build their strings at run time; a pointer into those
    // temporaries would dangle once the array is initialized.
    std::string message;
    const char* model;
  };
  // The rows pin order and limits as well as words. "Apa bedanya kamar deluxe dan suite?" also
  // holds words that give Flash elsewhere, yet it goes to Pro, so Pro wins. Without such a word
  // the length decides: 80 characters stay on lite, 81 to 200 give flash, 201 gives pro.
  const Case cases[] = {
      {"Berapa harga kamar deluxe?", "flash"},
      {"Apa bedanya kamar deluxe dan suite?", "pro"},
      {"Halo", "lite"},
      {"deluxe vs suite", "pro"},
      {"deluxevs suite", "flash"},  // " vs " needs its spaces; "suite" is a Flash word
      {"deluxevs", "lite"},
      {"  COMPARE  ", "pro"},
      {std::string(201, 'a'), "pro"},
      {std::string(200, 'a'), "flash"},
      {std::string(81, 'a'), "flash"},
      {std::string(80, 'a'), "lite"},
      // 81 characters but 162 bytes: lengths count characters.
      {[] { std::string s; for (int i = 0; i < 81; ++i) s += "é"; return s; }(), "flash"},
      {[] { std::string s; for (int i = 0; i < 80; ++i) s += "é"; return s; }(), "lite"},
      {"Bisa pesan KAMAR?", "flash"},
  };
  for (const auto& c : cases) EXPECT_EQ(tentukanModel(c.message, models()), c.model) << c.message;
}

// The department is worked out from the guest's own message, not from the model's answer; the flow
// tests below rely on "jam sarapan?" giving resto and "siapa manajer hotel?" giving umum.
TEST(TentukanModelTest, DepartmentOfAnUnsureAnswer) {
  struct Case {
    const char* message;
    const char* dept;
  };
  const Case cases[] = {
      {"jam sarapan?", "resto"},
      {"di mana lobby?", "fo"},
      {"berapa tarif kamar?", "reservasi"},
      {"siapa manajer hotel?", "umum"},
      {"menu meeting room", "resto"},  // resto is tried first
      {"Paket WEDDING di ballroom", "sales"},
  };
  for (const auto& c : cases) EXPECT_EQ(departemenUntukPesan(c.message), c.dept) << c.message;
}

// One stored history row without its id, so that a test can compare a whole conversation as a
// vector.
struct HistoryRow {
  std::string role;
  std::string message;
  bool operator==(const HistoryRow&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HistoryRow; otherwise a failed comparison prints raw bytes.
void PrintTo(const HistoryRow& r, std::ostream* os) { *os << r.role << ": " << r.message; }

class AnswerFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { VELMORA_REQUIRE_TEST_DB(db_, "ai_answer_flow"); }
  // The pointer is static, so without this reset the database object would live on until static
  // destruction at program exit.
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and keeps the test body from running, so nothing below
    // or in a test dereferences a null db_.
    if (!db_) GTEST_SKIP();
    db_->truncateAll();
    settings_ = models();
    // The fake's address is known only at run time, so it is filled in here, before the gateway is
    // built from these settings.
    settings_.baseUrl = fake_.baseUrl();
    settings_.apiKey = "k";
    gateway_ = std::make_unique<LlmGateway>(http_, clock_, log_, settings_);
    crm_ = std::make_unique<CrmRepository>(db_->db(), lifecycle_, clock_, log_, CompanyScope{0});
    sessions_ = std::make_unique<SesiChatStore>(*crm_, clock_, log_, 24h);
    knowledge_ = std::make_unique<KnowledgeSearch>(&db_->db(), lifecycle_, log_, 0);
    // Comes last because it is handed the four objects above by dereferencing their pointers; the
    // session store likewise needs crm_ to exist first.
    answerer_ = std::make_unique<AiAnswerer>(*gateway_, *knowledge_, prompt_, *crm_, *sessions_, lifecycle_, log_);
  }

  // Inserts the lead directly in SQL. A null favourite becomes an empty SqlValue instead of text,
  // which stands for a guest with no known room. A failed ASSERT_TRUE leaves only this helper, and
  // the calling test carries on.
  void guest(const std::string& nomor, const std::string& name, int visits = 0, const char* favourite = nullptr,
             bool vip = false) {
    ASSERT_TRUE(db_->db().exec(
        "INSERT INTO crm_leads (phone_number, name, visit_count, favorite_room, is_vip) VALUES (?, ?, ?, ?, ?)",
        {nomor, name, visits, favourite ? SqlValue(favourite) : SqlValue(), vip}));
  }
  // The category is fixed to Umum, which is where the "Q(Umum)" in the expected fallback text
  // comes from.
  void faq(const std::string& q, const std::string& a) {
    ASSERT_TRUE(db_->db().exec("INSERT INTO faqs (question, answer, category) VALUES (?, ?, 'Umum')", {q, a}));
  }
  // Reads the table with plain SQL instead of going through CrmRepository, so it still works after
  // the lifecycle has begun shutdown. Ordering by id gives insertion order, and an unknown number
  // gives an empty list.
  std::vector<HistoryRow> history(const std::string& nomor) {
    auto rows = db_->db().query(
        "SELECT h.role, h.message FROM crm_customer_histories h JOIN crm_leads l ON l.id = h.crm_lead_id "
        "WHERE l.phone_number = ? ORDER BY h.id",
        {nomor});
    std::vector<HistoryRow> out;
    for (const auto& r : *rows) out.push_back({r.text(0), r.text(1)});
    return out;
  }
  // Needs at least one request to have reached the fake, since back() on an empty list is
  // undefined.
  nlohmann::json lastRequest() { return nlohmann::json::parse(fake_.bodies().back()); }
  // The number is fixed, so guest() must be called with 628111 for the profile to be found. Every
  // call uses the same sesi_, so recorded exchanges pile up across calls within a test.
  JawabanAI ask(const std::string& message, const std::string& model = "flash", const std::string& extra = "") {
    return answerer_->tanyaGeminiAI(sesi_, message, "628111", model, extra);
  }

  static std::unique_ptr<TestDatabase> db_;
  FakeGateway fake_;
  HttpClient http_{5s};
  FakeClock clock_;
  CaptureSink sink_;
  Logger log_{sink_, clock_};
  Lifecycle lifecycle_{clock_};
  AiConfigStore config_;
  PromptBuilder prompt_{config_, clock_};
  GatewaySettings settings_;
  // Members are destroyed in reverse order, so answerer_ goes before the stores, the gateway, the
  // logger and the clock it was built from. Keep new dependencies above their users.
  std::unique_ptr<LlmGateway> gateway_;
  std::unique_ptr<CrmRepository> crm_;
  std::unique_ptr<SesiChatStore> sessions_;
  std::unique_ptr<KnowledgeSearch> knowledge_;
  std::unique_ptr<AiAnswerer> answerer_;
  SesiChat sesi_;
};
std::unique_ptr<TestDatabase> AnswerFlowTest::db_;

// The expected reply when the gateway gives no usable body and no knowledge text takes its place.
// It is spelled out in full, so a change of wording or of the guest's name form fails the tests.
const std::string kForwardRina =
    "Halo Bapak/Ibu Rina, terima kasih telah menghubungi kami. Pesan Anda sedang kami teruskan kepada tim layanan "
    "kami. Mohon kesediaannya untuk menunggu sejenak ya kak 🙏\n\nKetik *0* kapan saja untuk kembali ke Menu Utama.";

// Every row of the outcome table: the returned text and flag, the session turns added and the
// stored history rows added.
TEST_F(AnswerFlowTest, OutcomeTable) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    bool withKnowledge;
    std::string message;
    std::string text;
    bool butuhCS;
    // Only the turns added to the two that each row starts with; historyAdded is the full stored
    // history, because the tables are emptied first.
    std::vector<TurnChat> sessionAdded;
    std::vector<HistoryRow> historyAdded;
  };
  const std::string fallback =
      "Halo Bapak/Ibu Rina, terima kasih telah menghubungi kami. Berikut informasi terkait pertanyaan Anda:\n\n"
      "Q(Umum): Jam sarapan?\nA: Pukul 06.00 sampai 10.00.\n\nJika ada pertanyaan lebih lanjut, tim kami siap membantu "
      "Anda.";
  const std::string resto = pesanHubungiDepartemen("resto", "Rina");
  // The guest's message is stored in every row, even when the call fails, but the model's side is
  // stored only with an accepted or rerouted answer. The session gets both turns or neither.
  // Knowledge replaces the answer only when the gateway itself fails: the undecodable body comes
  // with a matching FAQ and still gives the forwarding text. Rejected and hand-over answers return
  // empty text with butuhCS set.
  const std::vector<Case> cases = {
      {"gateway failed, knowledge found", {{500, "down"}}, true, "jam sarapan?", fallback, false, {},
       {{"user", "jam sarapan?"}}},
      {"gateway failed, no knowledge", {{500, "down"}}, false, "jam sarapan?", kForwardRina, false, {},
       {{"user", "jam sarapan?"}}},
      {"body undecodable", {{200, "<html>oops</html>"}}, true, "jam sarapan?", kForwardRina, false, {},
       {{"user", "jam sarapan?"}}},
      {"empty choices", {{200, R"({"choices":[]})"}}, false, "jam sarapan?", kForwardRina, false, {},
       {{"user", "jam sarapan?"}}},
      {"rejected by the quality check", {{200, testing::completionBody("Oke kak!")}}, false, "jam sarapan?", "", true,
       {}, {{"user", "jam sarapan?"}}},
      {"hand-over marker", {{200, testing::completionBody("[BUTUH_CS]")}}, false, "jam sarapan?", "", true, {},
       {{"user", "jam sarapan?"}}},
      {"hand-over marker inside a sentence",
       {{200, testing::completionBody("Mohon tunggu, saya panggilkan staf. [BUTUH_CS]")}}, false, "jam sarapan?", "",
       true, {}, {{"user", "jam sarapan?"}}},
      {"unsure answer", {{200, testing::completionBody("Maaf, saya tidak yakin soal menu sarapan.")}}, false,
       "jam sarapan?", resto, false, {{"user", "jam sarapan?"}, {"model", resto}},
       {{"user", "jam sarapan?"}, {"model", resto}}},
      {"normal answer", {{200, testing::completionBody("  Sarapan tersedia pukul 06.00-10.00 di Resto Lantai 1.\n")}},
       true, "jam sarapan?", "Sarapan tersedia pukul 06.00-10.00 di Resto Lantai 1.", false,
       {{"user", "jam sarapan?"}, {"model", "Sarapan tersedia pukul 06.00-10.00 di Resto Lantai 1."}},
       {{"user", "jam sarapan?"}, {"model", "Sarapan tersedia pukul 06.00-10.00 di Resto Lantai 1."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->truncateAll();
    guest("628111", "Rina");
    if (c.withKnowledge) faq("Jam sarapan?", "Pukul 06.00 sampai 10.00.");
    const std::vector<TurnChat> before = {{"user", "halo"}, {"model", "Halo kak!"}};
    {
      // Riwayat is written under Mu, and the block ends before ask so that the lock is not held
      // while the flow works on the same session.
      std::lock_guard lock(sesi_.Mu);
      sesi_.Riwayat = before;
    }
    fake_.script(c.replies);
    auto r = ask(c.message);
    EXPECT_EQ(r.teks, c.text);
    EXPECT_EQ(r.butuhCS, c.butuhCS);
    // The flow reports having recorded the exchange exactly when it added it to the session.
    EXPECT_EQ(r.recorded, !c.sessionAdded.empty());
    // The earlier turns must survive in front: a normal answer leaves 2 + 2 = 4 turns, a failed
    // call leaves the original 2.
    std::vector<TurnChat> expectedSession = before;
    expectedSession.insert(expectedSession.end(), c.sessionAdded.begin(), c.sessionAdded.end());
    EXPECT_EQ(SesiChatStore::snapshot(sesi_), expectedSession);
    EXPECT_EQ(history("628111"), c.historyAdded);
  }
}

// The complaint tag in the model's answer, in any letter case: what is returned, whether it is
// a complaint answer, and what the session and the history keep. The guest never sees the tag.
TEST_F(AnswerFlowTest, ComplaintTagInAnyLetterCase) {
  struct Case {
    const char* answer;
    std::string text;
    bool komplain;
  };
  const std::string resto = pesanHubungiDepartemen("resto", "Rina");
  // The space beside a removed tag goes with it. When nothing but the tag was sent, the remaining
  // text is empty and the standard apology is returned instead, still flagged as a complaint.
  const std::vector<Case> cases = {
      {"Mohon maaf atas menu sarapan yang kurang lengkap. [Komplain]",
       "Mohon maaf atas menu sarapan yang kurang lengkap.", true},
      {"Mohon maaf atas menu sarapan yang kurang lengkap. [KOMPLAIN]",
       "Mohon maaf atas menu sarapan yang kurang lengkap.", true},
      {"[komplain] Mohon maaf atas menu sarapan yang kurang lengkap.",
       "Mohon maaf atas menu sarapan yang kurang lengkap.", true},
      {"[kOmPlAiN]", kPermohonanMaafKomplain, true},
      {"[KOMPLAIN]", kPermohonanMaafKomplain, true},
      {"[komplain]", kPermohonanMaafKomplain, true},
      // Taking the inner tag off joins the outer one together; it goes too.
      {"Mohon maaf atas menu sarapan yang kurang lengkap. [KOM[komplain]PLAIN]",
       "Mohon maaf atas menu sarapan yang kurang lengkap.", true},
      // An unsure answer is replaced by the department text, which carries no tag: an ordinary
      // answer, not a complaint one.
      {"Maaf, saya tidak yakin soal menu sarapan. [Komplain]", resto, false},
      {"Maaf, saya tidak yakin soal menu sarapan. [KOMPLAIN]", resto, false},
      // Not the tag: the word alone, or brackets left open.
      {"Kami catat komplain Anda soal menu sarapan.", "Kami catat komplain Anda soal menu sarapan.", false},
      {"Kami catat [komplain Anda soal menu sarapan.", "Kami catat [komplain Anda soal menu sarapan.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    db_->truncateAll();
    guest("628111", "Rina");
    {
      std::lock_guard lock(sesi_.Mu);
      // sesi_ outlives the loop pass, so without this the turns of earlier rows would break the
      // two-turn check below.
      sesi_.Riwayat.clear();
    }
    fake_.script({{200, testing::completionBody(c.answer)}});
    auto r = ask("jam sarapan?");
    EXPECT_EQ(r.teks, c.text);
    EXPECT_EQ(r.komplain, c.komplain);
    EXPECT_FALSE(r.butuhCS);
    EXPECT_TRUE(r.recorded);
    // Session and history keep the cleaned text the guest receives, so the tag cannot come back to
    // the model in a later request.
    EXPECT_EQ(SesiChatStore::snapshot(sesi_), (std::vector<TurnChat>{{"user", "jam sarapan?"}, {"model", c.text}}));
    EXPECT_EQ(history("628111"), (std::vector<HistoryRow>{{"user", "jam sarapan?"}, {"model", c.text}}));
  }
}

TEST_F(AnswerFlowTest, RequestCarriesPromptHistoryAndTierParameters) {
  guest("628111", "Rina", 3, "Deluxe", true);
  {
    std::lock_guard lock(sesi_.Mu);
    sesi_.Riwayat = {{"user", "halo"}, {"model", "Halo kak!"}, {"guest_services", "Saya Dina dari FO."}};
  }
  struct Case {
    const char* model;
    double temperature, topP;
    int maxTokens;
  };
  // An unknown model name is sent as it is, but with the same parameters as flash.
  const Case cases[] = {{"pro", 0.3, 0.75, 1800}, {"lite", 0.6, 0.9, 800}, {"flash", 0.4, 0.8, 1000},
                        {"other-model", 0.4, 0.8, 1000}};
  for (const auto& c : cases) {
    fake_.script({{200, testing::completionBody("Kolam renang buka pukul 06.00 sampai 20.00.")}});
    ask("kolam renang buka jam berapa?", c.model, "Sapa dengan Selamat Pagi.");
    auto req = lastRequest();
    EXPECT_EQ(req["model"], c.model);
    // Exact comparison works because a double written with round-trip digits parses back to the
    // same value; 0.3 that had passed through a float would not match.
    EXPECT_EQ(req["temperature"].get<double>(), c.temperature);
    EXPECT_EQ(req["top_p"].get<double>(), c.topP);
    EXPECT_EQ(req["max_tokens"].get<int>(), c.maxTokens);
  }
  auto req = lastRequest();
  const auto& msgs = req["messages"];
  // system, the 3 turns plus 3 earlier exchanges of this test, the message
  ASSERT_EQ(msgs.size(), 1u + 9u + 1u);
  EXPECT_EQ(msgs[0]["role"], "system");
  const std::string system = msgs[0]["content"];
  EXPECT_NE(system.find("Nama Tamu: Bapak/Ibu Rina\n"), std::string::npos);
  EXPECT_NE(system.find("Konteks Tamu: Tamu ini adalah tamu yang sudah menginap 3 kali sebelumnya. dengan hangat dan "
                        "profesional. Nama tamu: Bapak/Ibu Rina. Kamar favorit sebelumnya: Deluxe. Tamu ini adalah "
                        "tamu VIP Le Velmora Hotel — berikan sapaan dan layanan yang lebih istimewa.\n"),
            std::string::npos);
  EXPECT_NE(system.find("INSTRUKSI KHUSUS UNTUK PESAN INI:\nSapa dengan Selamat Pagi."), std::string::npos);
  EXPECT_EQ(msgs.back(), (nlohmann::json{{"role", "user"}, {"content", "kolam renang buka jam berapa?"}}));

  // A fresh session: staff turns are replayed as the guest's side.
  SesiChat fresh;
  {
    std::lock_guard lock(fresh.Mu);
    fresh.Riwayat = {{"user", "halo"}, {"model", "Halo kak!"}, {"guest_services", "Saya Dina dari FO."}};
  }
  answerer_->tanyaGeminiAI(fresh, "terima kasih", "628111", "flash", "");
  auto m = lastRequest()["messages"];
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[1]["role"], "user");
  EXPECT_EQ(m[2]["role"], "assistant");
  EXPECT_EQ(m[3], (nlohmann::json{{"role", "user"}, {"content", "Saya Dina dari FO."}}));
}

TEST_F(AnswerFlowTest, GuestContextVariants) {
  struct Case {
    const char* name;
    int visits;
    const char* favourite;
    bool vip;
    const char* context;
  };
  // Spaces and line ends are part of the check. With no name and one visit the returning-guest
  // sentence is absent, and the VIP sentence keeps its own leading space, hence the two spaces
  // after the colon.
  const Case cases[] = {
      {"", 0, nullptr, false, "Konteks Tamu: \n"},
      {"", 1, nullptr, true,
       "Konteks Tamu:  Tamu ini adalah tamu VIP Le Velmora Hotel — berikan sapaan dan layanan yang lebih istimewa.\n"},
      {"Budi", 2, nullptr, false,
       "Konteks Tamu: Tamu ini adalah tamu yang sudah menginap 2 kali sebelumnya. dengan hangat dan profesional. Nama "
       "tamu: Bapak/Ibu Budi.\n"},
  };
  for (const auto& c : cases) {
    db_->truncateAll();
    guest("628111", c.name, c.visits, c.favourite, c.vip);
    fake_.script({{200, testing::completionBody("Tentu, kami siap membantu Anda.")}});
    ask("halo");
    const std::string system = lastRequest()["messages"][0]["content"];
    EXPECT_NE(system.find(c.context), std::string::npos) << system;
    // An empty name must give "Bapak/Ibu" directly followed by the line end, with no trailing
    // space.
    EXPECT_NE(system.find(std::string("Nama Tamu: ") + (*c.name ? "Bapak/Ibu " : "Bapak/Ibu") + c.name + "\n"),
              std::string::npos);
  }
}

TEST_F(AnswerFlowTest, UnsureAnswerUsesTheStoredNameUnchangedAndLogsTheRoute) {
  guest("628111", "");
  fake_.script({{200, testing::completionBody("Mohon maaf, tidak ada informasi mengenai hal tersebut.")}});
  auto r = ask("siapa manajer hotel?");
  // The stored name is empty and goes into the department text as it is, without a substitute. The
  // department follows from the question, as the routing line in the log shows.
  EXPECT_EQ(r.teks, pesanHubungiDepartemen("umum", ""));
  EXPECT_TRUE(sink_.contains("[AI] Jawaban TavloLLM terdeteksi ambigu (kata: 'tidak ada informasi') → routing ke departemen"));
  EXPECT_TRUE(sink_.contains("[ROUTING] Pertanyaan 'siapa manajer hotel?' diarahkan ke departemen: umum"));
}

TEST_F(AnswerFlowTest, LogLinesOfKnowledgeAndFailure) {
  guest("628111", "Rina");
  faq("Jam sarapan?", "Pukul 06.00.");
  fake_.script({{401, "bad key"}});
  // The first part has 13 characters, so the log's cut at 50 keeps 37 of the 60 x's. Finding 50
  // characters but not 51 proves the exact cut.
  const std::string longMessage = "jam sarapan? " + std::string(60, 'x');
  ask(longMessage);
  EXPECT_TRUE(sink_.contains("[KB] Data ditemukan untuk: " + longMessage.substr(0, 50)));
  EXPECT_FALSE(sink_.contains("[KB] Data ditemukan untuk: " + longMessage.substr(0, 51)));
  EXPECT_TRUE(sink_.contains("[ERROR AI] Gagal AI call setelah retry: HTTP 401: bad key"));
  EXPECT_TRUE(sink_.contains("[KB FALLBACK] Menggunakan data Knowledge Base langsung karena server AI sedang terkendala."));
  // Drops the lines of the first call, so the checks below can be met only by the second one.
  sink_.clear();
  fake_.script({{200, testing::completionBody("🙏")}});
  ask("zzz");
  EXPECT_TRUE(sink_.contains("[KB] Tidak ada di KB lokal, fallback ke website cache"));
  EXPECT_TRUE(sink_.contains("[ERROR AI] Respons TavloLLM ditolak (respons hanya berisi emoji/simbol)"));
}

TEST_F(AnswerFlowTest, HistoryWriteFailureIsOnlyAWarning) {
  // While shutting down the store refuses every write and the profile lookup: the flow goes on
  // with a profile holding only the number, and the answer still goes out.
  guest("628111", "Rina");
  // This stage refuses database work but still lets the gateway call finish, unlike cancelApp in
  // the last test.
  lifecycle_.beginShutdown();
  fake_.script({{200, testing::completionBody("Check-out paling lambat pukul 12.00.")}});
  auto r = ask("jam checkout?");
  EXPECT_EQ(r.teks, "Check-out paling lambat pukul 12.00.");
  EXPECT_NE(lastRequest()["messages"][0]["content"].get<std::string>().find("Nama Tamu: Bapak/Ibu\n"),
            std::string::npos);
  EXPECT_TRUE(sink_.contains("[WARN] Gagal simpan riwayat user ke DB: shutdown in progress"));
  EXPECT_TRUE(sink_.contains("[WARN] Gagal simpan riwayat model ke DB: shutdown in progress"));
  EXPECT_TRUE(sink_.contains("[AI] TavloLLM menjawab ()"));
  // The session is kept in memory and gets both turns although neither reached the database.
  EXPECT_EQ(SesiChatStore::snapshot(sesi_).size(), 2u);
  EXPECT_TRUE(history("628111").empty());
}

TEST_F(AnswerFlowTest, SessionLockIsFreeWhileTheGatewayIsCalled) {
  guest("628111", "Rina");
  // The last field makes the fake hold this reply until release(), which freezes the flow in the
  // middle of its call.
  fake_.script({{200, testing::completionBody("Resepsionis kami siap 24 jam."), true}});
  auto pending = std::async(std::launch::async, [&] { return ask("resepsionis buka?"); });
  // Without this wait the lock could be tried before the flow has reached the gateway, and the
  // check would prove nothing.
  ASSERT_TRUE(fake_.waitForArrivals(1));
  // Tried from the test's thread while the flow runs on another; calling try_lock on a std::mutex
  // the same thread already owns is undefined.
  EXPECT_TRUE(sesi_.Mu.try_lock());
  // Given back before the reply is released, because the flow still has to record the exchange in
  // this session.
  sesi_.Mu.unlock();
  fake_.release();
  EXPECT_EQ(pending.get().teks, "Resepsionis kami siap 24 jam.");
}

TEST_F(AnswerFlowTest, ShutdownDuringTheCallFallsBackLikeAGatewayFailure) {
  guest("628111", "Rina");
  fake_.script({{200, testing::completionBody("terlambat"), true}});
  auto pending = std::async(std::launch::async, [&] { return ask("jam sarapan?"); });
  ASSERT_TRUE(fake_.waitForArrivals(1));
  lifecycle_.cancelApp();
  // Returns while the reply is still held, so it is the cancellation that ends the call, not the
  // arrival of the answer. Releasing the fake first would let "terlambat" race with it.
  auto r = pending.get();
  fake_.release();
  // No FAQ was added, so this matches the outcome row for a failed gateway without knowledge, and
  // the session stays empty as it does there.
  EXPECT_EQ(r.teks, kForwardRina);
  EXPECT_FALSE(r.butuhCS);
  EXPECT_TRUE(SesiChatStore::snapshot(sesi_).empty());
}

}  // namespace
}  // namespace velmora
