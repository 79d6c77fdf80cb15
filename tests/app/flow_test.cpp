// Guest conversations end to end through the assembled assistant: the fake WhatsApp client
// delivers messages, the real database holds rules and history, a fake gateway answers as the
// model and a fake panel receives the webhooks.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "assistant_fixture.hpp"
#include "child_process.hpp"
#include "exposition_parser.hpp"
#include "app/assistant.hpp"
#include "fake_clock.hpp"
#include "fake_http_server.hpp"
#include "core/metrics.hpp"
#include "pipeline/webhook_delivery.hpp"
#include "test_database.hpp"
#include "whatsapp/testing/fake_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ScriptedReply;

constexpr const char* kGuest = "6281299990001";
constexpr const char* kMenuText = "Halo {namaPanggil}, selamat datang di Le Velmora!\n1. Kamar\n2. Restoran";

class FlowTest : public testing::AssistantFixture {
 protected:
  // The fake clock (the tests move time: working hours, message ages) and the local state file
  // (the intake journal tests read it).
  static testing::AssistantOptions flowOptions() {
    testing::AssistantOptions o;
    o.clock = testing::AssistantOptions::ClockKind::Fake;
    o.localState = true;
    return o;
  }
  FlowTest() : AssistantFixture(flowOptions()) {}
  explicit FlowTest(testing::AssistantOptions options) : AssistantFixture(std::move(options)) {}

  void SetUp() override {
    VELMORA_REQUIRE_TEST_DB(tdb_, "app_flow");
    tdb_->execScript(R"sql(
      INSERT INTO intent_rules (id, intent_name, keywords, response_type, response_text, is_active) VALUES
        (1, 'Menu Utama', '["menu","menu utama"]', 'static', 'Halo {namaPanggil}, selamat datang di Le Velmora!\n1. Kamar\n2. Restoran', 1),
        (2, 'wifi', '["wifi"]', 'static', 'Password WiFi: velmora2026', 1),
        (3, 'barang tertinggal', '["barang tertinggal"]', 'static', 'Kami teruskan ke Housekeeping.', 1);
      UPDATE intent_rules SET is_handoff = 1, handoff_pause_duration = 60, handoff_department = 'Housekeeping',
        handoff_pause_message = 'Housekeeping segera menghubungi Anda.' WHERE id = 3;
      INSERT INTO bot_handoff_rules (name, triggers, reply_message, pause_duration, pause_message, action_type, is_active)
        VALUES ('Corporate', 'corporate rate', 'Tim Sales kami akan menghubungi Anda.', 45, '', 'general', 1);
    )sql");
    startPanel();
    build();
  }

  // Delivers a guest text through the client's event handler and waits until it is handled.
  void guestSays(const std::string& text, const std::string& who = kGuest) {
    auto evt = wa::testing::makeTextEvent(who, text);
    evt.Info.PushName = "Rina";
    evt.Info.Timestamp = clock_.now();
    client_->raise(evt);
    lifecycle().activeWorkers().wait();
  }
  void staffSays(const std::string& text, const std::string& guestChat = kGuest) {
    auto evt = wa::testing::makeTextEvent(guestChat, text);
    evt.Info.IsFromMe = true;
    evt.Info.Sender = wa::JID{"6281100000000", 0, "s.whatsapp.net"};
    evt.Info.Timestamp = clock_.now();
    client_->raise(evt);
    lifecycle().activeWorkers().wait();
  }
  // A message from a guest who writes from a linked identity ("…@lid"), with the phone number
  // the library paired with it (empty: none known).
  void lidGuestSays(const std::string& lid, const std::string& phone, const std::string& text, bool fromMe = false) {
    auto evt = wa::testing::makeTextEvent(lid, text, wa::kHiddenUserServer);
    if (!phone.empty()) evt.Info.SenderAlt = wa::newJID(phone, wa::kDefaultUserServer);
    if (fromMe) {
      evt.Info.IsFromMe = true;
      evt.Info.Sender = wa::JID{"6281100000000", 0, "s.whatsapp.net"};
    }
    evt.Info.PushName = "Dewi";
    evt.Info.Timestamp = clock_.now();
    client_->raise(evt);
    lifecycle().activeWorkers().wait();
  }
  std::vector<std::string> sentTexts() {
    std::vector<std::string> out;
    for (const auto& m : client_->messages()) out.push_back(m.Kind == "image" || m.Kind == "document" ? m.Caption : m.Text);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> history(const std::string& nomor = kGuest) {
    return testing::guestHistory(tdb_->db(), nomor);
  }
  std::vector<std::string> webhookPaths() {
    assistant_->webhooks().waitIdle();
    std::vector<std::string> out;
    for (const auto& r : panel_.requests()) out.push_back(r.path);
    return out;
  }
  bool logged(const std::string& fragment) { return sink_.contains(fragment); }
  // For lines printed by a message task still running: waits up to 10 s for them.
  bool eventuallyLogged(const std::string& fragment) {
    for (int i = 0; i < 2000 && !logged(fragment); ++i) std::this_thread::sleep_for(5ms);
    return logged(fragment);
  }

  testing::FakeClock& clock_ = harness_.fakeClock();
};

TEST_F(FlowTest, FirstMessageGetsTheWelcomeMenuAndIsRemembered) {
  guestSays("selamat malam, mau tanya");
  ASSERT_EQ(sentTexts(), std::vector<std::string>{"Halo Bapak/Ibu Rina, selamat datang di Le Velmora!\n1. Kamar\n2. Restoran"});
  EXPECT_TRUE(logged("[MENU_UTAMA] Pesan pembuka terdeteksi untuk 6281299990001 ("));
  auto h = history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], std::make_pair(std::string("user"), std::string("selamat malam, mau tanya")));
  EXPECT_EQ(h[1].first, "model");
  auto lead = tdb_->db().queryOne("SELECT name, visit_count FROM crm_leads WHERE phone_number = ?", {kGuest});
  ASSERT_TRUE(lead && *lead);
  EXPECT_EQ((*lead)->text(0), "Rina") << "the push name becomes the guest's name";
  EXPECT_EQ((*lead)->integer(1), 2) << "the menu counts a visit and the first contact counts another";
  EXPECT_EQ(gateway_.arrivals(), 0);
  auto items = client_->sent();
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items.front().Presence, "composing");
  EXPECT_EQ(items[items.size() - 2].Presence, "paused");
}

TEST_F(FlowTest, UnansweredQuestionGoesToTheModelAndTheAnswerIsDelivered) {
  guestSays("menu");  // a first contact: the menu intent answers
  client_->clearSent();
  gateway_.script({ScriptedReply{200, testing::completionBody("Kolam renang buka pukul 06.00 sampai 20.00, Kak.")}});
  guestSays("kolam renang buka jam berapa ya?");
  EXPECT_EQ(gateway_.arrivals(), 1);
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Kolam renang buka pukul 06.00 sampai 20.00, Kak."});
  EXPECT_TRUE(logged("[AI] Tidak ada template cocok — meneruskan ke TavloLLM AI..."));
  EXPECT_TRUE(logged("[AI] Model dipilih: flash (Flash)")) << "a facility question goes to the middle tier";
}

TEST_F(FlowTest, StaticIntentAnswersWithoutTheModel) {
  guestSays("menu");
  client_->clearSent();
  guestSays("wifi");
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Password WiFi: velmora2026"});
  EXPECT_TRUE(logged("[INTENT_RULE] Intent 'wifi' cocok (Keyword: 'wifi') -> Balas langsung"));
  EXPECT_EQ(gateway_.arrivals(), 0);
}

TEST_F(FlowTest, HandoffIntentPausesTheBotUntilTheGuestAsksForTheMenu) {
  guestSays("menu");
  guestSays("ada barang tertinggal di kamar");
  EXPECT_TRUE(logged("[INTENT_HANDOFF] Memicu Handoff untuk Intent 'barang tertinggal' (Dept: Housekeeping, Durasi: 60m)"));
  client_->clearSent();
  guestSays("halo? ada orang?");
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Housekeeping segera menghubungi Anda."});
  auto paths = webhookPaths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/api/webhook/general-handoff"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/api/webhook/escalation-reminder"), paths.end());

  client_->clearSent();
  guestSays("menu");
  EXPECT_TRUE(logged("[INFO] Bot di-unpause atas permintaan tamu via keyword 'menu' (nomor: 6281299990001)"));
  ASSERT_EQ(sentTexts().size(), 1u);
  EXPECT_EQ(sentTexts()[0].rfind("Halo Bapak/Ibu Rina", 0), 0u);
}

TEST_F(FlowTest, ComplaintIsApologisedReportedPausedAndHandedToStaff) {
  guestSays("menu");
  client_->clearSent();
  gateway_.script({ScriptedReply{200, testing::completionBody("Mohon maaf atas ketidaknyamanannya, Kak. [KOMPLAIN]")}});
  guestSays("kamar saya kotor sekali, sangat kecewa");
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Mohon maaf atas ketidaknyamanannya, Kak."});
  EXPECT_EQ(assistant_->ownership().getOwnerState(kGuest), "HUMAN");
  EXPECT_TRUE(logged("[KOMPLAIN] Bot dijeda & dialihkan ke Layanan Tamu (HUMAN) untuk 6281299990001 selama 120 menit."));
  auto bodies = gateway_.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("\"model\":\"lite\""), std::string::npos) << "a complaint is answered by the light model";
  auto paths = webhookPaths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/api/webhook/complaint"), paths.end());

  // The next message is not answered while staff own the conversation.
  client_->clearSent();
  guestSays("halo??");
  EXPECT_TRUE(sentTexts().empty());
  EXPECT_EQ(assistant_->ownership().getOwnerState(kGuest), "WAITING_HUMAN");
}

TEST_F(FlowTest, StaffCommandsMoveOwnershipAndStaffRepliesAreRecorded) {
  guestSays("menu");
  client_->clearSent();
  staffSays("!handover 6281299990001");
  EXPECT_EQ(assistant_->ownership().getOwnerState(kGuest), "HUMAN");
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"[BOT] Handover aktif untuk 6281299990001. Bot diam, Guest Services aktif."});

  client_->clearSent();
  guestSays("kapan bisa check in?");
  EXPECT_TRUE(sentTexts().empty()) << "the bot stays silent while staff own the conversation";
  EXPECT_TRUE(logged("[OWNER] Bot diam untuk 6281299990001 (state: WAITING_HUMAN)"));

  staffSays("Bisa mulai jam 14.00 ya Kak");
  EXPECT_EQ(history().back(), std::make_pair(std::string("guest_services"), std::string("Bisa mulai jam 14.00 ya Kak")));
  EXPECT_EQ(assistant_->ownership().getOwnerState(kGuest), "HUMAN");

  staffSays("!selesai");
  EXPECT_EQ(sentTexts().back(), "[BOT] Format: !selesai <nomor_wa> — contoh: !selesai 6281234567890");
  EXPECT_EQ(assistant_->ownership().getOwnerState(kGuest), "HUMAN") << "without a number nothing changes";
}

TEST_F(FlowTest, FormThenOptionTenConfirmsThePayment) {
  guestSays("menu");
  client_->clearSent();
  guestSays("Nama: Budi\nTanggal: 20 Desember\nWaktu: 19:00\nJumlah tamu: 4");
  ASSERT_EQ(sentTexts().size(), 1u);
  EXPECT_EQ(sentTexts()[0].rfind("🔘 KONFIRMASI DAN PEMBAYARAN", 0), 0u);
  client_->clearSent();
  guestSays("10");
  ASSERT_EQ(sentTexts().size(), 1u);
  EXPECT_EQ(sentTexts()[0].rfind("Terima kasih atas konfirmasinya, Bapak/Ibu 🙏", 0), 0u);
  auto paths = webhookPaths();
  ASSERT_NE(std::find(paths.begin(), paths.end(), "/api/webhook/payment-confirmation"), paths.end());
  for (const auto& r : panel_.requests())
    if (r.path == "/api/webhook/payment-confirmation") { EXPECT_NE(r.body.find("Budi"), std::string::npos) << r.body; }
}

TEST_F(FlowTest, HandoffRuleRepliesAndPausesAfterTheWebhook) {
  guestSays("menu");
  client_->clearSent();
  auto evt = wa::testing::makeTextEvent(kGuest, "minta corporate rate untuk kantor kami", wa::kDefaultUserServer, "H-1");
  evt.Info.PushName = "Rina";
  evt.Info.Timestamp = clock_.now();
  client_->raise(evt);
  lifecycle().activeWorkers().wait();
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Tim Sales kami akan menghubungi Anda."});
  webhookPaths();
  // The delivery id comes from the guest's message, so the same message answered again after a
  // restart gives the same id and the panel drops the repeat.
  auto reqs = panel_.requests();
  auto handoff = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.path == "/api/webhook/general-handoff"; });
  ASSERT_NE(handoff, reqs.end());
  EXPECT_EQ(handoff->headers.find("X-Velmora-Delivery")->second, webhookDeliveryId(kGuest, "H-1", "general_handoff"));
  client_->clearSent();
  guestSays("jadi bagaimana?");
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Mohon ditunggu ya kak, Admin/CS kami akan segera merespon pesan Anda."});
}

TEST_F(FlowTest, FiltersDropGroupsAndOldMessagesAndASecondMessageWaitsItsTurn) {
  auto group = wa::testing::makeTextEvent("1203630001", "halo semua", wa::kGroupServer);
  group.Info.IsGroup = true;
  group.Info.Timestamp = clock_.now();
  client_->raise(group);
  auto old = wa::testing::makeTextEvent(kGuest, "pesan lama");
  old.Info.Timestamp = clock_.now() - 2h;
  client_->raise(old);
  lifecycle().activeWorkers().wait();
  EXPECT_TRUE(client_->messages().empty());
  EXPECT_TRUE(logged("[SKIP] Pesan lama diabaikan — ts: "));

  // A message stamped with the very second of the start (whole seconds) is not old.
  lifecycle().setStartupTime(clock_.now() + 300ms);
  auto sameSecond = wa::testing::makeTextEvent(kGuest, "menu");
  sameSecond.Info.Timestamp = std::chrono::floor<std::chrono::seconds>(clock_.now());
  client_->raise(sameSecond);
  lifecycle().activeWorkers().wait();
  EXPECT_FALSE(client_->messages().empty());
  client_->clearSent();

  // Hold the first message inside the model call; a second one waits and is answered after it.
  guestSays("menu");
  client_->clearSent();
  gateway_.script({ScriptedReply{200, testing::completionBody("Jawaban pertama."), true},
                   ScriptedReply{200, testing::completionBody("Jawaban kedua.")}});
  auto first = wa::testing::makeTextEvent(kGuest, "pertanyaan panjang pertama tentang fasilitas");
  first.Info.Timestamp = clock_.now();
  client_->raise(first);
  ASSERT_TRUE(gateway_.waitForArrivals(1));
  auto second = wa::testing::makeTextEvent(kGuest, "pertanyaan kedua", wa::kDefaultUserServer, "MSG2");
  second.Info.Timestamp = clock_.now();
  client_->raise(second);
  EXPECT_TRUE(eventuallyLogged("[INFO] 6281299990001 masih diproses, pesan baru diantrikan (1 menunggu)."));
  // A menu word that waited with it is answered by its rule at once; the question goes to the
  // model after it.
  auto third = wa::testing::makeTextEvent(kGuest, "menu", wa::kDefaultUserServer, "MSG3");
  third.Info.Timestamp = clock_.now();
  client_->raise(third);
  EXPECT_TRUE(eventuallyLogged("[INFO] 6281299990001 masih diproses, pesan baru diantrikan (2 menunggu)."));
  gateway_.release();
  lifecycle().activeWorkers().wait();
  EXPECT_EQ(gateway_.arrivals(), 2);
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"Jawaban pertama.",
                                                   "Halo Bapak/Ibu Tamu, selamat datang di Le Velmora!\n1. Kamar\n2. Restoran",
                                                   "Jawaban kedua."}));
  EXPECT_FALSE(assistant_->pipeline().inFlight(kGuest));
}


// A guest splits one thought over several quick messages while the first is being answered:
// the waiting texts no rule answers are answered once, together; a menu word between them is
// answered by its rule first; the stored history still has every text as its own row.
TEST_F(FlowTest, TextsArrivingDuringAnAnswerAreAnsweredOnceTogether) {
  guestSays("menu");
  client_->clearSent();
  gateway_.script({ScriptedReply{200, testing::completionBody("Jawaban pertama."), true},
                   ScriptedReply{200, testing::completionBody("Jawaban gabungan.")}});
  // Each message runs on a task of its own: the next is raised once the previous one waits.
  int waiting = 0;
  auto say = [&](const std::string& text, const std::string& id) {
    auto evt = wa::testing::makeTextEvent(kGuest, text, wa::kDefaultUserServer, id);
    evt.Info.Timestamp = clock_.now();
    client_->raise(evt);
    if (waiting++ > 0) { ASSERT_TRUE(eventuallyLogged(fmt::format("diantrikan ({} menunggu).", waiting - 1))); }
  };
  say("apakah ada kolam renang untuk anak?", "B1");
  ASSERT_TRUE(gateway_.waitForArrivals(1));
  say("mau tanya juga", "B2");
  say("kamar deluxe masih ada untuk besok?", "B3");
  say("menu", "B4");
  say("berapa harga sarapannya?", "B5");
  gateway_.release();
  lifecycle().activeWorkers().wait();

  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"Jawaban pertama.",
                                                   "Halo Bapak/Ibu Rina, selamat datang di Le Velmora!\n1. Kamar\n2. Restoran",
                                                   "Jawaban gabungan."}));
  ASSERT_EQ(gateway_.arrivals(), 2);
  auto asked = nlohmann::json::parse(gateway_.bodies()[1])["messages"].back();
  EXPECT_EQ(asked["content"], "mau tanya juga\nkamar deluxe masih ada untuk besok?\nberapa harga sarapannya?");
  // Every text is its own history row, in the order the guest sent them: the menu word and its
  // answer stand between the questions, and the model's one answer follows the last of them.
  auto h = history();
  auto at = std::find(h.begin(), h.end(), std::make_pair(std::string("user"), std::string("mau tanya juga")));
  ASSERT_NE(at, h.end());
  const std::vector<std::pair<std::string, std::string>> burstRows(at, h.end());
  EXPECT_EQ(burstRows, (std::vector<std::pair<std::string, std::string>>{
                           {"user", "mau tanya juga"},
                           {"user", "kamar deluxe masih ada untuk besok?"},
                           {"user", "menu"},
                           {"model", "Halo Bapak/Ibu Rina, selamat datang di Le Velmora!\n1. Kamar\n2. Restoran"},
                           {"user", "berapa harga sarapannya?"},
                           {"model", "Jawaban gabungan."}}));
  // The reply quotes nothing joined: in a linked-identity chat it would quote the last text as sent.
  EXPECT_EQ(client_->messages().back().Text, "Jawaban gabungan.");

  // The model's next request carries the burst as the session keeps it: each text a user turn
  // of its own, then the one answer (as a session seeded again from the stored history would).
  gateway_.script({ScriptedReply{200, testing::completionBody("Ada, Kak.")}});
  guestSays("apakah ada antar jemput bandara?");
  ASSERT_EQ(gateway_.arrivals(), 3);
  std::vector<std::pair<std::string, std::string>> sentTurns;
  const auto request = nlohmann::json::parse(gateway_.bodies()[2]);
  for (const auto& m : request["messages"]) sentTurns.emplace_back(m["role"], m["content"]);
  const std::vector<std::pair<std::string, std::string>> burstTurns = {
      {"user", "mau tanya juga"},
      {"user", "kamar deluxe masih ada untuk besok?"},
      {"user", "berapa harga sarapannya?"},
      {"assistant", "Jawaban gabungan."},
      {"user", "apakah ada antar jemput bandara?"}};
  ASSERT_GE(sentTurns.size(), burstTurns.size());
  EXPECT_EQ(std::vector(sentTurns.end() - static_cast<std::ptrdiff_t>(burstTurns.size()), sentTurns.end()), burstTurns);
}

// A restart (or a crash) while a burst's question is at the model: the text a rule answered
// was marked done right after its answer went out, so the next start answers only the question
// and the rule's answer is not sent twice. The burst waits behind a voice note whose
// transcription is slow.
TEST_F(FlowTest, ARestartAtABurstsModelCallAnswersOnlyWhatWasLeft) {
  guestSays("menu");
  client_->clearSent();
  gateway_.script({ScriptedReply{200, testing::completionBody("tidak pernah terkirim"), /*hang=*/true},
                   ScriptedReply{200, testing::completionBody("Late check-out bisa sampai pukul 14.00, Kak.")}});
  const std::string audio = "OggS voice menu";
  client_->addMedia("sha-voice-menu", audio);
  gateway_.transcribes(audio, {{200, "menu", 500ms}});
  auto note = wa::testing::makeTextEvent(kGuest, "", wa::kDefaultUserServer, "V1");
  note.Message = wa::MessageContent{};
  note.Message.AudioMessage = wa::AudioContent{3, true, {}};
  note.Message.AudioMessage->Media.Type = wa::MediaType::Audio;
  note.Message.AudioMessage->Media.FileSHA256 = "sha-voice-menu";
  note.Message.AudioMessage->Media.FileLength = audio.size();
  note.Message.AudioMessage->Media.Mimetype = "audio/ogg; codecs=opus";
  note.Info.Timestamp = clock_.now();
  client_->raise(note);
  int waiting = 0;
  for (const auto& [text, id] : {std::pair{"wifi", "W1"}, std::pair{"apakah bisa late check out?", "L1"}}) {
    auto evt = wa::testing::makeTextEvent(kGuest, text, wa::kDefaultUserServer, id);
    evt.Info.Timestamp = clock_.now();
    client_->raise(evt);
    ASSERT_TRUE(eventuallyLogged(fmt::format("diantrikan ({} menunggu).", ++waiting)));
  }
  ASSERT_TRUE(gateway_.waitForArrivals(1));
  auto unfinishedIds = [&] {
    std::set<std::string> ids;
    const auto entries = assistant_->journal()->unfinished();
    if (entries)
      for (const auto& e : *entries) ids.insert(e.evt.Info.ID);
    return ids;
  };
  // What a crash at this moment leaves in the journal.
  EXPECT_EQ(unfinishedIds(), std::set<std::string>{"L1"});

  lifecycle().beginShutdown();
  lifecycle().cancelApp();
  lifecycle().activeWorkers().wait();
  shutDown();
  gateway_.release();
  renewLifecycle();
  build();
  ASSERT_EQ(replayJournal(), 1u);
  const auto sent = sentTexts();
  ASSERT_EQ(sent.size(), 3u) << ::testing::PrintToString(sent);
  EXPECT_EQ(sent[0].rfind("Halo ", 0), 0u);
  EXPECT_EQ(sent[1], "Password WiFi: velmora2026");
  EXPECT_EQ(sent[2], "Late check-out bisa sampai pukul 14.00, Kak.");
  EXPECT_TRUE(assistant_->journal()->unfinished()->empty());
}

// A pause reminder that could not be sent (WhatsApp is gone, as it is during a shutdown) leaves
// the text unsettled and unrecorded: the next start answers it once.
TEST_F(FlowTest, PauseReminderThatWasNotSentLeavesTheTextForTheNextStart) {
  guestSays("menu");
  guestSays("ada barang tertinggal di kamar");
  client_->clearSent();
  client_->failOn(wa::testing::FakeClient::Op::SendText, "koneksi putus");
  auto evt = wa::testing::makeTextEvent(kGuest, "halo? ada orang?", wa::kDefaultUserServer, "P1");
  evt.Info.Timestamp = clock_.now();
  client_->raise(evt);
  lifecycle().activeWorkers().wait();
  EXPECT_TRUE(logged("[INFO] Bot sedang jeda (paused) untuk 6281299990001, mengirimkan eskalasi reminder."));
  const auto entries = assistant_->journal()->unfinished();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().evt.Info.ID, "P1");
  const auto rows = history();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), std::make_pair(std::string("user"), std::string("halo? ada orang?"))), 0);

  shutDown();
  client_->clearFailures();
  renewLifecycle();
  build();
  gateway_.script({ScriptedReply{200, testing::completionBody("Ada, Kak. Ada yang bisa kami bantu?")}});
  ASSERT_EQ(replayJournal(), 1u);
  EXPECT_EQ(sentTexts().size(), 1u) << ::testing::PrintToString(sentTexts());
  EXPECT_TRUE(assistant_->journal()->unfinished()->empty());
}

TEST_F(FlowTest, GuestMediaIsSavedInsideTheMediaFolderAndRecorded) {
  guestSays("menu");
  client_->addMedia("sha-doc", "%PDF-1.4 bukti transfer");
  client_->addMedia("sha-img", "\xff\xd8\xff foto");
  auto doc = wa::testing::makeTextEvent(kGuest, "", wa::kDefaultUserServer, "DOC1");
  doc.Message.Conversation.reset();
  doc.Message.DocumentMessage = wa::DocumentContent{"bukti transfer", "", "../../etc/passwd", {}};
  doc.Message.DocumentMessage->Media.Type = wa::MediaType::Document;
  doc.Message.DocumentMessage->Media.FileSHA256 = "sha-doc";
  doc.Info.Timestamp = clock_.now();
  client_->raise(doc);
  auto photo = wa::testing::makeTextEvent("6281299990002", "", wa::kDefaultUserServer, "IMG1");
  photo.Message.Conversation.reset();
  photo.Message.ImageMessage = wa::ImageContent{"", {}};
  photo.Message.ImageMessage->Media.FileSHA256 = "sha-img";
  photo.Info.Timestamp = clock_.now();
  client_->raise(photo);
  lifecycle().activeWorkers().wait();

  // The two messages are handled at once, so either file may carry the earlier time stamp.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir_ / "wa_media")) files.push_back(e.path().filename().string());
  ASSERT_EQ(files.size(), 2u) << "both files stay inside the media folder";
  if (!files[0].ends_with(".jpg")) std::swap(files[0], files[1]);
  EXPECT_TRUE(files[0].ends_with(".jpg")) << files[0];
  EXPECT_TRUE(files[1].ends_with("_passwd")) << files[1];
  EXPECT_EQ((fs::status(dir_ / "wa_media" / files[1]).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto row = tdb_->db().queryOne("SELECT media_url, media_type FROM crm_customer_histories WHERE media_url IS NOT NULL");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), "/storage/wa_media/" + files[1]);
  EXPECT_EQ((*row)->text(1), "document");
  EXPECT_TRUE(history("6281299990002").empty()) << "a photo without caption is saved but not answered";
}

TEST_F(FlowTest, ComplaintStoresTheGuestTextOnce) {
  guestSays("menu");
  gateway_.script({ScriptedReply{200, testing::completionBody("Mohon maaf, Kak. [KOMPLAIN]")}});
  guestSays("pelayanan buruk sekali");
  // One guest turn and one answer (without the model's tag) in the history and in the session.
  using Turns = std::vector<std::pair<std::string, std::string>>;
  const Turns want{{"user", "pelayanan buruk sekali"}, {"model", "Mohon maaf, Kak."}};
  auto h = history();
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(Turns(h.end() - 2, h.end()), want);
  int stored = 0;
  for (const auto& [role, text] : h) stored += text == "pelayanan buruk sekali" || text.find("KOMPLAIN") != std::string::npos;
  EXPECT_EQ(stored, 1);
  auto session = assistant_->sessions().snapshot(kGuest);
  ASSERT_TRUE(session);
  Turns turns;
  for (const auto& t : *session) turns.emplace_back(t.Role, t.Teks);
  ASSERT_GE(turns.size(), 2u);
  EXPECT_EQ(Turns(turns.end() - 2, turns.end()), want);
  EXPECT_EQ(std::count(turns.begin(), turns.end(), want[0]), 1);
}

// The gateway is down when a complaint comes in: the guest gets the forwarding text, and the
// history, the session and the panel's complaint carry that text, the one that was sent.
TEST_F(FlowTest, ComplaintAnsweredByTheFallbackRecordsWhatWasSent) {
  guestSays("menu");
  gateway_.script({ScriptedReply{503, "{}"}});
  guestSays("kamar saya kotor sekali, sangat kecewa");
  ASSERT_EQ(sentTexts().size(), 2u);
  const std::string sent = sentTexts().back();
  EXPECT_NE(sent.find("Pesan Anda sedang kami teruskan"), std::string::npos) << sent;
  using Turns = std::vector<std::pair<std::string, std::string>>;
  const Turns want{{"user", "kamar saya kotor sekali, sangat kecewa"}, {"model", sent}};
  auto h = history();
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(Turns(h.end() - 2, h.end()), want);
  auto session = assistant_->sessions().snapshot(kGuest);
  ASSERT_TRUE(session && session->size() >= 2);
  EXPECT_EQ((session->end() - 1)->Teks, sent);
  EXPECT_EQ(assistant_->ownership().getOwnerState(kGuest), "HUMAN");
  assistant_->webhooks().waitIdle();
  auto reqs = panel_.requests();
  auto complaint = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.path == "/api/webhook/complaint"; });
  ASSERT_NE(complaint, reqs.end());
  EXPECT_EQ(nlohmann::json::parse(complaint->body)["reply_text"], sent);
}

// The fallback text that could not be sent is not recorded: the text stays in the journal for
// the next start, which records what it sends then, once.
TEST_F(FlowTest, ComplaintFallbackThatWasNotSentIsNotRecorded) {
  guestSays("menu");
  gateway_.script({ScriptedReply{503, "{}"}});
  client_->failOn(wa::testing::FakeClient::Op::SendText, "koneksi putus");
  client_->failOn(wa::testing::FakeClient::Op::SendExtendedText, "koneksi putus");
  guestSays("kamar saya kotor sekali, sangat kecewa");
  client_->clearFailures();
  const auto h = history();
  EXPECT_EQ(std::count_if(h.begin(), h.end(),
                          [](const auto& row) {
                            return row.first == "model" && row.second.find("Pesan Anda sedang kami teruskan") != std::string::npos;
                          }),
            0)
      << "a fallback that never went out is in the history";
  const auto entries = assistant_->journal()->unfinished();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);
}

TEST_F(FlowTest, AVideoIsHandledLikeACaptionedImageStickersAndPlacesStaySilent) {
  guestSays("menu");
  client_->clearSent();
  client_->addMedia("sha-vid", "ftypmp42 keran bocor");
  auto video = wa::testing::makeTextEvent(kGuest, "", wa::kDefaultUserServer, "VID1");
  video.Message.Conversation.reset();
  video.Message.VideoMessage = wa::VideoContent{"wifi", {}};
  video.Message.VideoMessage->Media.Type = wa::MediaType::Video;
  video.Message.VideoMessage->Media.FileSHA256 = "sha-vid";
  video.Info.Timestamp = clock_.now();
  client_->raise(video);
  lifecycle().activeWorkers().wait();
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Password WiFi: velmora2026"}) << "the caption is the guest's text";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir_ / "wa_media")) files.push_back(e.path().filename().string());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with(".mp4")) << files[0];
  auto row = tdb_->db().queryOne("SELECT media_url, media_type, message FROM crm_customer_histories WHERE media_url IS NOT NULL");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), "/storage/wa_media/" + files[0]);
  EXPECT_EQ((*row)->text(1), "video");
  EXPECT_EQ((*row)->text(2), "wifi");

  // Kinds the assistant does not answer: nothing sent, nothing recorded, no file. (Voice notes
  // are heard: tests/app/voice_note_flow_test.cpp.)
  client_->clearSent();
  const size_t rows = history().size();
  struct Silent {
    const char* name;
    std::function<void(wa::MessageContent&)> fill;
  };
  const std::vector<Silent> silent = {
      {"sticker", [](wa::MessageContent& m) { m.OtherKind = "stickerMessage"; }},
      {"location", [](wa::MessageContent& m) { m.OtherKind = "locationMessage"; }},
      {"contact", [](wa::MessageContent& m) { m.OtherKind = "contactMessage"; }},
  };
  for (const auto& c : silent) {
    auto evt = wa::testing::makeTextEvent(kGuest, "", wa::kDefaultUserServer, std::string("S-") + c.name);
    evt.Message.Conversation.reset();
    c.fill(evt.Message);
    evt.Info.Timestamp = clock_.now();
    client_->raise(evt);
    lifecycle().activeWorkers().wait();
    EXPECT_TRUE(client_->messages().empty()) << c.name;
  }
  EXPECT_EQ(history().size(), rows);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "wa_media"), fs::directory_iterator()), 1);
}

// In a linked-identity chat every reply quotes the guest: the one answer to a burst quotes the
// burst's last message as the guest sent it, not the joined texts.
TEST_F(FlowTest, AnswerToABurstQuotesTheLastMessageAsSent) {
  const std::string lid = "99887766554433";
  lidGuestSays(lid, "", "menu");
  client_->clearSent();
  gateway_.script({ScriptedReply{200, testing::completionBody("Jawaban pertama."), true},
                   ScriptedReply{200, testing::completionBody("Jawaban gabungan.")}});
  auto say = [&](const std::string& text, const std::string& id) {
    auto evt = wa::testing::makeTextEvent(lid, text, wa::kHiddenUserServer, id);
    evt.Info.Timestamp = clock_.now();
    client_->raise(evt);
  };
  say("apakah ada kolam renang anak?", "L1");
  ASSERT_TRUE(gateway_.waitForArrivals(1));
  say("mau tanya juga", "L2");
  ASSERT_TRUE(eventuallyLogged("diantrikan (1 menunggu)."));
  say("parkirnya gratis?", "L3");
  ASSERT_TRUE(eventuallyLogged("diantrikan (2 menunggu)."));
  gateway_.release();
  lifecycle().activeWorkers().wait();
  const auto sent = client_->messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Text, "Jawaban gabungan.");
  ASSERT_TRUE(sent[1].Quote && sent[1].Quote->Content);
  EXPECT_EQ(sent[1].Quote->StanzaID, "L3");
  EXPECT_EQ(sent[1].Quote->Content->text(), "parkirnya gratis?");
}

// Read receipts: a rule answer, a burst answered in two parts and a message staff take over
// after the bot stayed silent; with WA_READ_RECEIPTS off nothing is marked.
class ReadReceiptsFlowTest : public FlowTest {
 protected:
  std::vector<std::pair<std::string, std::vector<std::string>>> playAndCollectReads() {
    auto say = [&](const std::string& text, const std::string& id) {
      auto evt = wa::testing::makeTextEvent(kGuest, text, wa::kDefaultUserServer, id);
      evt.Info.Timestamp = clock_.now();
      client_->raise(evt);
    };
    say("menu", "R1");
    lifecycle().activeWorkers().wait();
    gateway_.script({ScriptedReply{200, testing::completionBody("Jawaban pertama."), true},
                     ScriptedReply{200, testing::completionBody("Jawaban gabungan.")}});
    say("apakah ada kolam renang untuk anak?", "B1");
    EXPECT_TRUE(gateway_.waitForArrivals(1));
    say("mau tanya juga", "B2");
    EXPECT_TRUE(eventuallyLogged("diantrikan (1 menunggu)."));
    say("parkirnya gratis?", "B3");
    EXPECT_TRUE(eventuallyLogged("diantrikan (2 menunggu)."));
    gateway_.release();
    lifecycle().activeWorkers().wait();
    staffSays("!handover " + std::string(kGuest));
    say("halo? masih ada orang?", "H1");  // silent: the chat is with staff
    lifecycle().activeWorkers().wait();
    const size_t beforeTakeover = client_->reads().size();
    staffSays("!handover " + std::string(kGuest));
    EXPECT_EQ(sentTexts().back(), "[BOT] Handover aktif untuk 6281299990001. Bot diam, Guest Services aktif.");
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& r : client_->reads()) out.emplace_back(r.Chat.toString(), r.IDs);
    if (!out.empty()) {
      EXPECT_EQ(beforeTakeover, out.size() - 1) << "H1 was marked only when staff took the chat";
    }
    return out;
  }
  explicit ReadReceiptsFlowTest(bool on) : FlowTest(options(on)) {}
  ReadReceiptsFlowTest() : ReadReceiptsFlowTest(true) {}
  static testing::AssistantOptions options(bool on) {
    testing::AssistantOptions o = flowOptions();
    o.readReceipts = on;
    return o;
  }
};
class ReadReceiptsOffFlowTest : public ReadReceiptsFlowTest {
 protected:
  ReadReceiptsOffFlowTest() : ReadReceiptsFlowTest(false) {}
};

TEST_F(ReadReceiptsFlowTest, AnsweredMessagesAndChatsTakenByStaffAreMarkedRead) {
  const std::string chat = std::string(kGuest) + "@s.whatsapp.net";
  using Reads = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(playAndCollectReads(), (Reads{{chat, {"R1"}}, {chat, {"B1"}}, {chat, {"B2", "B3"}}, {chat, {"H1"}}}));
}

TEST_F(ReadReceiptsOffFlowTest, NothingIsMarkedReadWithTheSettingOff) {
  EXPECT_TRUE(playAndCollectReads().empty());
  EXPECT_EQ(sentTexts().size(), 5u) << "the answers themselves are unchanged";
}

// Staff answered on the hotel's phone while the assistant was down: those replies, delivered
// after the restart with their old time stamps, still hand the chat to staff and are stored,
// in the order they were typed; only a macro, which would now speak to the guest for staff,
// is not sent.
TEST_F(FlowTest, StaffRepliesTypedWhileTheAssistantWasDownStillHandTheChatToStaff) {
  guestSays("menu");
  client_->clearSent();
  aiConfig_.update([](DynamicAiConfig& c) { c.BotTriggers = {{"promo", "Promo Desember: diskon 20%.", ""}}; });
  auto staffOld = [&](const std::string& text, Duration age) {
    auto evt = wa::testing::makeTextEvent(kGuest, text);
    evt.Info.IsFromMe = true;
    evt.Info.Sender = wa::JID{"6281100000000", 0, "s.whatsapp.net"};
    evt.Info.Timestamp = clock_.now() - age;
    client_->raise(evt);
  };
  staffOld("Baik kak, kamar sudah kami siapkan.", 2h);
  staffOld("promo", 2h);
  lifecycle().activeWorkers().wait();
  EXPECT_EQ(assistant_->ownership().getOwnerState(kGuest), "HUMAN");
  EXPECT_TRUE(client_->messages().empty()) << "a macro typed before the start is not sent";
  EXPECT_TRUE(logged("[ADMIN MACRO] Trigger 'promo' diketik sebelum bot berjalan; tidak dikirim ke 6281299990001."));
  auto h = history();
  EXPECT_NE(std::find(h.begin(), h.end(), std::make_pair(std::string("guest_services"),
                                                          std::string("Baik kak, kamar sudah kami siapkan."))),
            h.end());
  guestSays("oke terima kasih");
  EXPECT_TRUE(client_->messages().empty()) << "the bot does not answer over staff";

  // A reply and then "!selesai", both from before the start, arrive back to back: the chat ends
  // with the bot, as staff left it.
  staffOld("Sama-sama kak.", 90min);
  staffOld(std::string("!selesai ") + kGuest, 89min);
  lifecycle().activeWorkers().wait();
  EXPECT_EQ(assistant_->ownership().getOwnerState(kGuest), "BOT");
}

// Staff who take the chat while a guest's question waits for the model (a reply typed on the
// phone, or one WhatsApp delivers right behind the question after an outage, handled on its own
// thread) are not answered over: the question is recorded, the model is not asked, nothing goes
// to the guest.
TEST_F(FlowTest, StaffTakingTheChatWhileAQuestionWaitsForTheModelKeepTheBotSilent) {
  guestSays("menu");
  client_->clearSent();
  const size_t asked = gateway_.requests().size();
  std::atomic<bool> taken{false};
  clock_.onSleep([&](Duration d) {
    if (d != 2500ms || taken.exchange(true)) return;
    auto staff = wa::testing::makeTextEvent(kGuest, "Halo kak, saya bantu cek dulu ya.");
    staff.Info.IsFromMe = true;
    staff.Info.Sender = wa::JID{"6281100000000", 0, "s.whatsapp.net"};
    staff.Info.Timestamp = clock_.now();
    client_->raise(staff);
    for (int i = 0; i < 2000 && assistant_->ownership().getOwnerState(kGuest) != "HUMAN"; ++i)
      std::this_thread::sleep_for(5ms);
  });
  guestSays("apakah ada antar jemput bandara?");
  clock_.onSleep(nullptr);
  ASSERT_TRUE(taken);
  EXPECT_EQ(assistant_->ownership().getOwnerState(kGuest), "HUMAN");
  EXPECT_TRUE(client_->messages().empty()) << client_->messages()[0].Text;
  EXPECT_EQ(gateway_.requests().size(), asked) << "the model was asked although staff had the chat";
  EXPECT_TRUE(logged("[OWNER] Bot diam untuk 6281299990001 (state: HUMAN)"));
  const auto h = history();
  EXPECT_NE(std::find(h.begin(), h.end(), std::make_pair(std::string("user"), std::string("apakah ada antar jemput bandara?"))),
            h.end());
}

// Guests who write while the assistant is not connected (a restart, an outage) and whose
// messages WhatsApp delivers afterwards: young ones are answered once, older ones are recorded
// and left to staff, and what an earlier connection received is not taken again.
TEST_F(FlowTest, MessagesDeliveredAfterAnOutageAreAnsweredOnceOrLeftToStaff) {
  BacklogWindow* window = assistant_->backlog();
  ASSERT_NE(window, nullptr);
  // The connection was lost 40 minutes ago.
  clock_.advance(-40min);
  window->disconnected();
  clock_.advance(40min);
  struct Case {
    const char* name;
    const char* who;
    Duration age;
    bool answered;
    bool recorded;
    const char* line;
  };
  const Case cases[] = {
      {"written during the outage, young", "6281299990101", 5min, true, true, "[MASUK] Dari: 6281299990101"},
      {"written during the outage, too old", "6281299990102", 35min, false, true,
       "[WARN] Pesan tamu 6281299990102 diterima terlambat saat bot tidak terhubung"},
      {"received before the outage", "6281299990103", 50min, false, false, "[SKIP] Pesan lama diabaikan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->clearSent();
    auto evt = wa::testing::makeTextEvent(c.who, "apakah bisa late check-out?");
    evt.Info.Timestamp = clock_.now() - c.age;
    gateway_.script({ScriptedReply{200, testing::completionBody("Bisa, sampai pukul 14.00.")}});
    client_->raise(evt);
    lifecycle().activeWorkers().wait();
    // WhatsApp delivers the same message again (its receipt was lost): nothing happens twice.
    client_->raise(evt);
    lifecycle().activeWorkers().wait();
    EXPECT_TRUE(logged(c.line));
    const auto h = history(c.who);
    const auto rows = std::count(h.begin(), h.end(), std::make_pair(std::string("user"), std::string("apakah bisa late check-out?")));
    EXPECT_EQ(rows, c.recorded ? 1 : 0);
    size_t answers = 0;
    for (const auto& m : client_->messages()) answers += m.To.User == c.who && !m.Text.empty();
    EXPECT_EQ(answers, c.answered ? 1u : 0u);
  }
}

// The connection dies without a word: Baileys notices only by its keep-alive (a ping every 30 s,
// the socket ended once nothing arrived for 35 s), up to a minute later. What guests wrote in
// that minute is delivered after the reconnect, stamped before the loss was noticed, and is
// answered once; what the connection before the loss received and answered, delivered again
// (its receipt was lost with the socket), is not answered a second time.
TEST_F(FlowTest, MessagesWrittenWhileALostConnectionWentUnnoticedAreAnsweredAfterTheReconnect) {
  struct Case {
    const char* name;
    const char* who;
    Duration beforeLoss;  // how long before the loss was noticed the guest wrote
    bool answeredBefore;  // the connection before the loss received and answered it
    int answers;          // answers to the guest after the reconnect
  };
  const Case cases[] = {
      {"received long before it", "6281299990114", 10min, true, 0},
      {"answered 30 s before it, delivered again", "6281299990113", 30s, true, 0},
      {"written 55 s before it", "6281299990112", 55s, false, 1},
      {"written 20 s before the loss was noticed", "6281299990111", 20s, false, 1},
  };
  auto stamped = [&](const Case& c, TimePoint at) {
    auto evt = wa::testing::makeTextEvent(c.who, "menu", wa::kDefaultUserServer, std::string("LOST-") + c.who);
    evt.Info.PushName = "Rina";
    evt.Info.Timestamp = std::chrono::floor<std::chrono::seconds>(at);
    return evt;
  };
  const TimePoint lossNoticed = clock_.now() + 15min;
  for (const auto& c : cases) {
    if (!c.answeredBefore) continue;
    clock_.set(lossNoticed - c.beforeLoss);
    client_->raise(stamped(c, clock_.now()));
    lifecycle().activeWorkers().wait();
  }
  clock_.set(lossNoticed);
  client_->raise(wa::DisconnectedEvent{});
  clock_.advance(3min);
  client_->raise(wa::ConnectedEvent{});
  client_->clearSent();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // WhatsApp delivers the backlog after the reconnect, and may deliver a message twice.
    for (int delivery = 0; delivery < 2; ++delivery) {
      client_->raise(stamped(c, lossNoticed - c.beforeLoss));
      lifecycle().activeWorkers().wait();
    }
    int answers = 0;
    for (const auto& m : client_->messages()) answers += m.To.User == c.who && !m.Text.empty();
    EXPECT_EQ(answers, c.answers);
  }
}

// A message from the hotel's own number that WhatsApp does not mark as the account's own (the
// account's chat with itself) is no guest: the bot does not answer itself.
TEST_F(FlowTest, HotelsOwnNumberIsNeverAGuest) {
  // Not marked as the account's own, by its phone number and by its linked identity.
  struct Case {
    const char* name;
    wa::MessageEvent evt;
    std::string logLine;
  };
  auto byLid = wa::testing::makeTextEvent("99887766554400", "halo", wa::kHiddenUserServer);
  byLid.Info.SenderAlt = wa::newJID("6281100000000", wa::kDefaultUserServer);
  const Case cases[] = {
      {"phone number", wa::testing::makeTextEvent("6281100000000", "halo"),
       "[SKIP] Pesan dari nomor hotel sendiri (6281100000000@s.whatsapp.net) bukan pesan tamu."},
      {"linked identity", byLid, "[SKIP] Pesan dari nomor hotel sendiri (99887766554400@lid) bukan pesan tamu."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto evt = c.evt;
    evt.Info.Timestamp = clock_.now();
    client_->raise(evt);
    lifecycle().activeWorkers().wait();
    EXPECT_TRUE(client_->messages().empty());
    EXPECT_TRUE(logged(c.logLine));
    EXPECT_TRUE(history("6281100000000").empty());
    EXPECT_TRUE(history("99887766554400").empty());
  }
}

// A restart: what a guest writes between the old process's stop and the new one's start is
// answered by the new one, although it is older than the new start.
TEST_F(FlowTest, GuestWritingDuringARestartIsAnswered) {
  guestSays("menu");
  shutDown();
  renewLifecycle();
  clock_.advance(3min);
  build();
  client_->clearSent();
  auto evt = wa::testing::makeTextEvent(kGuest, "wifi");
  evt.Info.Timestamp = clock_.now() - 2min;  // written while no process was connected
  ASSERT_LT(evt.Info.Timestamp, lifecycle().startupTime());
  client_->raise(evt);
  lifecycle().activeWorkers().wait();
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Password WiFi: velmora2026"});
}

// A guest writes while the shutdown is under way (WhatsApp has delivered and acknowledged the
// message, so it is never delivered again): no turn is started for it, it is kept in the
// journal, and the next start answers it once; a copy WhatsApp delivers again after the
// restart is not answered a second time.
TEST_F(FlowTest, MessagesArrivingDuringShutdownAreAnsweredOnceAfterTheRestart) {
  guestSays("menu");
  client_->clearSent();
  auto evt = wa::testing::makeTextEvent(kGuest, "wifi", wa::kDefaultUserServer, "SD1");
  evt.Info.Timestamp = clock_.now();
  lifecycle().beginShutdown();
  client_->raise(evt);
  lifecycle().activeWorkers().wait();
  EXPECT_TRUE(client_->messages().empty());
  EXPECT_TRUE(logged("[SHUTDOWN] Pesan SD1 dari 6281299990001 disimpan; dijawab setelah bot berjalan lagi."));
  const auto entries = assistant_->journal()->unfinished();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().evt.Info.ID, "SD1");

  shutDown();
  renewLifecycle();
  clock_.advance(1min);
  build();
  ASSERT_EQ(replayJournal(), 1u);
  client_->raise(evt);
  lifecycle().activeWorkers().wait();
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Password WiFi: velmora2026"});
  EXPECT_TRUE(assistant_->journal()->unfinished()->empty());
}

TEST_F(FlowTest, ModelAskingForStaffHandsOverWithTheContactNotice) {
  guestSays("menu");
  client_->clearSent();
  gateway_.script({ScriptedReply{200, testing::completionBody("[BUTUH_CS]")}});
  guestSays("saya mau ubah tanggal menginap yang sudah dibayar");
  EXPECT_EQ(assistant_->ownership().getOwnerState(kGuest), "HUMAN");
  auto sent = sentTexts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("https://wa.me/"), std::string::npos) << sent[0];
  EXPECT_EQ(history().back().second, sent[0]) << "the notice is part of the stored conversation";
}

TEST_F(FlowTest, SelesaiLearnsThenClearsTheConversationAndThanksTheGuest) {
  guestSays("menu");
  staffSays("!handover 6281299990001");
  guestSays("apakah ada airport transfer?");
  staffSays("Ada Kak, Rp 250.000 sekali jalan.");
  gateway_.script({ScriptedReply{200, testing::completionBody(
                       R"({"berguna":true,"judul":"Airport transfer","konten":"Ada airport transfer, Rp 250.000 sekali jalan.","kata_kunci":"airport, transfer"})")}});
  client_->clearSent();
  staffSays("!selesai 6281299990001");
  EXPECT_EQ(assistant_->ownership().getOwnerState(kGuest), "BOT");
  EXPECT_TRUE(history().empty()) << "the finished conversation's history is cleared";
  auto faq = tdb_->db().queryInt("SELECT COUNT(*) FROM faqs WHERE answer LIKE ?", {"%250.000%"});
  ASSERT_TRUE(faq);
  EXPECT_EQ(*faq, 1) << "learning ran before the history was cleared";
  ASSERT_FALSE(sentTexts().empty());
  EXPECT_EQ(sentTexts().back().rfind("Terima kasih telah menghubungi Le Velmora", 0), 0u) << sentTexts().back();
  EXPECT_TRUE(logged("[ADMIN] !selesai — 6281299990001 direset ke BOT oleh Guest Services Officer."));
}

TEST_F(FlowTest, OutsideWorkingHoursTheGuestIsQueuedToldOnceAndAnsweredAtOpening) {
  // 2026-01-01 00:00 UTC is 07:00 WIB: before the 08:00 opening.
  tdb_->execScript(R"sql(
    INSERT INTO settings (`key`, value) VALUES ('bot_schedule_enabled', '1'), ('bot_schedule_timezone', 'Asia/Jakarta'),
      ('bot_schedule_open_time', '08:00'), ('bot_schedule_close_time', '22:00');
  )sql");
  guestSays("apakah restoran sudah buka?");
  clock_.advance(5min);
  guestSays("saya mau pesan sarapan");
  auto sent = sentTexts();
  ASSERT_EQ(sent.size(), 1u) << "the offline notice goes out once";
  auto queued = tdb_->db().queryOne("SELECT status, message_count FROM bot_offline_queues WHERE phone_number = ?", {kGuest});
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ((*queued)->text(0), "pending");
  EXPECT_EQ((*queued)->integer(1), 2);

  clock_.advance(2h);  // 09:05 WIB: open
  client_->clearSent();
  gateway_.script({ScriptedReply{200, testing::completionBody("Selamat pagi Kak Rina, restoran sudah buka dan siap melayani sarapan.")}});
  assistant_->dispatcher().prosesAntrianOfflineSaatJamBuka(lifecycle().appToken());
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Selamat pagi Kak Rina, restoran sudah buka dan siap melayani sarapan."});
  auto done = tdb_->db().queryOne("SELECT status FROM bot_offline_queues WHERE phone_number = ?", {kGuest});
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->text(0), "completed");
}

// A guest whose chat is addressed by linked identity is still the guest of its phone number:
// profile, history and ownership live under the number, replies go to the chat the guest
// wrote from, and staff reach the guest by the number.
TEST_F(FlowTest, LinkedIdentityGuestsAreKeptUnderTheirPhoneNumber) {
  const std::string lid = "99887766554433", phone = "6281299990002";
  lidGuestSays(lid, phone, "menu");
  ASSERT_EQ(client_->messages().size(), 1u);
  EXPECT_EQ(client_->messages()[0].To.toString(), lid + "@lid");
  EXPECT_FALSE(history(phone).empty());
  EXPECT_TRUE(history(lid).empty());
  EXPECT_EQ(assistant_->channel().guestChat(phone).toString(), lid + "@lid");

  // Staff answer from the hotel's phone in that chat, then hand it back by the number.
  lidGuestSays(lid, phone, "Kamar deluxe masih ada Kak", /*fromMe=*/true);
  EXPECT_EQ(assistant_->ownership().getOwnerState(phone), "HUMAN");
  EXPECT_EQ(history(phone).back(), std::make_pair(std::string("guest_services"), std::string("Kamar deluxe masih ada Kak")));
  lidGuestSays(lid, phone, "!selesai " + phone, /*fromMe=*/true);
  EXPECT_EQ(assistant_->ownership().getOwnerState(phone), "BOT");

  // A staff reply whose alternative address is the hotel's own number (WhatsApp names the
  // sending account in such a chat) is never filed under the hotel's number, nor are notes in
  // the hotel's chat with itself.
  lidGuestSays(lid, "6281100000000", "Sudah kami siapkan Kak", /*fromMe=*/true);
  staffSays("catatan shift pagi", "6281100000000");
  EXPECT_TRUE(history("6281100000000").empty());
  EXPECT_EQ(assistant_->ownership().getOwnerState("6281100000000"), "BOT");

  // Without a known number the identity's digits stand in, and that is reported once.
  client_->clearSent();
  lidGuestSays("11112222333344", "", "menu");
  lidGuestSays("11112222333344", "", "wifi");
  EXPECT_EQ(client_->messages().size(), 2u);
  EXPECT_FALSE(history("11112222333344").empty());
  int warnings = 0;
  for (const auto& line : sink_.lines())
    warnings += line.find("Nomor telepon tamu 11112222333344@lid tidak diketahui") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

// Only one-to-one chats with a person reach the assistant: the hotel's own messages elsewhere
// change nothing.
TEST_F(FlowTest, HotelMessagesOutsidePersonChatsChangeNothing) {
  struct Case {
    const char* name;
    std::string user;
    std::string_view server;
    Duration age;
  };
  const Case cases[] = {
      {"group", "120363000000001", wa::kGroupServer, 0s},
      {"status updates", "status", wa::kBroadcastServer, 0s},
      {"channel", "120363000000002", "newsletter", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto evt = wa::testing::makeTextEvent(c.user, std::string("!handover ") + kGuest, c.server);
    evt.Info.IsFromMe = true;
    evt.Info.Sender = wa::JID{"6281100000000", 0, "s.whatsapp.net"};
    evt.Info.Timestamp = clock_.now() - c.age;
    client_->raise(evt);
    lifecycle().activeWorkers().wait();
    EXPECT_TRUE(client_->messages().empty());
    EXPECT_EQ(assistant_->ownership().getOwnerState(kGuest), "BOT");
    EXPECT_TRUE(history(c.user).empty());
  }
}

// Outside working hours the queue row keeps the guest's number (what the panel shows) and the
// process keeps the chat a linked-identity guest wrote from; the opening-time answer goes there
// rather than to an address guessed from the digits.
TEST_F(FlowTest, QueuedLinkedIdentityGuestIsAnsweredInItsOwnChat) {
  tdb_->execScript(R"sql(
    INSERT INTO settings (`key`, value) VALUES ('bot_schedule_enabled', '1'), ('bot_schedule_timezone', 'Asia/Jakarta'),
      ('bot_schedule_open_time', '08:00'), ('bot_schedule_close_time', '22:00');
  )sql");
  const std::string lid = "123456789012", phone = "6281299990003";  // 12 digits: the old guess said "phone number"
  lidGuestSays(lid, phone, "apakah ada airport shuttle?");
  auto queued = tdb_->db().queryOne("SELECT original_wa FROM bot_offline_queues WHERE phone_number = ?", {phone});
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ((*queued)->text(0), phone);

  clock_.advance(2h);
  client_->clearSent();
  gateway_.script({ScriptedReply{200, testing::completionBody("Selamat pagi Kak Dewi, shuttle tersedia.")}});
  assistant_->dispatcher().prosesAntrianOfflineSaatJamBuka(lifecycle().appToken());
  ASSERT_EQ(client_->messages().size(), 1u);
  EXPECT_EQ(client_->messages()[0].To.toString(), lid + "@lid");
}

// The opening-time answer fails to send twice: each attempt leaves its request and the model's
// answer in the history, yet the third attempt still asks about every text the guest wrote.
TEST_F(FlowTest, FailedOpeningTimeSendsDoNotPushTheGuestsTextsOut) {
  tdb_->execScript(R"sql(
    INSERT INTO settings (`key`, value) VALUES ('bot_schedule_enabled', '1'), ('bot_schedule_timezone', 'Asia/Jakarta'),
      ('bot_schedule_open_time', '08:00'), ('bot_schedule_close_time', '22:00');
  )sql");
  const std::vector<std::string> asked = {"apakah restoran sudah buka?", "saya mau pesan sarapan", "untuk dua orang"};
  for (const auto& text : asked) {
    guestSays(text);
    clock_.advance(1min);
  }
  clock_.advance(2h);
  client_->failOn(wa::testing::FakeClient::Op::SendText, "koneksi putus");
  gateway_.script({ScriptedReply{200, testing::completionBody("Selamat pagi Kak Rina, restoran sudah buka.")}});
  for (int attempt = 0; attempt < 2; ++attempt) assistant_->dispatcher().prosesAntrianOfflineSaatJamBuka(lifecycle().appToken());
  client_->clearFailures();
  client_->clearSent();
  assistant_->dispatcher().prosesAntrianOfflineSaatJamBuka(lifecycle().appToken());

  ASSERT_EQ(gateway_.arrivals(), 3);
  const std::string request = nlohmann::json::parse(gateway_.bodies()[2])["messages"].back()["content"];
  for (const auto& text : asked) EXPECT_NE(request.find("- " + text), std::string::npos) << text << "\n" << request;
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Selamat pagi Kak Rina, restoran sudah buka."});
  auto row = tdb_->db().queryOne("SELECT status FROM bot_offline_queues WHERE phone_number = ?", {kGuest});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), "completed");
}

// Messages a crash left unanswered: a young one is answered at the next start before anything
// new of the same guest; one already handed back once, or too old, is left to staff (the hotel
// is open); one accepted just before the stop but written longer ago than the backlog age (a
// late delivery) is not answered late either: recorded and left to staff as a late delivery;
// nothing stays unfinished.
TEST_F(FlowTest, UnansweredMessagesOfTheJournalAreAnsweredOnceAtStart) {
  IntakeJournal& journal = *assistant_->journal();
  auto accepted = [&](const std::string& nomor, const std::string& text, const std::string& id, Duration age,
                      Duration written = Duration::zero()) {
    auto evt = wa::testing::makeTextEvent(nomor, text, wa::kDefaultUserServer, id);
    evt.Info.Timestamp = clock_.now() - std::max(age, written);
    clock_.advance(-age);
    ASSERT_TRUE(journal.accept(evt, nomor));
    clock_.advance(age);
  };
  accepted("6281299990007", "apakah bisa late check out?", "J4", 1min, 40min);
  accepted(kGuest, "wifi", "J1", 2min);
  accepted("6281299990005", "apakah bisa late check out?", "J2", 30min);
  accepted("6281299990006", "wifi", "J3", 1min);
  ASSERT_TRUE(journal.markReplayed(journal.unfinished()->back()));

  EXPECT_EQ(assistant_->pipeline().reserveJournalReplay(), 1u);
  // The guest writes again before the replay runs: the new message waits its turn.
  guestSays("menu");
  EXPECT_TRUE(client_->messages().empty());
  assistant_->pipeline().startJournalReplay();
  lifecycle().activeWorkers().wait();

  ASSERT_EQ(sentTexts().size(), 2u);
  EXPECT_EQ(sentTexts()[0], "Password WiFi: velmora2026");
  EXPECT_EQ(sentTexts()[1].rfind("Halo ", 0), 0u);
  for (const auto& m : client_->messages()) EXPECT_EQ(m.To.User, kGuest);
  EXPECT_TRUE(logged("[WARN] Pesan tamu 6281299990005 belum terjawab sebelum proses berhenti"));
  EXPECT_TRUE(logged("[WARN] Pesan tamu 6281299990006 belum terjawab sebelum proses berhenti"));
  EXPECT_TRUE(logged("[SKIP] Pesan J4 dari 6281299990007 terlambat diterima"));
  EXPECT_TRUE(logged("[WARN] Pesan tamu 6281299990007 diterima terlambat saat bot tidak terhubung"));
  EXPECT_EQ(history("6281299990007"),
            (std::vector<std::pair<std::string, std::string>>{{"user", "apakah bisa late check out?"}}));
  EXPECT_TRUE(journal.unfinished()->empty());
}

// The hotel is closed at start: a message too old to answer now joins the offline queue and
// is answered at the opening like the others.
TEST_F(FlowTest, StaleJournalMessageJoinsTheOfflineQueueWhenClosed) {
  tdb_->execScript(R"sql(
    INSERT INTO settings (`key`, value) VALUES ('bot_schedule_enabled', '1'), ('bot_schedule_timezone', 'Asia/Jakarta'),
      ('bot_schedule_open_time', '08:00'), ('bot_schedule_close_time', '22:00');
  )sql");
  auto evt = wa::testing::makeTextEvent(kGuest, "apakah restoran buka pagi?", wa::kDefaultUserServer, "J9");
  clock_.advance(-1h);
  ASSERT_TRUE(assistant_->journal()->accept(evt, kGuest));
  clock_.advance(1h);
  EXPECT_EQ(assistant_->pipeline().reserveJournalReplay(), 0u);
  auto queued = tdb_->db().queryOne("SELECT status FROM bot_offline_queues WHERE phone_number = ?", {kGuest});
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ((*queued)->text(0), "pending");
  EXPECT_TRUE(assistant_->journal()->unfinished()->empty());
}

// The staff branch and the gates in front of the cascade, each case with a guest of its own:
// a staff macro answers the guest with the trigger's text and is not kept as a staff reply; a
// menu word from a guest in staff hands (HUMAN or WAITING_HUMAN) gives the guest back to the
// bot, which answers at once; a message in the status-broadcast chat leaves no trace.
TEST_F(FlowTest, StaffMacroMenuWordBackFromStaffAndStatusBroadcast) {
  aiConfig_.update([](DynamicAiConfig& c) {
    // A blank trigger never matches; the keyword's no-break space is trimmed like any white space.
    c.BotTriggers = {{" ", "tidak pernah", ""}, {"Info Parkir\u00A0", "Parkir gratis di basement B1.", ""}};
  });
  enum class Before { Bot, Human, WaitingHuman };
  enum class From { Staff, Guest, StatusBroadcast };
  struct Case {
    const char* name;
    std::string guest;
    Before before;
    From from;
    std::string text;
    std::string reply;    // the start of the one reply to the guest; empty: no reply at all
    std::string logLine;  // a line the handling prints; empty: none expected
    std::string stateAfter;
  };
  const Case cases[] = {
      {"staff macro", "6281299990101", Before::Bot, From::Staff, "  info PARKIR ", "Parkir gratis di basement B1.",
       "[ADMIN MACRO] Trigger match: 'Info Parkir", "HUMAN"},
      {"menu word from HUMAN", "6281299990102", Before::Human, From::Guest, "Menu", "Halo Bapak/Ibu Rina",
       "[OWNER] Tamu memilih kembali ke menu ('menu') -> Kembalikan ke StateBot (nomor: 6281299990102)", "BOT"},
      {"menu word from WAITING_HUMAN", "6281299990103", Before::WaitingHuman, From::Guest, "\u00A0Kembali ",
       "Halo Bapak/Ibu Rina",
       "[OWNER] Tamu memilih kembali ke menu ('kembali') -> Kembalikan ke StateBot (nomor: 6281299990103)", "BOT"},
      {"status broadcast", "status", Before::Bot, From::StatusBroadcast, "menu", "", "", "BOT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before != Before::Bot) staffSays("!handover " + c.guest, c.guest);
    if (c.before == Before::WaitingHuman) guestSays("halo, masih ada orang?", c.guest);
    ASSERT_EQ(assistant_->ownership().getOwnerState(c.guest),
              c.before == Before::Bot ? "BOT" : c.before == Before::Human ? "HUMAN" : "WAITING_HUMAN");
    client_->clearSent();

    if (c.from == From::Staff) {
      staffSays(c.text, c.guest);
    } else {
      auto evt = c.from == From::StatusBroadcast ? wa::testing::makeTextEvent(c.guest, c.text, wa::kBroadcastServer)
                                                 : wa::testing::makeTextEvent(c.guest, c.text);
      evt.Info.PushName = "Rina";
      evt.Info.Timestamp = clock_.now();
      client_->raise(evt);
      lifecycle().activeWorkers().wait();
    }

    const auto sent = sentTexts();
    if (c.reply.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_TRUE(sent[0].starts_with(c.reply)) << sent[0];
    }
    if (!c.logLine.empty()) { EXPECT_TRUE(logged(c.logLine)) << sink_.text(); }
    EXPECT_EQ(assistant_->ownership().getOwnerState(c.guest), c.stateAfter);
    for (const auto& [role, text] : history(c.guest))
      EXPECT_NE(role, "guest_services") << "a macro is not a staff reply: " << text;
  }
  EXPECT_FALSE(logged("status@broadcast")) << sink_.text();
  EXPECT_TRUE(history("status").empty());
  EXPECT_EQ(gateway_.arrivals(), 0);
}

// The admin API over the assembled assistant's own hooks: the figures come from the live
// ownership table and session store, a send goes to the address given as "user@server", a
// reload runs the panel fetch, and a log-out reaches the client and the reported status.
// One guest thread, so a second guest's turn waits for it in the guest pool.
class SmallGuestPoolFlowTest : public FlowTest {
 protected:
  static testing::AssistantOptions smallPool() {
    testing::AssistantOptions o = flowOptions();
    o.guestWork = GuestWorkOptions{.workers = 1, .queueMax = 10};
    return o;
  }
  SmallGuestPoolFlowTest() : FlowTest(smallPool()) {}
};

// A guest's turn still waiting for a thread when shutdown begins is not started: nothing is
// recorded or sent for it, its message stays unfinished in the journal, and the next start
// answers it (together with the turn the shutdown cut off at the model).
TEST_F(SmallGuestPoolFlowTest, ATurnWaitingForAThreadAtShutdownIsAnsweredAfterTheRestart) {
  constexpr const char* kOther = "6281299990002";
  guestSays("halo");
  guestSays("halo", kOther);
  gateway_.script({ScriptedReply{200, testing::completionBody("tidak pernah terkirim"), /*hang=*/true},
                   ScriptedReply{200, testing::completionBody("Late check-out bisa sampai pukul 14.00, Kak.")}});
  client_->clearSent();
  const size_t otherRows = history(kOther).size();

  auto say = [&](const std::string& who, const std::string& text, const std::string& id) {
    auto evt = wa::testing::makeTextEvent(who, text, wa::kDefaultUserServer, id);
    evt.Info.Timestamp = clock_.now();
    client_->raise(evt);
  };
  say(kGuest, "apakah bisa late check out?", "LATE1");
  ASSERT_TRUE(gateway_.waitForArrivals(1));
  say(kOther, "wifi", "WIFI1");
  EXPECT_EQ(lifecycle().guestPoolStats().queued, 1u);

  lifecycle().beginShutdown();
  lifecycle().cancelApp();
  lifecycle().activeWorkers().wait();
  EXPECT_TRUE(client_->messages().empty());
  EXPECT_EQ(history(kOther).size(), otherRows) << "the waiting turn was not started";
  EXPECT_EQ(gateway_.arrivals(), 1);
  std::set<std::string> unfinished;
  const auto entries = assistant_->journal()->unfinished();  // held: a range-for over *temporary dangles
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) unfinished.insert(e.evt.Info.ID);
  EXPECT_EQ(unfinished, (std::set<std::string>{"LATE1", "WIFI1"}));

  shutDown();
  gateway_.release();
  renewLifecycle();
  build();
  ASSERT_EQ(replayJournal(), 2u);
  std::map<std::string, std::vector<std::string>> sentTo;
  for (const auto& m : client_->messages()) sentTo[m.To.User].push_back(m.Text);
  EXPECT_EQ(sentTo[kOther], std::vector<std::string>{"Password WiFi: velmora2026"});
  EXPECT_EQ(sentTo[kGuest], std::vector<std::string>{"Late check-out bisa sampai pukul 14.00, Kak."});
  EXPECT_TRUE(assistant_->journal()->unfinished()->empty());
}

TEST_F(FlowTest, AdminApiReachesTheAssistantsOwnParts) {
  guestSays("menu");                                        // two BOT owners with chat sessions
  guestSays("menu", "6281299990203");
  staffSays("!handover 6281299990201", "6281299990201");   // a HUMAN owner, no session
  ASSERT_EQ(assistant_->ownership().getOwnerState("6281299990201"), "HUMAN");
  client_->clearSent();

  cfg_.AdminAPIEnabled = true;
  cfg_.AdminAPIHost = "127.0.0.1";
  cfg_.AdminAPIPort = std::to_string(testing::freeLoopbackPort());
  cfg_.AdminAPIKey = "wiring-key";
  assistant_->adminApi().start();
  httplib::Client api("127.0.0.1", std::stoi(cfg_.AdminAPIPort));
  const httplib::Headers statsKey{{"X-API-Key", "wiring-key"}}, adminKey{{"X-Admin-API-Key", "wiring-key"}};
  auto data = [&](const std::string& path) {
    auto r = api.Get(path, statsKey);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? nlohmann::json::parse(r->body)["data"] : nlohmann::json();
  };

  const auto owners = data("/api/v1/ownership");
  EXPECT_EQ(owners["total"], 3) << owners;
  EXPECT_EQ(owners["bot"], 2) << owners;
  EXPECT_EQ(owners["human"], 1) << owners;
  EXPECT_EQ(owners["waiting_human"], 0) << owners;
  EXPECT_EQ(data("/api/v1/memory")["active_sessions"], 2);
  const auto whatsapp = data("/api/v1/whatsapp");
  EXPECT_EQ(whatsapp["connected"], true) << whatsapp;
  EXPECT_EQ(whatsapp["logged_in"], true) << whatsapp;
  EXPECT_EQ(whatsapp["jid"], "6281100000000:1@s.whatsapp.net") << whatsapp;

  auto sent = api.Post("/api/admin/whatsapp/send-message", adminKey,
                       R"({"phone":"6281299990202@s.whatsapp.net","message":"Kamar Anda sudah siap."})", "application/json");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200) << sent->body;
  const auto items = client_->messages();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].To.User, "6281299990202");
  EXPECT_EQ(items[0].To.Server, "s.whatsapp.net");
  EXPECT_EQ(items[0].Text, "Kamar Anda sudah siap.");

  const std::string loaded = "[CONFIG] Konfigurasi AI dari Laravel berhasil dimuat.";
  ASSERT_FALSE(sink_.contains(loaded, LogStream::Err));
  auto reload = api.Post("/api/admin/system/reload-config", adminKey, "", "application/json");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 200) << reload->body;
  EXPECT_TRUE(sink_.contains(loaded, LogStream::Err)) << "the reload ran the panel fetch";

  auto out = api.Post("/api/admin/whatsapp/logout", adminKey, "", "application/json");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200) << out->body;
  EXPECT_EQ(assistant_->channel().status().CurrentWAStatus(), wa::kWAStatusDisconnected);
  EXPECT_FALSE(client_->isLoggedIn());
  assistant_->adminApi().stop(std::chrono::steady_clock::now() + 5s);
}

// "/metrics" on the admin API, scraped over loopback and read with the prometheus_client parser.
class MetricsFlowTest : public FlowTest {
 protected:
  static constexpr const char* kKey = "metrics-test-key";

  void SetUp() override {
    FlowTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    cfg_.AdminAPIEnabled = true;
    cfg_.AdminAPIHost = "127.0.0.1";
    cfg_.AdminAPIPort = "0";
    cfg_.AdminAPIKey = kKey;
    assistant_->adminApi().start();
    ASSERT_NE(assistant_->adminApi().port(), 0);
  }
  void TearDown() override {
    if (assistant_) assistant_->adminApi().stop(std::chrono::steady_clock::now() + 5s);
    FlowTest::TearDown();
  }

  httplib::Result get(const httplib::Headers& headers) {
    httplib::Client http("127.0.0.1", assistant_->adminApi().port());
    return http.Get("/metrics", headers);
  }
  nlohmann::json scrape() {
    auto res = get({{"X-API-Key", kKey}});
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return nlohmann::json::object();
    EXPECT_EQ(res->get_header_value("Content-Type"), kMetricsContentType);
    auto parsed = testing::parseExposition(res->body);
    EXPECT_EQ(parsed.error, "") << res->body;
    return parsed.families;
  }
  static double value(const nlohmann::json& families, const std::string& family, const std::string& name,
                      const std::map<std::string, std::string>& labels = {}) {
    auto v = testing::sampleValue(families, family, name, labels);
    EXPECT_TRUE(v.has_value()) << name << " " << nlohmann::json(labels).dump();
    return v.value_or(-1);
  }
};

TEST_F(MetricsFlowTest, CountersMoveWithAConversation) {
  const nlohmann::json before = scrape();

  guestSays("selamat malam, mau tanya");  // welcome menu
  guestSays("wifi");                      // static intent
  gateway_.script({ScriptedReply{200, testing::completionBody("Kolam renang buka pukul 06.00, Kak.")}});
  guestSays("kolam renang buka jam berapa ya?");  // the middle tier answers
  gateway_.script({ScriptedReply{400, "bad request"}});
  guestSays("apakah ada antar jemput bandara?");  // the gateway refuses: the forwarding text
  guestSays("corporate rate", "6281299990002");   // handoff rule, with its webhook
  staffSays("!handover 6281299990003", "6281299990003");
  assistant_->webhooks().waitIdle();
  client_->raise(wa::ConnectedEvent{});
  client_->raise(wa::DisconnectedEvent{});
  client_->raise(wa::ConnectedEvent{});
  ASSERT_TRUE(tdb_->db().exec("INSERT INTO bot_offline_queues (phone_number, status, message_count, created_at, "
                              "updated_at) VALUES ('6281299990004', 'pending', 1, NOW(), NOW())"));
  ASSERT_EQ(sentTexts().size(), 6u);

  const nlohmann::json after = scrape();
  auto moved = [&](const std::string& family, const std::string& name,
                   const std::map<std::string, std::string>& labels = {}) {
    return value(after, family, name, labels) - value(before, family, name, labels);
  };

  // Every family a dashboard relies on, with the type a scraper must see.
  const std::pair<const char*, const char*> kFamilies[] = {
      {"velmora_messages_received", "counter"},   {"velmora_answers", "counter"},
      {"velmora_answer_latency_seconds", "histogram"}, {"velmora_gateway_calls", "counter"},
      {"velmora_gateway_retries", "counter"},     {"velmora_webhook_attempts", "counter"},
      {"velmora_webhooks_given_up", "counter"},   {"velmora_webhooks_pending", "gauge"},
      {"velmora_offline_queue_depth", "gauge"},   {"velmora_conversations", "gauge"},
      {"velmora_whatsapp_connected", "gauge"},    {"velmora_whatsapp_status", "gauge"},
      {"velmora_whatsapp_reconnects", "counter"}, {"velmora_db_connections", "gauge"},
      {"velmora_process_resident_memory_bytes", "gauge"}, {"velmora_heap_inuse_bytes", "gauge"},
      {"velmora_knowledge_index_serving", "gauge"},
  };
  for (const auto& [family, type] : kFamilies) {
    ASSERT_TRUE(after.contains(family)) << family;
    EXPECT_EQ(after[family]["type"], type) << family;
  }

  const std::string received = "velmora_messages_received_total";
  EXPECT_EQ(moved("velmora_messages_received", received, {{"kind", "text"}, {"from", "guest"}}), 5);
  EXPECT_EQ(moved("velmora_messages_received", received, {{"kind", "text"}, {"from", "staff"}}), 1);
  EXPECT_EQ(moved("velmora_messages_received", received, {{"kind", "image"}, {"from", "guest"}}), 0);

  struct StepCase { const char* step; double moved; };
  const StepCase kSteps[] = {{"menu", 1},        {"intent", 1},   {"model_flash", 1}, {"forwarding", 1},
                             {"handoff", 1},     {"trigger", 0},  {"template", 0},    {"model_lite", 0},
                             {"knowledge_fallback", 0}};
  for (const auto& c : kSteps)
    EXPECT_EQ(moved("velmora_answers", "velmora_answers_total", {{"step", c.step}}), c.moved) << c.step;

  // Cascade answers wait 0.8 s before they are sent, model answers 2.5 s (on the fake clock).
  const std::string latency = "velmora_answer_latency_seconds";
  EXPECT_EQ(moved(latency, latency + "_count"), 5);
  EXPECT_EQ(moved(latency, latency + "_bucket", {{"le", "0.5"}}), 0);
  EXPECT_EQ(moved(latency, latency + "_bucket", {{"le", "1"}}), 3);
  EXPECT_EQ(moved(latency, latency + "_bucket", {{"le", "3"}}), 5);
  EXPECT_EQ(moved(latency, latency + "_bucket", {{"le", "+Inf"}}), 5);
  EXPECT_NEAR(moved(latency, latency + "_sum"), 3 * 0.8 + 2 * 2.5, 1e-9);

  EXPECT_EQ(moved("velmora_gateway_calls", "velmora_gateway_calls_total", {{"outcome", "ok"}}), 1);
  EXPECT_EQ(moved("velmora_gateway_calls", "velmora_gateway_calls_total", {{"outcome", "http_error"}}), 1);
  EXPECT_EQ(moved("velmora_gateway_retries", "velmora_gateway_retries_total"), 0);
  EXPECT_EQ(moved("velmora_webhook_attempts", "velmora_webhook_attempts_total",
                  {{"kind", "general_handoff"}, {"outcome", "delivered"}}),
            1);
  EXPECT_EQ(value(after, "velmora_webhooks_pending", "velmora_webhooks_pending"), 0);

  EXPECT_EQ(value(after, "velmora_offline_queue_depth", "velmora_offline_queue_depth"), 1);
  EXPECT_EQ(value(after, "velmora_conversations", "velmora_conversations", {{"state", "HUMAN"}}), 1);
  EXPECT_EQ(value(after, "velmora_whatsapp_connected", "velmora_whatsapp_connected"), 1);
  EXPECT_EQ(value(after, "velmora_whatsapp_status", "velmora_whatsapp_status", {{"status", "CONNECTED"}}), 1);
  EXPECT_EQ(value(after, "velmora_whatsapp_status", "velmora_whatsapp_status", {{"status", "WAITING_QR"}}), 0);
  EXPECT_EQ(moved("velmora_whatsapp_connections", "velmora_whatsapp_connections_total"), 2);
  EXPECT_EQ(moved("velmora_whatsapp_disconnections", "velmora_whatsapp_disconnections_total"), 1);
  EXPECT_EQ(moved("velmora_whatsapp_reconnects", "velmora_whatsapp_reconnects_total"), 1);
  EXPECT_GE(value(after, "velmora_db_connections", "velmora_db_connections", {{"state", "in_use"}}), 0);
  EXPECT_GT(value(after, "velmora_db_connections", "velmora_db_connections", {{"state", "idle"}}), 0);
  EXPECT_GT(value(after, "velmora_process_resident_memory_bytes", "velmora_process_resident_memory_bytes"), 0);
}

}  // namespace
}  // namespace velmora
