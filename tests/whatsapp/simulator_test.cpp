// End to end through the simulator backend: messages posted to its HTTP API reach the message
// entry point, replies (with media markers) come out of its outbox, connection events and the
// pairing flow drive the status and the login history.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/bytes.hpp"
#include "core/http_server.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"
#include "fake_clock.hpp"
#include "raw_http.hpp"
#include "test_database.hpp"
#include "whatsapp/reply.hpp"
#include "whatsapp/simulator.hpp"
#include "whatsapp/whatsapp.hpp"

namespace velmora::wa {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::testing::FakeClock;
using velmora::testing::TestDatabase;

// Shared by all the tests of the process: the first SetUp creates it and later ones only empty its
// tables, so no test may rely on rows left by another.
std::unique_ptr<TestDatabase> gDb;

std::string base64(const std::string& in) { return base64Encode(in); }

// The message entry point of these tests: remembers each event, downloads its media, and
// answers a text "reply:<text>" with sendReply(<text>), like the pipeline would.
class SimulatorTest : public ::testing::Test {
 protected:
  // Prepares settings and directories but starts nothing, so a test can still change settings_
  // (pairing mode, the pairing phone) or add media files before it calls start().
  void SetUp() override {
    if (!gDb) VELMORA_REQUIRE_TEST_DB(gDb, "whatsapp_simulator");
    gDb->truncateAll();
    std::random_device rd;
    // Two random numbers in the name keep test processes running at the same time out of each
    // other's session store and media.
    dir_ = fs::temp_directory_path() / ("velmora_wa_sim_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_ / "wa_media");
    settings_.Backend = "simulator";
    // Port 0 lets the system pick a free port; the tests ask sim_->port() for the real one, so
    // nothing may assume a fixed number.
    settings_.SimPort = 0;
    settings_.SessionDBPath = (dir_ / "whatsapp_session.db").string();
    settings_.MediaDir = (dir_ / "wa_media").string();
    settings_.MediaFallbackDirs = {};
  }
  // The order matters: disconnecting comes first, then the wait for workers that may still be
  // inside handle() and use channel_, and only then is the channel destroyed. channel_ is null
  // when start() was not reached or when the test has already reset it.
  void TearDown() override {
    if (channel_) channel_->disconnect();
    lifecycle_.activeWorkers().wait();
    channel_.reset();
    // The error_code overload does not throw when a file cannot be removed, so a leftover
    // directory does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Builds the channel around the simulator from the current settings_. It may run more than once
  // in a test, as long as the previous channel has been disconnected and reset. It returns void
  // because the ASSERT macros need that.
  void start() {
    auto backend = selectBackend(settings_, clock_, log_);
    ASSERT_TRUE(backend) << backend.error().message;
    channel_ = std::make_unique<WhatsAppChannel>(settings_, gDb->db(), lifecycle_, log_, clock_, status_, *backend);
    replies_ = std::make_unique<ReplySender>(channel_->client(), media_, log_);
    // Installed before initWhatsAppClient, so that no event can arrive without a handler to record
    // it.
    channel_->setMessageHandler([this](const MessageEvent& evt) { handle(evt); });
    ASSERT_TRUE(channel_->initWhatsAppClient());
    // channel_->client() is a handle around the backend, so two casts are needed to reach the
    // simulator. The reference cast throws on a mismatch, while the pointer cast gives null, which
    // the next line catches.
    sim_ = std::dynamic_pointer_cast<SimulatorClient>(dynamic_cast<ClientHandle&>(channel_->client()).backend());
    ASSERT_TRUE(sim_);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", sim_->port());
  }

  // Runs outside the test's own thread. The event is recorded last, after its downloads and its
  // reply, so a test that sees events_ grow knows that the reply has already been handed over.
  void handle(const MessageEvent& evt) {
    std::string downloaded;
    // "!" marks a failed download, which keeps it apart from the empty string of a message without
    // media.
    if (evt.Message.ImageMessage) downloaded = channel_->client().downloadMedia(evt.Message.ImageMessage->Media).value_or("!");
    if (evt.Message.DocumentMessage)
      downloaded = channel_->client().downloadMedia(evt.Message.DocumentMessage->Media).value_or("!");
    if (evt.Message.AudioMessage)
      downloaded = channel_->client().downloadMedia(evt.Message.AudioMessage->Media).value_or("!");
    std::string text = evt.Message.text();
    if (startsWith(text, "reply:")) {
      (void)channel_->client().sendChatPresence(evt.Info.Chat, ChatPresence::Composing);
      // The prefix "reply:" has six characters, so "reply:Halo kak" is answered with "Halo kak".
      replies_->sendReply(evt, text.substr(6));
    }
    // Taken only for the recording; downloads and sending run without the lock, so they never hold
    // up a test reading events_.
    std::lock_guard lock(mu_);
    events_.push_back(evt);
    // Pushed for every event, with media or not, so downloads_[i] always belongs to events_[i].
    downloads_.push_back(downloaded);
    cv_.notify_all();
  }

  // Posts a message and waits until the entry point has finished with it.
  json inbound(const json& body) {
    // Counted before the post, because the event may be delivered before the HTTP answer is back.
    // A count taken afterwards could include it and leave the wait below without anything to wait
    // for.
    size_t before;
    {
      std::lock_guard lock(mu_);
      before = events_.size();
    }
    auto res = http_->Post("/sim/inbound", body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return {};
    json out = json::parse(res->body);
    // Only an accepted message produces an event; waiting after a refusal would use up the whole
    // 30 seconds.
    if (res->status == 200) {
      std::unique_lock lock(mu_);
      EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() > before; }));
      // Released before waiting for the workers: one still in handle() needs mu_ to finish, and
      // holding it here would block both sides.
      lock.unlock();
      lifecycle_.activeWorkers().wait();
    } else {
      // Puts the HTTP status into the answer's JSON on a refusal only. Callers therefore compare
      // ["status"] with 400 or 409, and an accepted message has no status added.
      out["status"] = res->status;
    }
    return out;
  }
  json get(const std::string& path) {
    auto res = http_->Get(path);
    EXPECT_TRUE(res);
    return res ? json::parse(res->body) : json{};
  }
  int post(const std::string& path, const json& body) {
    auto res = http_->Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res);
    // 0 stands for no answer at all and cannot be mistaken for a real HTTP status.
    return res ? res->status : 0;
  }
  // Outgoing messages (typing states left out) after `after`.
  std::vector<json> outbox(int64_t after = 0) {
    std::vector<json> out;
    // The simulator numbers its outgoing items, and `after` leaves out those up to that number. A
    // test passes lastSeq() to look only at what a later message caused.
    json all = get("/sim/outbox?after=" + std::to_string(after));
    for (const auto& item : all["items"])
      if (item["kind"] != "presence") out.push_back(item);
    return out;
  }
  // Reads the unfiltered outbox, so typing states count too; otherwise an old one could show up
  // again after the returned number. An empty outbox gives 0, which selects everything.
  int64_t lastSeq() {
    auto items = get("/sim/outbox?after=0")["items"];
    return items.empty() ? 0 : items.back()["seq"].get<int64_t>();
  }
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before the test posts a message that refers to it. Binary mode keeps the bytes as given.
  void put(const std::string& name, const std::string& data) { std::ofstream(dir_ / "wa_media" / name, std::ios::binary) << data; }
  std::vector<Row> historyRows() {
    // Ordered by id so that the rows come back in the order they were written, which the tests
    // compare with the sequence of events.
    auto rows = gDb->db().query("SELECT phone_number, status FROM whatsapp_login_histories ORDER BY id");
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<Row>{};
  }
  // Returns a copy made under the lock, so the caller can inspect it while further events arrive.
  // At least one event must have been recorded, because back() on an empty vector is undefined.
  MessageEvent lastEvent() {
    std::lock_guard lock(mu_);
    return events_.back();
  }

  fs::path dir_;
  // Members are initialised in the order they are declared: settings_ and mediaHttp_ have to stay
  // above media_, and sink_ and clock_ above log_, since the later ones are built from them.
  WhatsAppSettings settings_;
  // Starts at a fixed time, which is also the timestamp expected on messages posted without one.
  FakeClock clock_{TimePoint(std::chrono::seconds(1767268800))};
  CaptureSink sink_;
  Logger log_{sink_, clock_};
  Lifecycle lifecycle_{clock_};
  WAStatus status_;
  HttpClient mediaHttp_{std::chrono::seconds(5)};
  MediaFetcher media_{settings_, mediaHttp_};
  std::unique_ptr<WhatsAppChannel> channel_;
  std::unique_ptr<ReplySender> replies_;
  std::shared_ptr<SimulatorClient> sim_;
  std::unique_ptr<httplib::Client> http_;

  // Guards both events_ and downloads_, which are written by handle() and read by the test thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MessageEvent> events_;  // guarded by mu_
  std::vector<std::string> downloads_;
};

TEST_F(SimulatorTest, InboundTextReachesTheEntryPointWithItsFields) {
  start();
  EXPECT_EQ(status_.CurrentWAStatus(), "CONNECTED");
  // The timestamp is 800 seconds before the fixture's clock, so the check below can tell the
  // posted time from one the simulator would fill in.
  json r = inbound({{"from", "6281234567890"}, {"push_name", "Budi"}, {"text", "halo"}, {"timestamp", 1767268000}, {"id", "ABC1"}});
  EXPECT_EQ(r["id"], "ABC1");
  MessageEvent evt = lastEvent();
  EXPECT_EQ(evt.Info.Chat.toString(), "6281234567890@s.whatsapp.net");
  EXPECT_EQ(evt.Info.Sender.toString(), "6281234567890@s.whatsapp.net");
  EXPECT_FALSE(evt.Info.IsFromMe);
  EXPECT_FALSE(evt.Info.IsGroup);
  EXPECT_EQ(evt.Info.ID, "ABC1");
  EXPECT_EQ(evt.Info.PushName, "Budi");
  EXPECT_EQ(evt.Info.Timestamp, TimePoint(std::chrono::seconds(1767268000)));
  // ASSERT rather than EXPECT, because the next line dereferences the optional. Plain text arrives
  // in Conversation; with "extended" set it arrives in ExtendedTextMessage instead, and text()
  // reads either.
  ASSERT_TRUE(evt.Message.Conversation);
  EXPECT_EQ(*evt.Message.Conversation, "halo");

  // Without id and timestamp the simulator makes them up (time from its clock).
  json r2 = inbound({{"from", "6281234567890"}, {"text", "lagi"}, {"extended", true}});
  EXPECT_FALSE(r2["id"].get<std::string>().empty());
  evt = lastEvent();
  EXPECT_EQ(evt.Info.Timestamp, TimePoint(std::chrono::seconds(1767268800)));
  EXPECT_FALSE(evt.Message.Conversation);
  ASSERT_TRUE(evt.Message.ExtendedTextMessage);
  EXPECT_EQ(evt.Message.text(), "lagi");

  // The chat page sees every delivered message, whoever posted it.
  json inbox = get("/sim/inbox?after=1");
  // Two messages were delivered and after=1 skips the first, which leaves only "lagi".
  ASSERT_EQ(inbox["items"].size(), 1u);
  EXPECT_EQ(inbox["items"][0]["chat"], "6281234567890@s.whatsapp.net");
  EXPECT_EQ(inbox["items"][0]["text"], "lagi");
  EXPECT_EQ(inbox["items"][0]["from_me"], false);
}

TEST_F(SimulatorTest, StaffGroupAndStatusMessagesCarryTheirAddresses) {
  start();
  // With from_me set, "from" still names the guest's chat, while the sender becomes the simulated
  // account's own number.
  inbound({{"from", "6281234567890"}, {"from_me", true}, {"text", "!handover 6281234567890"}});
  MessageEvent staff = lastEvent();
  EXPECT_TRUE(staff.Info.IsFromMe);
  EXPECT_EQ(staff.Info.Chat.toString(), "6281234567890@s.whatsapp.net");
  EXPECT_EQ(staff.Info.Sender.toString(), "6281100000000@s.whatsapp.net");

  // In a group the chat and the writer are different addresses, so both have to be given; the
  // "g.us" server applies to the chat, and the sender stays on the ordinary user server.
  inbound({{"from", "6281234567890"}, {"server", "g.us"}, {"chat", "120363025246125888"}, {"text", "halo grup"}});
  MessageEvent group = lastEvent();
  EXPECT_TRUE(group.Info.IsGroup);
  EXPECT_EQ(group.Info.Chat.toString(), "120363025246125888@g.us");
  EXPECT_EQ(group.Info.Sender.toString(), "6281234567890@s.whatsapp.net");

  // No chat is given here: the "broadcast" server alone makes the chat the status address.
  inbound({{"from", "6281234567890"}, {"server", "broadcast"}, {"text", "status baru"}});
  EXPECT_TRUE(lastEvent().Info.Chat.isStatusBroadcast());

  // Without "phone" the alternative address stays empty, as nothing else links this identity to a
  // number.
  inbound({{"from", "98765432101234"}, {"server", "lid"}, {"text", "halo"}});
  EXPECT_EQ(lastEvent().Info.Sender.toString(), "98765432101234@lid");
  EXPECT_TRUE(lastEvent().Info.SenderAlt.isEmpty());

  // A linked identity with the phone number the library knows for it, from the guest and from
  // the hotel's phone in that chat.
  inbound({{"from", "98765432101234"}, {"server", "lid"}, {"phone", "6281234567890"}, {"text", "halo"}});
  EXPECT_EQ(lastEvent().Info.SenderAlt.toString(), "6281234567890@s.whatsapp.net");
  EXPECT_EQ(personNumber(lastEvent().Info), "6281234567890");
  // There is no "from" here, since the hotel's phone wrote the message and "chat" names the guest.
  // personNumber must still give the guest's number and not the hotel's.
  inbound({{"chat", "98765432101234"}, {"server", "lid"}, {"phone", "6281234567890"}, {"from_me", true}, {"text", "ok"}});
  EXPECT_EQ(personNumber(lastEvent().Info), "6281234567890");
}

TEST_F(SimulatorTest, InboundMediaCanBeDownloaded) {
  start();
  // The length is given explicitly: 4 header bytes and 11 characters of text make 15.
  const std::string jpeg("\xFF\xD8\xFF\xE0 foto kamar", 15);
  inbound({{"from", "628111"}, {"image", {{"caption", "kamar saya"}, {"mime", "image/jpeg"}, {"data_base64", base64(jpeg)}}}});
  MessageEvent img = lastEvent();
  ASSERT_TRUE(img.Message.ImageMessage);
  EXPECT_EQ(img.Message.ImageMessage->Caption, "kamar saya");
  EXPECT_EQ(img.Message.ImageMessage->Media.Mimetype, "image/jpeg");
  // text() leaves captions out, so a caption is never taken for a "reply:" command by handle().
  EXPECT_EQ(img.Message.text(), "");

  inbound({{"from", "628111"},
           {"document", {{"caption", ""}, {"title", "KTP"}, {"file_name", "dir/ktp.pdf"}, {"mime", "application/pdf"},
                         {"data_base64", base64("%PDF-ktp")}}}});
  MessageEvent doc = lastEvent();
  ASSERT_TRUE(doc.Message.DocumentMessage);
  EXPECT_EQ(doc.Message.DocumentMessage->Title, "KTP");
  // The simulator passes the sender's file name on unchanged, folder part included, so code that
  // receives the event cannot count on a bare name.
  EXPECT_EQ(doc.Message.DocumentMessage->FileName, "dir/ktp.pdf");
  // The explicit length is needed because the data contains a zero byte: built from the pointer
  // alone, the string would end after "OggS" with 4 bytes.
  const std::string ogg("OggS\0\2 opus suara", 18);
  inbound({{"from", "628111"}, {"audio", {{"mime", "audio/ogg; codecs=opus"}, {"seconds", 9}, {"ptt", true},
                                          {"data_base64", base64(ogg)}}}});
  MessageEvent voice = lastEvent();
  ASSERT_TRUE(voice.Message.AudioMessage);
  EXPECT_EQ(voice.Message.AudioMessage->Seconds, 9u);
  EXPECT_TRUE(voice.Message.AudioMessage->Ptt);
  EXPECT_EQ(voice.Message.AudioMessage->Media.Type, MediaType::Audio);
  EXPECT_EQ(voice.Message.AudioMessage->Media.Mimetype, "audio/ogg; codecs=opus");
  EXPECT_EQ(voice.Message.AudioMessage->Media.FileLength, ogg.size());
  EXPECT_EQ(voice.Message.text(), "");
  // The inbox shows it as a voice note of its length.
  auto res = http_->Get("/sim/inbox?after=0");
  ASSERT_TRUE(res);
  // Items are listed oldest first, so the last one is the voice note just posted.
  const json last = json::parse(res->body)["items"].back();
  EXPECT_EQ(last["kind"], "audio");
  EXPECT_EQ(last["seconds"], 9);
  EXPECT_EQ(last["size"], ogg.size());

  // The indexes follow the order of the three posts above: image, document, voice note. Equal
  // bytes show that the media survives base64, storage and download.
  std::lock_guard lock(mu_);
  EXPECT_EQ(downloads_[0], jpeg);
  EXPECT_EQ(downloads_[1], "%PDF-ktp");
  EXPECT_EQ(downloads_[2], ogg);
}

TEST_F(SimulatorTest, RepliesWithMarkersComeOutOfTheOutboxInOrder) {
  start();
  put("brosur.pdf", "%PDF-1.4 brosur");
  // The name says .jpg but the data begins with a PNG signature; the mime type expected further
  // down is image/png, so the content decides and not the extension.
  put("kamar.jpg", "\x89PNG\r\n\x1A\n kamar");
  put("menu_resto.pdf", "%PDF-menu");

  // A sentence and one PDF: one document with the sentence as caption, nothing else.
  inbound({{"from", "628111"}, {"text", "reply:Ini brosur kami kak. [PDF: brosur.pdf]"}});
  auto items = outbox();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "document");
  EXPECT_EQ(items[0]["to"], "628111@s.whatsapp.net");
  EXPECT_EQ(items[0]["file_name"], "brosur.pdf");
  EXPECT_EQ(items[0]["title"], "brosur.pdf");
  EXPECT_EQ(items[0]["mime"], "application/pdf");
  EXPECT_EQ(items[0]["caption"], "Ini brosur kami kak.");
  // "%PDF-1.4 brosur" is 8 + 1 + 6 = 15 bytes, the size of the file written above.
  EXPECT_EQ(items[0]["size"], 15);
  // In a chat addressed by phone number the reply quotes nothing; in a linked-identity chat it
  // does, as the test after this one checks.
  EXPECT_EQ(items[0]["quoted_id"], "");
  auto media = http_->Get("/sim/media/" + items[0]["sha256"].get<std::string>());
  ASSERT_TRUE(media);
  EXPECT_EQ(media->body, "%PDF-1.4 brosur");

  // A document and an image: the document first without caption, then the captioned image.
  int64_t seq = lastSeq();
  // The second marker says IMG but names a PDF, and it still goes out as a document: the file
  // found decides the kind, not the marker's word. The text between the markers becomes the
  // image's caption.
  inbound({{"from", "628111"}, {"text", "reply:[IMG: kamar.jpg] Kamar dan menu [IMG: Menu Resto.PDF]"}});
  items = outbox(seq);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["kind"], "document");
  // Found through the normalised listing as menu_resto.pdf; offered without the short prefix.
  EXPECT_EQ(items[0]["file_name"], "resto.pdf");
  EXPECT_EQ(items[0]["caption"], "");
  EXPECT_EQ(items[1]["kind"], "image");
  EXPECT_EQ(items[1]["mime"], "image/png");
  EXPECT_EQ(items[1]["caption"], "Kamar dan menu");

  // Markers that all fail: nothing at all goes out (typing state aside).
  seq = lastSeq();
  inbound({{"from", "628111"}, {"text", "reply:[PDF: tidakada.pdf][IMG: juga-tidak.jpg]"}});
  EXPECT_TRUE(outbox(seq).empty());
  auto all = get("/sim/outbox?after=" + std::to_string(seq))["items"];
  // The one item left is the typing state that handle() sends before every reply, so it does not
  // come from the reply itself.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["kind"], "presence");
  EXPECT_EQ(all[0]["state"], "composing");
}

TEST_F(SimulatorTest, RepliesInLidChatsQuoteTheGuestsMessage) {
  start();
  put("brosur.pdf", "%PDF-brosur");
  // Explicit ids let the checks below match each reply to the message it quotes.
  inbound({{"from", "98765432101234"}, {"server", "lid"}, {"id", "GUEST1"}, {"text", "reply:Halo kak"}});
  inbound({{"from", "98765432101234"}, {"server", "lid"}, {"id", "GUEST2"}, {"text", "reply:[PDF: brosur.pdf] teks"}});
  auto items = outbox();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["kind"], "extended_text");
  EXPECT_EQ(items[0]["text"], "Halo kak");
  EXPECT_EQ(items[0]["quoted_id"], "GUEST1");
  // The quoted participant is the guest's linked identity, the same address the message came from,
  // and not a phone number.
  EXPECT_EQ(items[0]["quoted_participant"], "98765432101234@lid");
  EXPECT_EQ(items[1]["kind"], "document");
  EXPECT_EQ(items[1]["quoted_id"], "GUEST2");
  EXPECT_EQ(items[1]["to"], "98765432101234@lid");
}

TEST_F(SimulatorTest, ConnectionEventsUpdateStatusAndHistory) {
  start();
  ASSERT_EQ(post("/sim/event", {{"type", "disconnected"}}), 200);
  // The post returns before the event has necessarily been handled; waiting for the simulator to
  // go idle makes the status check below reliable. The same pair is repeated for each event.
  sim_->waitIdle();
  EXPECT_EQ(status_.CurrentWAStatus(), "DISCONNECTED");
  EXPECT_EQ(inbound({{"from", "628111"}, {"text", "halo"}})["status"], 409);  // nothing arrives while offline
  EXPECT_FALSE(channel_->client().sendText(newJID("628111", kDefaultUserServer), "x"));
  ASSERT_EQ(post("/sim/event", {{"type", "connected"}}), 200);
  sim_->waitIdle();
  EXPECT_EQ(status_.CurrentWAStatus(), "CONNECTED");
  ASSERT_EQ(post("/sim/event", {{"type", "logged_out"}}), 200);
  sim_->waitIdle();
  EXPECT_EQ(status_.CurrentWAStatus(), "DISCONNECTED");
  // The status reads DISCONNECTED after a plain disconnect too, so only isLoggedIn() shows that
  // the login itself is gone.
  EXPECT_FALSE(channel_->client().isLoggedIn());
  EXPECT_EQ(post("/sim/event", {{"type", "exploded"}}), 400);

  auto rows = historyRows();
  // One row for start() and one for each of the three accepted events: connected, disconnected,
  // connected, logged out. The refused "exploded" event adds none.
  ASSERT_EQ(rows.size(), 4u);
  const char* expected[] = {"CONNECTED", "DISCONNECTED", "CONNECTED", "DISCONNECTED"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].text(0), "6281100000000");
    EXPECT_EQ(rows[i].text(1), expected[i]);
  }
  EXPECT_TRUE(sink_.contains("[EVENT] WhatsApp Logged Out"));
}

TEST_F(SimulatorTest, PairingModeRunsTheQrFlow) {
  // Set before start(), because the channel and its backend are built from settings_ there.
  settings_.SimPairing = true;
  start();
  EXPECT_EQ(status_.CurrentWAStatus(), "WAITING_QR");
  EXPECT_TRUE(sink_.contains("[INFO] Belum ada sesi. Menyiapkan QR Code..."));
  json state = get("/sim/state");
  EXPECT_TRUE(state["pairing"].get<bool>());
  EXPECT_FALSE(state["logged_in"].get<bool>());
  EXPECT_TRUE(startsWith(state["qr_code"].get<std::string>(), "2@"));
  EXPECT_EQ(inbound({{"from", "628111"}, {"text", "halo"}})["status"], 409);

  ASSERT_EQ(post("/sim/pair", json::object()), 200);
  // Both waits are needed before reading the status: one for the reader that follows the QR flow
  // to finish, the other for the simulator's pending events.
  channel_->waitQRReader();
  sim_->waitIdle();
  EXPECT_EQ(status_.CurrentWAStatus(), "CONNECTED");
  EXPECT_EQ(status_.CurrentWAQRCode(), "");
  EXPECT_TRUE(sink_.contains("│         SCAN QR CODE INI            │"));
  EXPECT_TRUE(sink_.contains("[✓] Login sukses! Sesi disimpan."));
  EXPECT_EQ(post("/sim/pair", json::object()), 409);  // already paired
  auto rows = historyRows();
  // Waiting for the QR code leaves no history row; only the completed login does.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text(1), "CONNECTED");
  EXPECT_EQ(inbound({{"from", "628111"}, {"text", "halo"}})["id"].is_string(), true);

  // The login is in the store: the next start (without pairing mode) reconnects from it.
  channel_->disconnect();
  channel_.reset();
  settings_.SimPairing = false;
  // Emptied so that the message checked below can only come from the second start.
  sink_.clear();
  start();
  EXPECT_TRUE(sink_.contains("[INFO] Menghubungkan otomatis dengan sesi tersimpan..."));
}

TEST_F(SimulatorTest, PairingTimeoutKeepsWaiting) {
  settings_.SimPairing = true;
  settings_.PairingPhone = settings_.SimOwnNumber;
  start();
  ASSERT_EQ(post("/sim/pair", {{"event", "timeout"}}), 200);
  channel_->waitQRReader();
  EXPECT_EQ(status_.CurrentWAStatus(), "WAITING_QR");
  // After a timeout the last QR code stays in the status, while the pairing code is withdrawn.
  EXPECT_TRUE(startsWith(status_.CurrentWAQRCode(), "2@"));
  EXPECT_EQ(post("/sim/pair", json::object()), 409);  // pairing is over until the next start
  EXPECT_EQ(get("/sim/state")["pairing_code"], "");
}

// With WA_PAIRING_PHONE set to the simulated account, the assistant offers a pairing code as
// the library would (eight characters, shown as ABCD-EFGH, beside the QR code); the hotel phone
// typing a wrong code changes nothing, typing the right one (any case, with or without the dash)
// links the device.
TEST_F(SimulatorTest, PairingCodeTypedOnTheHotelPhoneLinksTheDevice) {
  settings_.SimPairing = true;
  settings_.PairingPhone = settings_.SimOwnNumber;
  start();
  std::string code;
  // The code is produced in the background, so this polls for it: 500 rounds of 10 ms, at most
  // about 5 seconds. If none appears, the pattern check below fails on the empty string.
  for (int i = 0; i < 500 && code.empty(); ++i) {
    code = status_.CurrentWAPairingCode();
    if (code.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Two groups of four characters from digits and capitals without 0, I, O and U.
  ASSERT_TRUE(std::regex_match(code, std::regex("[1-9A-HJ-NP-TV-Z]{4}-[1-9A-HJ-NP-TV-Z]{4}"))) << code;
  EXPECT_EQ(status_.CurrentWAStatus(), "WAITING_QR");
  EXPECT_TRUE(startsWith(status_.CurrentWAQRCode(), "2@"));
  json state = get("/sim/state");
  EXPECT_EQ(state["pairing_code"], code);
  EXPECT_EQ(state["pairing_phone"], settings_.SimOwnNumber);
  // The code is centred in the log's box: 14 spaces, 9 characters with the dash, 14 spaces, so 37
  // columns between the borders.
  EXPECT_TRUE(sink_.contains("│" + std::string(14, ' ') + code + std::string(14, ' ') + "│"));

  std::string wrong = code;
  // Swaps the first character for A, or for B if it already is A. Both are allowed in a code, so
  // the refusal is about the mismatch and not about a badly formed code.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(post("/sim/pair", {{"event", "link_code"}, {"code", wrong}}), 400);
  EXPECT_EQ(status_.CurrentWAStatus(), "WAITING_QR");
  EXPECT_TRUE(get("/sim/state")["pairing"].get<bool>());

  // Drops the dash at index 4 and then lowers the case, so "ABCD-EFGH" would be typed as
  // "abcdefgh".
  std::string typed = code.substr(0, 4) + code.substr(5);
  // The lambda takes unsigned char because std::tolower is undefined for negative values.
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char c) { return std::tolower(c); });
  ASSERT_EQ(post("/sim/pair", {{"event", "link_code"}, {"code", typed}}), 200);
  channel_->waitQRReader();
  sim_->waitIdle();
  EXPECT_EQ(status_.CurrentWAStatus(), "CONNECTED");
  EXPECT_EQ(status_.CurrentWAPairingCode(), "");
  EXPECT_EQ(status_.CurrentWAQRCode(), "");
  EXPECT_EQ(get("/sim/state")["pairing_code"], "");
  EXPECT_TRUE(sink_.contains("[✓] Login sukses! Sesi disimpan."));
  EXPECT_TRUE(inbound({{"from", "628111"}, {"text", "halo"}})["id"].is_string());
}

// The phone can only type a code that was asked for its own number.
TEST_F(SimulatorTest, PairingCodeIsRefusedWhenNotAskedForThisPhone) {
  struct Case {
    const char* pairingPhone;
    const char* error;
  };
  const Case cases[] = {
      {"", "no pairing code was requested (set WA_PAIRING_PHONE)"},
      {"6289999999999", "the pairing code was requested for 6289999999999, not for this phone (6281100000000)"},
  };
  // Each case needs its own start(), as the pairing phone is taken from settings_ there; the
  // channel is therefore torn down at the end of every round.
  for (const auto& c : cases) {
    settings_.SimPairing = true;
    settings_.PairingPhone = c.pairingPhone;
    start();
    auto res = http_->Post("/sim/pair", json{{"event", "link_code"}, {"code", "ABCD-EFGH"}}.dump(), "application/json");
    ASSERT_TRUE(res);
    // 409 says that there is no code this phone could type, whatever the text; a wrong code for
    // the right phone gets 400 instead.
    EXPECT_EQ(res->status, 409) << c.pairingPhone;
    EXPECT_EQ(json::parse(res->body)["error"], c.error);
    EXPECT_EQ(status_.CurrentWAStatus(), "WAITING_QR");
    EXPECT_TRUE(get("/sim/state")["pairing"].get<bool>());
    channel_->disconnect();
    channel_.reset();
  }
}

TEST_F(SimulatorTest, MalformedRequestsAreRefused) {
  start();
  struct Case {
    json body;
    const char* why;
  } cases[] = {
      {{{"from", "628111"}, {"server", "example.com"}, {"text", "x"}}, "unknown server"},
      {{{"from", "628111@s.whatsapp.net"}, {"text", "x"}}, "address syntax in from"},
      {{{"from", ""}, {"text", "x"}}, "empty from"},
      {{{"from", "628111"}, {"server", "g.us"}, {"text", "x"}}, "group without chat"},
      {{{"from", "628111"}, {"phone", "628222"}, {"text", "x"}}, "phone without a linked identity"},
      {{{"from", "9876"}, {"server", "lid"}, {"phone", "+62 822"}, {"text", "x"}}, "phone not a number"},
      {{{"from", "628111"}, {"text", 5}}, "text not a string"},
      {{{"from", "628111"}, {"timestamp", "kemarin"}, {"text", "x"}}, "timestamp not a number"},
      {{{"from", "628111"}, {"image", {{"data_base64", "!!!"}}}}, "bad base64"},
      {{{"from", "628111"}, {"audio", {{"data_base64", "!!!"}}}}, "bad base64 of a voice note"},
      {{{"from", "628111"}, {"audio", {{"seconds", -3}, {"data_base64", ""}}}}, "negative seconds"},
      {{{"from", "628111"}, {"audio", {{"seconds", "9"}, {"data_base64", ""}}}}, "seconds not a number"},
      {json::array({1, 2}), "not an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(inbound(c.body)["status"], 400) << c.why;
  // Posted directly, because inbound() takes a json value and cannot carry text that does not
  // parse.
  auto raw = http_->Post("/sim/inbound", "{not json", "application/json");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 400);
  std::lock_guard lock(mu_);
  // A refusal must be complete: none of the bodies above may reach the handler, not even with the
  // faulty field left out.
  EXPECT_TRUE(events_.empty());
}

TEST_F(SimulatorTest, ServesTheChatPageAndGuardsMediaTypes) {
  start();
  auto page = http_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Simulator WhatsApp"), std::string::npos);
  EXPECT_EQ(page->body.find("http://"), std::string::npos);  // no outside resources
  EXPECT_EQ(page->body.find("https://"), std::string::npos);

  // Uploaded HTML is offered as a download, never rendered as a page of this origin.
  inbound({{"from", "628111"},
           {"document", {{"file_name", "x.html"}, {"mime", "text/html"}, {"data_base64", base64("<html><script>")}}}});
  MessageEvent doc = lastEvent();
  std::string sha;
  // Two lower-case hex digits per byte, with a leading zero where needed (10 becomes "0a"), which
  // is the form the media route expects. unsigned char keeps bytes from 0x80 up from turning
  // negative.
  for (unsigned char c : doc.Message.DocumentMessage->Media.FileSHA256) sha += fmt::format("{:02x}", c);
  auto media = http_->Get("/sim/media/" + sha);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(media->get_header_value("Content-Disposition"), "attachment");
  // Sixty-four zeros have the form of a SHA-256 in hex but match no stored media, so this tests an
  // unknown file and not a malformed path.
  EXPECT_EQ(http_->Get("/sim/media/" + std::string(64, '0'))->status, 404);
}

// Another site open in the developer's browser can neither post to the simulator (its Origin)
// nor read it through a name rebound to 127.0.0.1 (its Host); the simulator's own page can.
TEST_F(SimulatorTest, OnlyItsOwnPageDrivesTheSimulator) {
  start();
  // Host and Origin are compared with the port included, and the port is only known once the
  // simulator is running.
  const std::string own = fmt::format("127.0.0.1:{}", sim_->port());
  const std::string body = R"({"from":"6281234567890","text":"halo"})";
  struct Case {
    const char* name;
    std::string method;
    std::string headers;  // besides Content-Length
    int status;
  } cases[] = {
      {"own page posts", "POST", "Host: " + own + "\r\nOrigin: http://" + own + "\r\n", 200},
      {"own page by name", "POST", fmt::format("Host: localhost:{0}\r\nOrigin: http://localhost:{0}\r\n", sim_->port()), 200},
      {"no Origin: not a page", "POST", "Host: " + own + "\r\n", 200},
      {"foreign site posts", "POST", "Host: " + own + "\r\nOrigin: http://evil.example\r\n", 403},
      {"page of another local port", "POST", "Host: " + own + "\r\nOrigin: http://127.0.0.1:1\r\n", 403},
      {"page of another machine on this port", "POST",
       fmt::format("Host: {}\r\nOrigin: http://192.0.2.7:{}\r\n", own, sim_->port()), 403},
      {"sandboxed frame", "POST", "Host: " + own + "\r\nOrigin: null\r\n", 403},
      {"rebound name posts", "POST", fmt::format("Host: evil.example:{0}\r\nOrigin: http://evil.example:{0}\r\n", sim_->port()), 403},
      {"rebound name reads", "GET", fmt::format("Host: evil.example:{}\r\n", sim_->port()), 403},
      {"own name reads", "GET", "Host: " + own + "\r\n", 200},
      // Last, so that once its message is in, every earlier one is (one event thread, in order).
      {"own page posts again", "POST", "Host: " + own + "\r\nOrigin: http://" + own + "\r\n", 200},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.method == "POST" ? "/sim/inbound" : "/sim/state";
    const std::string payload = c.method == "POST" ? body : "";
    // A raw connection sends exactly the Host and Origin headers of the case, with nothing filled
    // in or corrected by a client library.
    velmora::testing::RawConnection conn(sim_->port());
    ASSERT_TRUE(conn.send(fmt::format("{} {} HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", c.method, path, c.headers,
                                      payload.size(), payload)));
    EXPECT_EQ(velmora::testing::statusOf(conn.answer()), c.status);
    if (c.method == "POST" && c.status == 200) ++accepted;
  }
  // Only the accepted posts delivered a message.
  std::unique_lock lock(mu_);
  // The result of the wait is not checked, since the comparison below fails for too few events as
  // well as too many. Four posts in the table expect 200, so four events are due.
  cv_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= static_cast<size_t>(accepted); });
  EXPECT_EQ(events_.size(), static_cast<size_t>(accepted));
}

// The API's guard (core/http_server.hpp): every hostile request is refused with its status
// before a route runs, on the routes with a large body (inbound media), a small one and none.
TEST_F(SimulatorTest, HostileRequestsNeverReachTheApi) {
  start();
  const ServerLimits limits = SimulatorClient::serverLimits(settings_);
  for (auto [method, path] : {std::pair{"POST", "/sim/inbound"}, {"POST", "/sim/event"}, {"GET", "/sim/state"}}) {
    // The limit differs by route, and the requests are built from it so that the oversized ones
    // really exceed what this route allows.
    const size_t bodyLimit = limits.bodyLimit(method, path);
    for (const auto& h : velmora::testing::hostileRequests(method, path, "", bodyLimit)) {
      SCOPED_TRACE(std::string(method) + " " + path + ": " + h.name);
      velmora::testing::RawConnection c(sim_->port());
      (void)c.send(h.bytes);  // the server may stop reading once it has refused
      // There may be no answer if the connection breaks; the failure message then prints a
      // placeholder, and otherwise only the first 200 characters.
      auto answer = c.answer();
      EXPECT_EQ(velmora::testing::statusOf(answer), h.status) << answer.value_or("(no answer)").substr(0, 200);
    }
  }
  // Nothing was delivered, and no event changed the connection.
  EXPECT_TRUE(get("/sim/inbox?after=0")["items"].empty());
  EXPECT_EQ(status_.CurrentWAStatus(), "CONNECTED");
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(events_.empty());
  }
  // A read carries no body; inbound media may be large.
  EXPECT_EQ(limits.bodyLimit("GET", "/sim/outbox"), 0u);
  // Has to be larger than the media limit itself, because media travels as base64 inside JSON:
  // every 3 bytes take 4 characters, plus the other fields.
  EXPECT_GT(limits.bodyLimit("POST", "/sim/inbound"), static_cast<size_t>(settings_.MediaMaxBytes));
  // The API still works after the refused requests. inbound() adds "status" only on a refusal, so
  // null here means the message was accepted.
  EXPECT_EQ(inbound({{"from", "6281234567890"}, {"text", "halo"}})["status"], nullptr);
}

// One more trickling client than the API has threads: a fresh request is still answered at once.
TEST_F(SimulatorTest, TricklingClientsDoNotTakeTheApi) {
  start();
  // With as many slow clients as threads plus one, a server that tied a thread to each connection
  // would have none left for the request below.
  velmora::testing::SlowClients slow(sim_->port(), SimulatorClient::serverLimits(settings_).threads + 1, std::chrono::seconds(6));
  ASSERT_TRUE(slow.started());
  // Gives the slow connections time to reach the server before the fresh request is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Real time is measured here, because the fixture's clock is a fake one.
  const auto asked = std::chrono::steady_clock::now();
  velmora::testing::RawConnection c(sim_->port());
  ASSERT_TRUE(c.send("GET /sim/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = c.answer(std::chrono::seconds(1));
  EXPECT_EQ(velmora::testing::statusOf(answer), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  // Without this check the quick answer could also be explained by the server having dropped the
  // slow clients first.
  EXPECT_EQ(slow.cutOff(), 0u) << "the slow clients are held";
}

}  // namespace
}  // namespace velmora::wa
