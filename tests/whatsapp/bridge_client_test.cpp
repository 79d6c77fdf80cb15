// The linked-device backend against a fake sidecar that speaks the same JSON-lines protocol
// (tests/whatsapp/bridge_fake_sidecar.mjs): pairing, stored logins, sends with quotes and
// media, inbound messages, close codes, a sidecar crashing or killed in the middle of a send,
// and garbage on the pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logger.hpp"
#include "fake_clock.hpp"
#include "whatsapp/bridge_client.hpp"
#include "whatsapp/bridge_key_store.hpp"
#include "whatsapp/bridge_protocol.hpp"

namespace velmora::wa {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 20s;  // an upper bound only: every wait ends on its condition
const std::string kCredsLinked =
    R"({"noiseKey":"stored","me":{"id":"6281100000000:7@s.whatsapp.net","name":"Velmora"},"account":{"details":"signed"}})";

// Records every event the client dispatches and lets a test wait for a condition on them.
class EventLog {
 public:
  bool operator()(const Event& e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
    return true;
  }
  template <typename T>
  int count() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
  }
  template <typename T>
  bool waitFor(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      int c = 0;
      for (const auto& e : events_) c += std::holds_alternative<T>(e) ? 1 : 0;
      return c >= n;
    });
  }
  std::vector<MessageEvent> messages() const {
    std::lock_guard lock(mu_);
    std::vector<MessageEvent> out;
    for (const auto& e : events_)
      if (auto* m = std::get_if<MessageEvent>(&e)) out.push_back(*m);
    return out;
  }
  // Names of the connection events in order ("connected", "disconnected", "logged_out").
  std::vector<std::string> connectionTrail() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (std::holds_alternative<ConnectedEvent>(e)) out.push_back("connected");
      if (std::holds_alternative<DisconnectedEvent>(e)) out.push_back("disconnected");
      if (std::holds_alternative<LoggedOutEvent>(e)) out.push_back("logged_out");
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class BridgeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-bridge-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    settings_.SessionDBPath = (dir_ / "whatsapp_session.db").string();
    record_ = (dir_ / "record.jsonl").string();
    auto store = SessionStore::open(settings_.SessionDBPath);
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
    bridge_.NodePath = "node";
    bridge_.ScriptPath = std::string(VELMORA_SOURCE_DIR) + "/tests/whatsapp/bridge_fake_sidecar.mjs";
    bridge_.ConnectTimeout = kWait;
    bridge_.RequestTimeout = kWait;
    bridge_.MediaTimeout = kWait;
  }
  void TearDown() override {
    client_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  void storeCreds(const std::string& creds) {
    auto keys = BridgeKeyStore::open(settings_.SessionDBPath);
    ASSERT_TRUE(keys);
    ASSERT_TRUE((*keys)->saveCreds(creds));
  }
  std::optional<std::string> storedCreds() {
    auto keys = BridgeKeyStore::open(settings_.SessionDBPath);
    auto creds = (*keys)->loadCreds();
    return creds ? *creds : std::nullopt;
  }

  // Prepares the store and creates the client with the given fake scenario flags.
  BridgeClient& makeClient(std::vector<std::string> flags = {}) {
    flags.push_back("--record");
    flags.push_back(record_);
    bridge_.ScriptArgs = flags;
    EXPECT_TRUE(BridgeClient::prepareStore(settings_, *store_));
    auto client = makeBridgeClient(settings_, bridge_, *store_, clock_, log_);
    EXPECT_TRUE(client) << client.error().message;
    client_ = std::move(*client);
    client_->setEventHandler([this](const Event& e) { return events_(e); });
    return static_cast<BridgeClient&>(*client_);
  }

  // A linked client, connected.
  BridgeClient& connected(std::vector<std::string> flags = {}) {
    storeCreds(kCredsLinked);
    auto& c = makeClient(std::move(flags));
    Status s = c.connect();
    EXPECT_TRUE(s) << s.error().message;
    EXPECT_TRUE(events_.waitFor<ConnectedEvent>());
    return c;
  }

  // Makes the fake write `line` to the client as if it came from the library.
  void emit(const std::string& line) {
    ASSERT_TRUE(client_->sendText(newJID("fake-emit", kDefaultUserServer), line));
  }

  // How often each text was handed to a sidecar for sending, over every life of the sidecar.
  std::map<std::string, int> sentTexts() {
    std::map<std::string, int> out;
    for (const auto& j : recorded("send_text")) out[j.value("text", "")]++;
    return out;
  }

  // Every request the fake received with this op, in order.
  std::vector<json> recorded(const std::string& op) {
    std::ifstream in(record_);
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("op", "") == op) out.push_back(j);
    }
    return out;
  }

  fs::path dir_;
  std::string record_;
  WhatsAppSettings settings_;
  BridgeSettings bridge_;
  testing::FakeClock clock_;
  CaptureSink sink_;
  Logger log_{sink_, clock_};
  std::unique_ptr<SessionStore> store_;
  EventLog events_;
  std::unique_ptr<Client> client_;
};

TEST_F(BridgeClientTest, PairingOffersCodesThenLinksAndReconnectsAfterTheRestart) {
  auto& c = makeClient({"--pair"});
  EXPECT_FALSE(c.isLoggedIn());
  auto qr = c.getQRChannel();
  ASSERT_TRUE(qr);
  ASSERT_TRUE(c.connect());

  std::vector<std::string> items;
  while (auto item = (*qr)->receive()) items.push_back(item->Event + ":" + item->Code);
  EXPECT_EQ(items, (std::vector<std::string>{"code:CODE-1", "code:CODE-2", "success:"}));

  // The restart close that always follows pairing reconnects at once, without a Disconnected.
  ASSERT_TRUE(events_.waitFor<ConnectedEvent>());
  EXPECT_EQ(events_.connectionTrail(), std::vector<std::string>{"connected"});
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_TRUE(c.isConnected());
  ASSERT_TRUE(c.ownID());
  EXPECT_EQ(c.ownID()->User, "6281100000000");

  // The login is in the session file: the device row and the credentials.
  auto device = store_->getFirstDevice();
  ASSERT_TRUE(device && device->ID);
  EXPECT_EQ(device->ID->User, "6281100000000");
  EXPECT_EQ(device->PushName, "Velmora");
  auto creds = storedCreds();
  ASSERT_TRUE(creds);
  EXPECT_NE(creds->find("6281100000000:7@s.whatsapp.net"), std::string::npos);
  // The second start carried the stored credentials and the fake's key writes landed.
  auto starts = recorded("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[0]["creds"].is_null());
  EXPECT_TRUE(starts[1]["creds"].is_string());
  auto keys = BridgeKeyStore::open(settings_.SessionDBPath);
  auto got = (*keys)->getKeys("pre-key", {"1", "2", "3"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"1", R"({"k":1})"}, {"2", R"({"k":2})"}}));
}

// With WA_PAIRING_PHONE the first start asks the sidecar for a pairing code for that number; the
// code reaches the pairing channel between the QR codes, and the half-made credentials the
// library saves when asking (its "me" is the bare number) never count as a linked device.
TEST_F(BridgeClientTest, PairingCodeIsAskedForTheConfiguredNumberOnlyWhilePairing) {
  settings_.PairingPhone = "6281100000000";
  auto& c = makeClient({"--pair"});
  auto qr = c.getQRChannel();
  ASSERT_TRUE(qr);
  ASSERT_TRUE(c.connect());
  std::vector<std::string> items;
  while (auto item = (*qr)->receive()) items.push_back(item->Event + ":" + item->Code);
  EXPECT_EQ(items, (std::vector<std::string>{"code:CODE-1", "pairing_code:ABCD2345", "code:CODE-2", "success:"}));
  ASSERT_TRUE(events_.waitFor<ConnectedEvent>());
  auto starts = recorded("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].value("pairing_phone", ""), "6281100000000");
  EXPECT_FALSE(starts[1].contains("pairing_phone"));  // the stored login needs no code
}

TEST_F(BridgeClientTest, CredentialsOfAnUnfinishedPairingCodeStartANewPairing) {
  storeCreds(R"({"noiseKey":"fresh","me":{"id":"6281100000000@s.whatsapp.net","name":"~"}})");
  auto& c = makeClient({"--pair"});
  EXPECT_FALSE(c.isLoggedIn());
  EXPECT_FALSE(c.ownID());
  EXPECT_FALSE(storedCreds());
  auto qr = c.getQRChannel();
  ASSERT_TRUE(qr);
  ASSERT_TRUE(c.connect());
  while ((*qr)->receive()) {
  }
  ASSERT_TRUE(events_.waitFor<ConnectedEvent>());
  auto starts = recorded("start");
  ASSERT_FALSE(starts.empty());
  EXPECT_TRUE(starts[0]["creds"].is_null());  // a registration, not a login with the bare number
}

TEST_F(BridgeClientTest, PairingTimeoutEndsTheChannelWithoutDisconnectOrRetry) {
  auto& c = makeClient({"--pair-timeout"});
  auto qr = c.getQRChannel();
  ASSERT_TRUE(qr);
  ASSERT_TRUE(c.connect());
  std::vector<std::string> items;
  while (auto item = (*qr)->receive()) items.push_back(item->Event);
  EXPECT_EQ(items, (std::vector<std::string>{"code", "timeout"}));
  EXPECT_FALSE(c.isConnected());
  c.disconnect();
  EXPECT_EQ(events_.connectionTrail(), std::vector<std::string>{});
  EXPECT_EQ(recorded("start").size(), 1u);
  EXPECT_EQ(c.spawnCount(), 1);
}

TEST_F(BridgeClientTest, FirstConnectionFailureIsAnErrorAndStopsTheSidecar) {
  auto& c = makeClient({"--offline"});
  ASSERT_TRUE(c.getQRChannel());
  Status s = c.connect();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("status 408"), std::string::npos) << s.error().message;
  EXPECT_FALSE(c.isConnected());
  // Stopped, not retried: requests fail at once.
  EXPECT_FALSE(c.sendText(newJID("628123", kDefaultUserServer), "halo"));
  EXPECT_EQ(recorded("start").size(), 1u);
  EXPECT_TRUE(recorded("stop").size() == 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(BridgeClientTest, StoredLoginConnectsAndSendsTextQuotesAndMedia) {
  auto& c = connected();
  ASSERT_TRUE(store_->getFirstDevice()->ID);  // recorded by prepareStore from the credentials
  JID guest{"99887766", 0, "lid"};

  auto r = c.sendText(newJID("628123", kDefaultUserServer), "halo kak");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, "SENT-1");

  MessageContent quoted;
  quoted.Conversation = "ada kamar kosong?";
  ASSERT_TRUE(c.sendExtendedText(guest, "ada kak",
                                 QuotedMessage{"IN-1", "99887766@lid", std::make_shared<const MessageContent>(quoted)}));

  auto up = c.upload("%PDF-1.4 brosur", MediaType::Document);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->FileLength, 15u);
  DocumentSend doc{*up, "Brosur", "brosur.pdf", "Ini brosurnya", "application/pdf", std::nullopt};
  ASSERT_TRUE(c.sendDocument(guest, doc));
  // The upload handle is used once; a second send of it fails instead of sending nothing.
  EXPECT_FALSE(c.sendDocument(guest, doc));
  ASSERT_TRUE(c.sendChatPresence(guest, ChatPresence::Composing));

  auto texts = recorded("send_text");
  ASSERT_GE(texts.size(), 2u);
  EXPECT_FALSE(texts[0].contains("quote"));
  EXPECT_EQ(texts[1]["to"], "99887766@lid");
  EXPECT_EQ(texts[1]["quote"], (json{{"id", "IN-1"}, {"participant", "99887766@lid"}, {"text", "ada kamar kosong?"}}));
  auto docs = recorded("send_document");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(*base64Decode(docs[0]["data"].get<std::string>()), "%PDF-1.4 brosur");
  EXPECT_EQ(docs[0]["file_name"], "brosur.pdf");
  EXPECT_EQ(docs[0]["caption"], "Ini brosurnya");
  // A typing state is handed over without waiting for the sidecar's answer: it is recorded
  // once the sidecar has read the line.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (recorded("presence").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(recorded("presence").at(0)["state"], "composing");

  // The reply after a typing state does not wait for the typing state's answer, which here never
  // comes (waiting for it failed the typing state after the request time-out and held the reply).
  const JID silent{"fake-silent", 0, "s.whatsapp.net"};
  EXPECT_TRUE(c.sendChatPresence(silent, ChatPresence::Paused));
  EXPECT_TRUE(c.sendText(silent, "balasan setelah mengetik"));
}

TEST_F(BridgeClientTest, InboundMessagesAreHandedOnOnceAndTheirMediaDownloads) {
  auto& c = connected();
  json quoteMsg = {{"ev", "message"},     {"chat", "628123@s.whatsapp.net"}, {"sender", "628123@s.whatsapp.net"},
                   {"id", "IN-1"},        {"push_name", "Budi"},             {"timestamp", 1767225700},
                   {"from_me", false},    {"group", false},
                   {"extended_text", {{"text", "yang ini kak"}, {"quote", {{"id", "OUT-9"}, {"participant", "6281100000000@s.whatsapp.net"}}}}}};
  json docMsg = {{"ev", "message"},
                 {"chat", "99887766@lid"},
                 {"sender", "99887766@lid"},
                 {"sender_alt", "628777@s.whatsapp.net"},
                 {"id", "IN-2"},
                 {"timestamp", 1767225701},
                 {"document",
                  {{"caption", "bukti transfer"},
                   {"title", "bukti"},
                   {"file_name", "bukti.pdf"},
                   {"media",
                    {{"url", "https://mmg.example/x"},
                     {"direct_path", "/v/t62/bukti"},
                     {"media_key", base64Encode("KEYBYTES")},
                     {"file_sha256", ""},
                     {"file_enc_sha256", ""},
                     {"file_length", 1234},
                     {"mimetype", "application/pdf"}}}}}};
  emit(quoteMsg.dump());
  emit(docMsg.dump());
  emit(quoteMsg.dump());  // an offline redelivery of the same message
  emit(json{{"ev", "message"}, {"chat", "628123@s.whatsapp.net"}, {"id", "IN-3"}}.dump());  // no sender: dropped
  emit(json{{"ev", "message"}, {"chat", "628123@s.whatsapp.net"}, {"sender", "628123@s.whatsapp.net"},
            {"id", "IN-4"}, {"conversation", "terima kasih"}}.dump());
  // A staff reply typed in a LID chat whose alternative address is the account's own number:
  // handed on without it (the account's number is never a guest's).
  emit(json{{"ev", "message"}, {"chat", "99887766@lid"}, {"sender", "6281100000000:7@s.whatsapp.net"},
            {"sender_alt", "6281100000000@s.whatsapp.net"}, {"from_me", true}, {"id", "OUT-5"},
            {"conversation", "baik kak"}}.dump());
  ASSERT_TRUE(events_.waitFor<MessageEvent>(4));
  c.disconnect();

  auto msgs = events_.messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[3].Info.ID, "OUT-5");
  EXPECT_TRUE(msgs[3].Info.SenderAlt.isEmpty()) << msgs[3].Info.SenderAlt.toString();
  EXPECT_EQ(msgs[0].Info.ID, "IN-1");
  EXPECT_EQ(msgs[0].Info.PushName, "Budi");
  EXPECT_EQ(msgs[0].Info.Timestamp, TimePoint(std::chrono::seconds(1767225700)));
  ASSERT_TRUE(msgs[0].Message.ExtendedTextMessage && msgs[0].Message.ExtendedTextMessage->Quote);
  EXPECT_EQ(msgs[0].Message.text(), "yang ini kak");
  EXPECT_EQ(msgs[0].Message.ExtendedTextMessage->Quote->StanzaID, "OUT-9");
  EXPECT_EQ(msgs[1].Info.Chat.Server, "lid");
  ASSERT_TRUE(msgs[1].Message.DocumentMessage);
  EXPECT_EQ(msgs[1].Message.DocumentMessage->Caption, "bukti transfer");
  EXPECT_EQ(msgs[1].Message.DocumentMessage->FileName, "bukti.pdf");
  EXPECT_EQ(msgs[1].Message.DocumentMessage->Media.MediaKey, "KEYBYTES");
  EXPECT_EQ(msgs[2].Message.text(), "terima kasih");
  EXPECT_TRUE(sink_.contains("[WARN] wa-bridge: pesan masuk tidak terbaca diabaikan: pesan tanpa pengirim"));

  // Download goes through the sidecar with the media reference.
  ASSERT_TRUE(c.connect());
  auto data = c.downloadMedia(msgs[1].Message.DocumentMessage->Media);
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(*data, "media:/v/t62/bukti");
  auto dl = recorded("download");
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(dl[0]["media"]["type"], "document");
  EXPECT_EQ(*base64Decode(dl[0]["media"]["media_key"].get<std::string>()), "KEYBYTES");
}

TEST_F(BridgeClientTest, GarbageOnThePipeIsLoggedWithoutItsContentAndIgnored) {
  auto& c = connected();
  emit("Closing session: SessionEntry { privKey: <Buffer 01 02> }");
  emit("[1,2,3]");
  emit(json{{"ev", "message"}, {"chat", "628123@s.whatsapp.net"}, {"sender", "628123@s.whatsapp.net"},
            {"id", "IN-7"}, {"conversation", "masih jalan"}}.dump());
  ASSERT_TRUE(events_.waitFor<MessageEvent>());
  EXPECT_TRUE(c.isConnected());
  auto warnings = 0;
  for (const auto& line : sink_.lines())
    if (line.find("keluaran bukan protokol diabaikan") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 2);
  EXPECT_FALSE(sink_.contains("privKey"));
  EXPECT_FALSE(sink_.contains("Closing session"));
}

TEST_F(BridgeClientTest, ServerLogoutForgetsTheLoginAndNeverReconnects) {
  auto& c = connected();
  emit(R"({"ev":"close","status":401,"logged_out":true,"reason":"Connection Failure"})");
  ASSERT_TRUE(events_.waitFor<LoggedOutEvent>());
  EXPECT_EQ(events_.connectionTrail(), (std::vector<std::string>{"connected", "logged_out"}));
  EXPECT_FALSE(c.isLoggedIn());
  EXPECT_FALSE(c.isConnected());
  EXPECT_FALSE(storedCreds());
  EXPECT_FALSE(store_->getFirstDevice()->ID);
  c.disconnect();
  EXPECT_EQ(recorded("start").size(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

// The phone removed the device while the assistant was down: the first connect fails (the
// process then exits), but the dead login is gone first, so the next start offers a QR code
// instead of failing on the same login for ever.
TEST_F(BridgeClientTest, UnlinkedWhileDownForgetsTheLoginBeforeConnectFails) {
  storeCreds(kCredsLinked);
  {
    auto& c = makeClient({"--close-at-login", "401"});
    Status s = c.connect();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("status 401"), std::string::npos) << s.error().message;
    // Already forgotten when connect() returns: the caller may exit right away.
    EXPECT_FALSE(storedCreds());
    EXPECT_FALSE(store_->getFirstDevice()->ID);
    EXPECT_FALSE(c.isLoggedIn());
    EXPECT_EQ(events_.count<LoggedOutEvent>(), 0);
  }
  client_.reset();
  auto& next = makeClient({"--pair"});
  EXPECT_FALSE(next.isLoggedIn());
  auto qr = next.getQRChannel();
  ASSERT_TRUE(qr) << qr.error().message;
  ASSERT_TRUE(next.connect());
  auto first = (*qr)->receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Event, kQREventCode);
  EXPECT_FALSE(recorded("start").back().contains("creds") && recorded("start").back()["creds"].is_string());
}

// WhatsApp refuses the announced WhatsApp Web version: the operator is told which setting to
// change, and nothing reconnects in a loop, at the first connect as later.
TEST_F(BridgeClientTest, RefusedVersionNamesTheSettingAndDoesNotReconnect) {
  storeCreds(kCredsLinked);
  bridge_.WebVersion = std::array<uint32_t, 3>{2, 3000, 1012345678};
  auto& first = makeClient({"--close-at-login", "405"});
  Status s = first.connect();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("WA_BRIDGE_VERSION"), std::string::npos) << s.error().message;
  EXPECT_EQ(recorded("start").back()["version"], json::array({2, 3000, 1012345678}));
  EXPECT_TRUE(storedCreds()) << "a refused version is no reason to forget the login";

  auto& c = connected();
  emit(R"({"ev":"close","status":405,"logged_out":false,"reason":"Connection Failure"})");
  ASSERT_TRUE(events_.waitFor<DisconnectedEvent>());
  EXPECT_TRUE(sink_.contains("WA_BRIDGE_VERSION"));
  c.disconnect();
  EXPECT_EQ(recorded("start").size(), 2u);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(BridgeClientTest, OperatorLogoutUnlinksWithoutALoggedOutEvent) {
  auto& c = connected();
  ASSERT_TRUE(c.logout());
  EXPECT_FALSE(c.isLoggedIn());
  EXPECT_FALSE(storedCreds());
  EXPECT_FALSE(store_->getFirstDevice()->ID);
  EXPECT_EQ(events_.count<LoggedOutEvent>(), 0);
  EXPECT_EQ(recorded("logout").size(), 1u);
  // The sidecar is gone: later sends fail instead of hanging.
  EXPECT_FALSE(c.sendText(newJID("628123", kDefaultUserServer), "halo"));
}

struct CloseCase {
  int status;
  std::vector<std::string> trail;  // connection events after the close (the first connect excluded)
  bool reconnects;
};

class BridgeCloseTest : public BridgeClientTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(BridgeCloseTest, CloseCodesFollowTheReconnectPolicy) {
  const CloseCase& tc = GetParam();
  auto& c = connected();
  emit(json{{"ev", "close"}, {"status", tc.status}, {"logged_out", false}, {"reason", "test"}}.dump());
  if (tc.reconnects) {
    ASSERT_TRUE(events_.waitFor<ConnectedEvent>(2));
    EXPECT_EQ(recorded("start").size(), 2u);
    EXPECT_TRUE(c.isConnected());
  } else {
    ASSERT_TRUE(events_.waitFor<DisconnectedEvent>());
    EXPECT_FALSE(c.isConnected());
    EXPECT_TRUE(sink_.contains("tidak menyambung ulang otomatis"));
  }
  c.disconnect();
  auto trail = events_.connectionTrail();
  trail.erase(trail.begin());
  EXPECT_EQ(trail, tc.trail);
  EXPECT_EQ(c.spawnCount(), 1);
  if (tc.status == 408) { EXPECT_EQ(clock_.sleeps(), std::vector<Duration>{2s}); }
  // A reconnect after back-off is logged with its wait; the restart the server asks for is not.
  const std::string retry = fmt::format("[WARN] WhatsApp: koneksi WhatsApp ditutup (status {}): test; sambung ulang ke-1 dalam 2s.", tc.status);
  EXPECT_EQ(sink_.contains(retry), tc.status == 408 || tc.status == 503) << retry;
}

INSTANTIATE_TEST_SUITE_P(Codes, BridgeCloseTest,
                         ::testing::Values(CloseCase{408, {"disconnected", "connected"}, true},
                                           CloseCase{503, {"disconnected", "connected"}, true},
                                           CloseCase{515, {"connected"}, true},
                                           CloseCase{440, {"disconnected"}, false},
                                           CloseCase{403, {"disconnected"}, false}),
                         [](const auto& info) { return "Status" + std::to_string(info.param.status); });

TEST_F(BridgeClientTest, CrashedSidecarIsRestartedWithBackoffAndFailsItsPendingRequest) {
  auto& c = connected();
  // The crash happens while this send waits for its answer: it fails, it does not hang.
  auto r = c.sendText(newJID("fake-crash", kDefaultUserServer), "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("wa-bridge berhenti (kode keluar 3)"), std::string::npos) << r.error().message;
  ASSERT_TRUE(events_.waitFor<ConnectedEvent>(2));
  EXPECT_EQ(events_.connectionTrail(), (std::vector<std::string>{"connected", "disconnected", "connected"}));
  EXPECT_EQ(c.spawnCount(), 2);
  EXPECT_EQ(clock_.sleeps(), std::vector<Duration>{2s});
  EXPECT_TRUE(sink_.contains("[WARN] wa-bridge berhenti (kode keluar 3); dijalankan ulang (sambung ulang ke-1) dalam 2s."));
  EXPECT_TRUE(c.sendText(newJID("628123", kDefaultUserServer), "sudah pulih"));
  // The failed send was not handed to the new sidecar again.
  EXPECT_EQ(sentTexts(), (std::map<std::string, int>{{"x", 1}, {"sudah pulih", 1}}));
}

// The sidecar dies after a guest's send reached it and before it answered, with one or two
// sends waiting: every waiting send fails at once with the cause (not after the request
// time-out), none is sent again by the restarted sidecar, and the next send goes through.
struct DeathCase {
  const char* name;
  const char* how;    // --die-mid-send of the fake
  int pending;        // sends waiting when it dies (the last one kills it)
  const char* cause;  // in the error of every waiting send
};

class BridgeDeathTest : public BridgeClientTest, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(BridgeDeathTest, PendingSendsFailAtOnceAndTheRestartedSidecarSendsTheNextOnly) {
  const DeathCase& tc = GetParam();
  // Far beyond the waits below: a send that returns in time was not ended by its time-out.
  bridge_.RequestTimeout = 1min;
  auto& c = connected({"--die-mid-send", tc.how, "--die-at", std::to_string(tc.pending)});

  std::vector<std::future<Result<SendResponse>>> sends;
  for (int i = 0; i < tc.pending; ++i) {
    sends.push_back(std::async(std::launch::async, [&c, i] {
      return c.sendText(newJID("62812300" + std::to_string(i), kDefaultUserServer), "pesan " + std::to_string(i));
    }));
    // Every send but the last is held by the sidecar before the next one goes.
    if (i + 1 < tc.pending) {
      ASSERT_TRUE(events_.waitFor<MessageEvent>(i + 1));
    }
  }
  for (auto& f : sends) {
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready) << "a send outlived its sidecar";
    auto r = f.get();
    ASSERT_FALSE(r) << "a send the sidecar never answered reported success: " << r->ID;
    EXPECT_NE(r.error().message.find(tc.cause), std::string::npos) << r.error().message;
  }

  // The supervisor starts a new sidecar, which logs in again with the stored credentials.
  ASSERT_TRUE(events_.waitFor<ConnectedEvent>(2));
  EXPECT_EQ(events_.connectionTrail(), (std::vector<std::string>{"connected", "disconnected", "connected"}));
  EXPECT_EQ(c.spawnCount(), 2);
  EXPECT_EQ(recorded("start").size(), 2u);
  EXPECT_TRUE(sink_.contains(std::string("[WARN] wa-bridge berhenti (") + tc.cause + "); dijalankan ulang (sambung ulang ke-1) dalam 2s."));

  auto next = c.sendText(newJID("628123", kDefaultUserServer), "sesudah restart");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->ID, "SENT-1");  // the first send the new sidecar answered
  std::map<std::string, int> expected{{"sesudah restart", 1}};
  for (int i = 0; i < tc.pending; ++i) expected["pesan " + std::to_string(i)] = 1;
  EXPECT_EQ(sentTexts(), expected);
}

INSTANTIATE_TEST_SUITE_P(Sidecar, BridgeDeathTest,
                         ::testing::Values(DeathCase{"Exits", "exit", 1, "kode keluar 3"},
                                           DeathCase{"Killed", "kill", 1, "sinyal 9"},
                                           DeathCase{"KilledAfterHalfAnAnswerWithTwoWaiting", "partial", 2, "sinyal 9"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeClientTest, MissingNodeOrScriptIsAConnectError) {
  struct Case {
    std::string node, script, error;
  };
  const Case cases[] = {
      {(dir_ / "no-such-node").string(), bridge_.ScriptPath, "gagal menjalankan wa-bridge"},
      {"node", (dir_ / "no-such-bridge.mjs").string(), "no-such-bridge.mjs tidak ditemukan"},
  };
  for (const auto& tc : cases) {
    bridge_.NodePath = tc.node;
    bridge_.ScriptPath = tc.script;
    auto& c = makeClient();
    Status s = c.connect();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find(tc.error), std::string::npos) << s.error().message;
    EXPECT_EQ(c.spawnCount(), 0);
  }
}

TEST_F(BridgeClientTest, PrepareStoreMakesTheDeviceRowAgreeWithTheCredentials) {
  // A device row left without credentials would start a stored login that can only fail.
  ASSERT_TRUE(store_->saveDevice(Device{newJID("6289999", kDefaultUserServer), "old"}));
  ASSERT_TRUE(BridgeClient::prepareStore(settings_, *store_));
  EXPECT_FALSE(store_->getFirstDevice()->ID);

  storeCreds(kCredsLinked);
  ASSERT_TRUE(BridgeClient::prepareStore(settings_, *store_));
  auto device = store_->getFirstDevice();
  ASSERT_TRUE(device->ID);
  EXPECT_EQ(device->ID->toString(), "6281100000000:7@s.whatsapp.net");

  // Credentials of a device that never finished pairing are not a login.
  storeCreds(R"({"noiseKey":"fresh"})");
  ASSERT_TRUE(BridgeClient::prepareStore(settings_, *store_));
  EXPECT_FALSE(store_->getFirstDevice()->ID);
  // The file holds private keys: owner only.
  auto perms = fs::status(settings_.SessionDBPath).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

}  // namespace
}  // namespace velmora::wa
