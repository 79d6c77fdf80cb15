// Guests and staff against one linked assistant: one emulator and one velmora-bot for every
// step, each step with guests of its own so that one step's fault does not spill into the next.
// A fatal failure ends only its step (the steps are member functions).
#include <algorithm>
#include <array>

#include "wa_e2e_support.hpp"

namespace velmora::testing::e2e {
namespace {

namespace fs = std::filesystem;

class GuestConversation : public AssistantAgainstEmulator {
 protected:
  int64_t leadRows(const std::string& phone) {
    return tdb_->db().queryInt("SELECT COUNT(*) FROM crm_leads WHERE phone_number = ?", {phone}).value_or(-1);
  }
  static std::string digitsOf(const std::string& address) { return address.substr(0, address.find('@')); }

  // A new guest's "halo" gets the welcome menu once; the question that follows gets the
  // model's answer. The assistant's own sends never come back as staff replies: the guest stays
  // with the bot, and the history holds no guest-services row.
  void welcomeThenModelAnswerWithTheBotStillOwner() {
    SCOPED_TRACE("welcome once, then the model's answer; owner stays BOT");
    const std::string guest = "628129990101";
    emulator_->addGuest(guest, "Rina", "pn");
    emulator_->guestText(guest, "halo");
    Json box = emulator_->waitInbox(guest, 1);
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0].value("text", ""), kWelcome);

    emulator_->guestText(guest, kPoolQuestion);
    box = emulator_->waitInbox(guest, 2);
    ASSERT_EQ(box.size(), 2u) << "the question got no answer (the bot's own welcome taken for staff?)\n";
    EXPECT_EQ(box[0].value("text", ""), kWelcome) << "the welcome menu came once";
    EXPECT_EQ(box[1].value("text", ""), kPoolAnswer);
    for (const auto& m : box) {
      EXPECT_EQ(m.value("kind", ""), "text");
      EXPECT_FALSE(m.contains("error")) << m;
      EXPECT_TRUE(m.value("phone_copy", false)) << "the hotel's phone gets its copy of every reply";
    }

    EXPECT_TRUE(logged(*assistant_, "[OWNER] State " + guest + " = BOT", 2));
    EXPECT_EQ(assistant_->count("[GUEST_SERVICES] Balasan ke " + guest), 0u);
    EXPECT_EQ(assistant_->count("(nomor: " + guest + ")"), 0u) << "no ownership change for " << guest;
    Json owners = assistant_->ownership();
    EXPECT_EQ(owners.value("human", -1), 0) << owners;
    EXPECT_EQ(owners.value("waiting_human", -1), 0) << owners;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"user", "halo"}, {"model", kWelcome}, {"user", kPoolQuestion}, {"model", kPoolAnswer}};
    EXPECT_EQ(history(guest), expected);
  }

  // Staff writing on the hotel's phone take the guest over: the bot keeps quiet until
  // "!selesai <phone>" from the phone hands the guest back, with the closing text.
  void staffFromThePhoneTakeOverUntilSelesai() {
    SCOPED_TRACE("staff reply from the phone -> HUMAN; !selesai -> BOT");
    const std::string guest = "628129990102";
    const std::string staffReply = "Selamat siang Pak Budi, saya Dina dari Front Office.";
    emulator_->addGuest(guest, "Budi", "pn");
    emulator_->guestText(guest, "halo");
    ASSERT_EQ(emulator_->waitInbox(guest, 1).size(), 1u);

    emulator_->phoneText(guest, staffReply);
    ASSERT_TRUE(assistant_->waitForLog("[OWNER] Guest Services membalas → BOT -> HUMAN (nomor: " + guest + ")", 20s));
    EXPECT_EQ(assistant_->ownership().value("human", -1), 1);

    emulator_->guestText(guest, "Baik, saya tunggu kabarnya.");
    ASSERT_TRUE(assistant_->waitForLog("[OWNER] Bot diam untuk " + guest + " (state: WAITING_HUMAN)", 20s));
    EXPECT_EQ(emulator_->inbox(guest).size(), 1u) << "the bot answered a guest that staff look after";
    EXPECT_EQ(assistant_->ownership().value("waiting_human", -1), 1);
    const auto rows = history(guest);
    EXPECT_NE(std::find(rows.begin(), rows.end(), std::make_pair(std::string("guest_services"), staffReply)),
              rows.end());

    emulator_->phoneText(guest, "!selesai " + guest);
    Json box = emulator_->waitInbox(guest, 2);
    ASSERT_EQ(box.size(), 2u);
    EXPECT_EQ(box[1].value("text", "").rfind("Terima kasih telah menghubungi Le Velmora", 0), 0u) << box[1];
    EXPECT_TRUE(assistant_->waitForLog("[ADMIN] !selesai — " + guest + " direset ke BOT", 10s));
    Json owners = assistant_->ownership();
    EXPECT_EQ(owners.value("human", -1), 0) << owners;
    EXPECT_EQ(owners.value("waiting_human", -1), 0) << owners;

    emulator_->guestText(guest, kPoolQuestion);
    ASSERT_EQ(emulator_->waitInbox(guest, 3).size(), 3u) << "the bot answers again after !selesai\n";
    EXPECT_TRUE(logged(*assistant_, "[OWNER] State " + guest + " = BOT", 2));
  }

  // A guest addressed by linked identity (LID) is kept under the phone number: profile and
  // history rows, also for the staff reply typed in that chat (which names the hotel's own
  // number as its sender's) and the guest's messages after it. The reply goes to the LID chat,
  // quoting the guest's message.
  void lidGuestIsKeptUnderThePhoneNumber() {
    SCOPED_TRACE("LID guest keyed by the phone number");
    const std::string guest = "628129990103";
    const std::string staffReply = "Kamar Ibu Lia sudah siap.";
    const std::string lid = emulator_->addGuest(guest, "Lia", "lid");
    ASSERT_FALSE(lid.empty());
    const std::string id = emulator_->guestText(guest, "halo");
    Json box = emulator_->waitInbox(guest, 1);
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0].value("text", ""), kWelcome);
    EXPECT_EQ(box[0].value("quoted_id", ""), id);
    EXPECT_TRUE(logged(*assistant_, "[KIRIM] Ke: " + lid, 1));  // answered in the LID chat
    EXPECT_EQ(leadRows(guest), 1);
    EXPECT_EQ(leadRows(digitsOf(lid)), 0);
    const std::vector<std::pair<std::string, std::string>> welcomed = {{"user", "halo"}, {"model", kWelcome}};
    EXPECT_EQ(history(guest), welcomed);
    EXPECT_EQ(assistant_->count("tidak diketahui (alamat LID)"), 0u);

    // Staff typing in that chat on the hotel's phone reach the same guest. The server names the
    // hotel's own number as the sender's (sender_pn): that is never taken for the guest's.
    const Json staff = emulator_->post("/emu/phone/send", {{"to", guest}, {"text", staffReply}}).body;
    ASSERT_EQ(staff.value("sender_pn", ""), std::string(kHotel) + "@s.whatsapp.net") << staff;
    ASSERT_TRUE(assistant_->waitForLog("[GUEST_SERVICES] Balasan ke " + guest + " tersimpan", 20s));
    ASSERT_TRUE(assistant_->waitForLog("[OWNER] Guest Services membalas → BOT -> HUMAN (nomor: " + guest + ")", 20s));
    auto withStaff = welcomed;
    withStaff.emplace_back("guest_services", staffReply);
    EXPECT_EQ(history(guest), withStaff);

    // The guest's next message is taken up under the guest's number, where the hand-over is,
    // and the bot stays quiet: staff look after the guest.
    emulator_->guestText(guest, "Terima kasih, saya turun sekarang.");
    ASSERT_TRUE(assistant_->waitForLog("[OWNER] Bot diam untuk " + guest + " (state: WAITING_HUMAN)", 20s));
    EXPECT_TRUE(logged(*assistant_, "[OWNER] HUMAN -> WAITING_HUMAN (nomor: " + guest + ")", 1));
    EXPECT_EQ(history(guest), withStaff);
    EXPECT_EQ(emulator_->inbox(guest).size(), 1u) << "the bot answered a guest that staff look after";
    EXPECT_EQ(leadRows(digitsOf(lid)), 0);
    EXPECT_EQ(leadRows(kHotel), 0);
    EXPECT_TRUE(history(kHotel).empty());
    EXPECT_EQ(assistant_->count("(nomor: " + std::string(kHotel) + ")"), 0u) << "the hotel's number changed owner";

    // Handed back, the guest is answered in the LID chat again and the hotel's phone still gets
    // its copy (its sessions were not moved to the guest's identity).
    emulator_->phoneText(guest, "!selesai " + guest);
    Json box2 = emulator_->waitInbox(guest, 2);
    ASSERT_EQ(box2.size(), 2u);
    EXPECT_TRUE(box2[1].value("phone_copy", false)) << box2[1];
    EXPECT_FALSE(box2[1].contains("error")) << box2[1];
  }

  // An image with a caption: the file lands in the media folder byte for byte, the caption is
  // the guest's text and the history row points at the file; also when the photo is the guest's
  // very first message (no guest row exists yet when it arrives).
  void imagesWithCaptionReachTheMediaFolder() {
    struct Case {
      const char* name;
      std::string guest;
      bool greetsFirst;
      std::string caption;
    };
    const Case cases[] = {{"after a greeting", "628129990104", true, "Ini foto kamar saya"},
                          {"as the first message", "628129990201", false, "Bukti transfer reservasi"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("image with caption -> media folder, ") + c.name);
      const std::string photo = std::string("\xFF\xD8\xFF\xE0", 4) + "velmora e2e photo " + c.guest + "\xFF\xD9";
      emulator_->addGuest(c.guest, "Sari", "pn");
      size_t replies = 1;
      if (c.greetsFirst) {
        emulator_->guestText(c.guest, "halo");
        ASSERT_EQ(emulator_->waitInbox(c.guest, 1).size(), 1u);
        replies = 2;
      }
      emulator_->guestImage(c.guest, photo, "image/jpeg", c.caption);
      ASSERT_EQ(emulator_->waitInbox(c.guest, replies).size(), replies);

      auto media = mediaRows(c.guest);
      ASSERT_EQ(media.size(), 1u) << "history rows with media";
      EXPECT_EQ(media[0][0], c.caption);
      EXPECT_EQ(media[0][2], "image");
      const std::string prefix = "/storage/wa_media/";
      ASSERT_EQ(media[0][1].rfind(prefix, 0), 0u) << media[0][1];
      EXPECT_EQ(readFile(mediaDir() / media[0][1].substr(prefix.size())), photo);
    }
  }

  // Guests' media is fetched only from WhatsApp's media hosts (here WA_MEDIA_HOSTS names the
  // emulator's upload host): a photo whose url names another host is never fetched, a warning
  // names the guest and the host, and its caption is still answered and recorded. Photos on the
  // media host arrive as before (the step above).
  void mediaOnAnotherHostIsNotFetched() {
    SCOPED_TRACE("media on another host -> not fetched, caption answered");
    const std::string guest = "628129990107";
    emulator_->addGuest(guest, "Komang", "pn");
    emulator_->guestText(guest, "halo");
    ASSERT_EQ(emulator_->waitInbox(guest, 1).size(), 1u);

    const std::string elsewhere = emulator_->mediaHost("download_elsewhere");
    const int64_t fetchedBefore = emulator_->mediaDownloads("download_elsewhere");
    ASSERT_GE(fetchedBefore, 0);
    const std::string photo = std::string("\xFF\xD8\xFF\xE0", 4) + "foto dari host lain\xFF\xD9";
    Json image{{"data_base64", base64(photo)}, {"mime", "image/jpeg"}, {"caption", kPoolQuestion}};
    HttpAnswer sent = emulator_->post("/emu/send", {{"from", guest}, {"image", image}, {"url", "https://" + elsewhere}});
    ASSERT_EQ(sent.status, 200) << sent.raw;
    ASSERT_EQ(sent.body.value("url", "").rfind("https://" + elsewhere + "/", 0), 0u) << sent.raw;

    Json box = emulator_->waitInbox(guest, 2);
    ASSERT_EQ(box.size(), 2u) << "the caption got no answer";
    EXPECT_EQ(box[1].value("text", ""), kPoolAnswer);
    EXPECT_TRUE(logged(*assistant_,
                       "[WARN] Media image dari " + guest + " tidak diunduh: host media " + elsewhere +
                           " bukan host media WhatsApp (WA_MEDIA_HOSTS)",
                       1));
    EXPECT_EQ(emulator_->mediaDownloads("download_elsewhere"), fetchedBefore) << "the other host was asked";
    EXPECT_TRUE(mediaRows(guest).empty());
    const auto rows = history(guest);
    EXPECT_NE(std::find(rows.begin(), rows.end(), std::make_pair(std::string("user"), std::string(kPoolQuestion))),
              rows.end());
  }

  // A rule's reply with a [PDF: …] marker: the file from the media folder arrives as a
  // document, intact, with the rest of the reply as its caption.
  void documentMarkerArrivesAsADocument() {
    SCOPED_TRACE("[PDF: ...] marker -> document");
    const std::string guest = "628129990105";
    const std::string pdf = readFile(mediaDir() / kBrochureFile);
    emulator_->addGuest(guest, "Dewi", "pn");
    emulator_->guestText(guest, "brosur");
    Json box = emulator_->waitInbox(guest, 1);
    ASSERT_EQ(box.size(), 1u);
    const Json& doc = box[0];
    EXPECT_EQ(doc.value("kind", ""), "document") << doc;
    EXPECT_EQ(doc.value("file_name", ""), kBrochureFile);
    EXPECT_EQ(doc.value("mime", ""), "application/pdf");
    EXPECT_EQ(doc.value("caption", ""), kBrochureCaption);
    EXPECT_EQ(doc.value("sha256", ""), sha256Hex(pdf));
    EXPECT_EQ(doc.value("size", 0), static_cast<int64_t>(pdf.size()));
    EXPECT_FALSE(doc.contains("error")) << doc;
  }

  // What a guest sends while the connection is cut is delivered after the reconnect and
  // answered once.
  void messagesWhileDisconnectedAnsweredOnceAfterReconnect() {
    SCOPED_TRACE("sent while disconnected -> answered once after reconnect");
    const std::string guest = "628129990106";
    emulator_->addGuest(guest, "Tono", "pn");
    const size_t connects = assistant_->count("[EVENT] WhatsApp Connected");

    ASSERT_EQ(emulator_->post("/emu/drop").status, 200);
    ASSERT_TRUE(waitUntil([&] { return !emulator_->state().value("connected", true); }, 10s));
    emulator_->guestText(guest, "menu");
    ASSERT_FALSE(emulator_->state().value("connected", true)) << "the message did not wait for the reconnect";

    ASSERT_TRUE(assistant_->waitForLog("[EVENT] WhatsApp Connected", 30s, connects + 1));
    Json box = emulator_->waitInbox(guest, 1);
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0].value("text", ""), kWelcome);
    // A later question, answered after anything a redelivery could still have caused.
    emulator_->guestText(guest, kPoolQuestion);
    box = emulator_->waitInbox(guest, 2);
    ASSERT_GE(box.size(), 2u);
    EXPECT_EQ(box.size(), 2u) << box.dump(1);
    EXPECT_EQ(box.back().value("text", ""), kPoolAnswer);
    EXPECT_TRUE(logged(*assistant_, "[MASUK] Dari: " + guest + "@s.whatsapp.net | Isi: menu\n", 1));
    EXPECT_EQ(assistant_->count("[EVENT] WhatsApp Disconnected"), 1u);
  }
};

TEST_F(GuestConversation, OneLinkedAssistantServesGuestsAndStaff) {
  link();
  ASSERT_FALSE(HasFatalFailure());
  welcomeThenModelAnswerWithTheBotStillOwner();
  staffFromThePhoneTakeOverUntilSelesai();
  lidGuestIsKeptUnderThePhoneNumber();
  imagesWithCaptionReachTheMediaFolder();
  mediaOnAnotherHostIsNotFetched();
  documentMarkerArrivesAsADocument();
  messagesWhileDisconnectedAnsweredOnceAfterReconnect();
  expectNoErrorsLogged(*assistant_);
}

// What WhatsApp itself fails at reaches staff: a reply the server refuses, and a guest message
// that stays unreadable after the library asked the phone again, each give a warning line naming
// the guest and a notification row; a refused reply does not settle the guest's message, which
// the next start answers. A message readable on the phone's second try is answered and raises
// nothing.
TEST_F(GuestConversation, RefusedRepliesAndUnreadableMessagesReachStaff) {
  link();
  ASSERT_FALSE(HasFatalFailure());
  auto notifications = [&](const std::string& guest) {
    return tdb_->db().queryInt("SELECT COUNT(*) FROM notifications WHERE message LIKE ?", {"%" + guest + "%"}).value_or(-1);
  };

  const std::string refused = "628129990301";
  emulator_->addGuest(refused, "Dewi", "pn");
  ASSERT_EQ(emulator_->post("/emu/reject-next", {{"phone", refused}, {"code", 463}}).status, 200);
  emulator_->guestText(refused, kPoolQuestion);
  ASSERT_TRUE(assistant_->waitForLog("[WARN] Balasan ke " + refused + " ditolak WhatsApp (kode 463)", 30s))
      << assistant_->log();
  EXPECT_EQ(notifications(refused), 1);
  EXPECT_TRUE(emulator_->inbox(refused).empty());

  const std::string healed = "628129990302";
  emulator_->addGuest(healed, "Eka", "pn");
  auto sent = emulator_->post("/emu/send", {{"from", healed}, {"text", kPoolQuestion}, {"undecryptable", true}});
  ASSERT_EQ(sent.status, 200);
  ASSERT_EQ(sent.body.value("undecryptable", Json()), Json(true));
  Json box = emulator_->waitInbox(healed, 1);
  ASSERT_EQ(box.size(), 1u) << "the copy the phone sent again was not answered";
  EXPECT_EQ(box[0].value("text", ""), kWelcome);  // a new guest's first message

  const std::string lost = "628129990303";
  emulator_->addGuest(lost, "Fajar", "pn");
  sent = emulator_->post("/emu/send", {{"from", lost}, {"text", kPoolQuestion}, {"undecryptable", "always"}});
  ASSERT_EQ(sent.status, 200);
  const std::string lostId = sent.body.value("id", "");
  ASSERT_TRUE(assistant_->waitForLog("[WARN] Pesan " + lostId + " dari " + lost + " tidak dapat dibaca", 30s))
      << assistant_->log();
  EXPECT_EQ(notifications(lost), 1);
  EXPECT_EQ(notifications(healed), 0);
  EXPECT_TRUE(emulator_->inbox(lost).empty());

  // The refused reply did not settle the guest's message: the next start answers it (the
  // server refuses only once here).
  stopAssistant(assistant_);
  assistant_ = startAssistant();
  ASSERT_TRUE(waitForStatus(*assistant_, "CONNECTED")) << assistant_->log();
  Json again = emulator_->waitInbox(refused, 1);
  ASSERT_EQ(again.size(), 1u) << assistant_->log();
  EXPECT_EQ(again[0].value("text", ""), kPoolAnswer);  // the question, answered on the second try
  stopAssistant(assistant_);
}

}  // namespace
}  // namespace velmora::testing::e2e
