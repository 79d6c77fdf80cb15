// The WhatsApp channel with a recording client: log-in paths, the QR flow, connection events
// with their login-history rows on the real database, and message tasks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/logger.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "fake_clock.hpp"
#include "test_database.hpp"
#include "whatsapp/testing/fake_client.hpp"
#include "whatsapp/whatsapp.hpp"

namespace velmora::wa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::FakeClock;
using velmora::testing::TestDatabase;
using wa::testing::FakeClient;
using wa::testing::makeTextEvent;

std::unique_ptr<TestDatabase> gDb;

class ChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {}
  void SetUp() override {
    if (!gDb) VELMORA_REQUIRE_TEST_DB(gDb, "whatsapp_channel");
    gDb->truncateAll();
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("velmora_wa_channel_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    settings_.SessionDBPath = (dir_ / "whatsapp_session.db").string();
  }
  void TearDown() override {
    channel_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A backend handing out client_; `linked` stores a login first.
  Backend fakeBackend(bool linked) {
    Backend b;
    b.name = "fake";
    b.prepareStore = [linked](SessionStore& store) {
      return linked ? store.saveDevice(Device{JID{"6281100000000", 1, "s.whatsapp.net"}, "Hotel"}) : store.deleteDevice();
    };
    b.create = [this](SessionStore&, const Device& device) -> Result<std::shared_ptr<Client>> {
      client_->setOwnID(device.ID);
      return std::static_pointer_cast<Client>(client_);
    };
    return b;
  }
  WhatsAppChannel& makeChannel(Backend backend) { return makeChannel(std::move(backend), lifecycle_); }
  WhatsAppChannel& makeChannel(Backend backend, Lifecycle& lifecycle) {
    channel_ = std::make_unique<WhatsAppChannel>(settings_, gDb->db(), lifecycle, log_, clock_, status_, std::move(backend));
    return *channel_;
  }
  std::vector<Row> historyRows() {
    auto rows = gDb->db().query(
        "SELECT company_id, phone_number, status, login_time, logout_time, created_at, updated_at "
        "FROM whatsapp_login_histories ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<Row>{};
  }

  fs::path dir_;
  WhatsAppSettings settings_;
  FakeClock clock_{TimePoint(std::chrono::seconds(1767268800))};  // 2026-01-01 12:00:00 UTC
  CaptureSink sink_;
  Logger log_{sink_, clock_};
  Lifecycle lifecycle_{clock_};
  WAStatus status_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>(std::nullopt);
  // A lifecycle with a small guest pool, for the tests that fill it (outlives the channel).
  std::unique_ptr<Lifecycle> smallPool_;
  std::unique_ptr<WhatsAppChannel> channel_;
};

TEST_F(ChannelTest, StoredLoginConnectsAtOnce) {
  auto& ch = makeChannel(fakeBackend(true));
  ASSERT_TRUE(ch.initWhatsAppClient());
  EXPECT_EQ(status_.CurrentWAStatus(), "CONNECTED");
  EXPECT_EQ(client_->connectCalls(), 1);
  EXPECT_EQ(sink_.lines(), (std::vector<std::string>{"[INFO] Menghubungkan otomatis dengan sesi tersimpan...",
                                                     "[✓] Terhubung ke WhatsApp! Bot aktif."}));
  // The rest of the process talks to the backend through the channel's client.
  ASSERT_TRUE(ch.client().sendText(newJID("628111", kDefaultUserServer), "halo"));
  EXPECT_EQ(client_->messages().size(), 1u);
  EXPECT_TRUE(ch.closeSessionStore());
}

TEST_F(ChannelTest, StartupFailuresPrintTheirFatalLines) {
  {
    client_->failOn(FakeClient::Op::Connect, "dial tcp: network is unreachable");
    auto& ch = makeChannel(fakeBackend(true));
    auto s = ch.initWhatsAppClient();
    ASSERT_FALSE(s);
    EXPECT_TRUE(sink_.contains("[FATAL] Gagal terhubung: dial tcp: network is unreachable"));
  }
  {
    sink_.clear();
    auto& ch = makeChannel(fakeBackend(false));
    auto s = ch.initWhatsAppClient();
    ASSERT_FALSE(s);
    EXPECT_TRUE(sink_.contains("[FATAL] Gagal koneksi awal: dial tcp: network is unreachable"));
    EXPECT_EQ(status_.CurrentWAStatus(), "WAITING_QR");
  }
  {
    sink_.clear();
    settings_.SessionDBPath = (dir_ / "missing" / "whatsapp_session.db").string();
    auto& ch = makeChannel(fakeBackend(true));
    ASSERT_FALSE(ch.initWhatsAppClient());
    ASSERT_EQ(sink_.lines().size(), 1u);
    EXPECT_TRUE(startsWith(sink_.lines()[0], "[FATAL] Gagal membuka database: ")) << sink_.lines()[0];
  }
  {
    sink_.clear();
    settings_.SessionDBPath = (dir_ / "whatsapp_session.db").string();
    Backend b = fakeBackend(true);
    b.prepareStore = [](SessionStore& store) { return store.execSQL("INSERT INTO velmora_device (jid) VALUES ('a@b@c')"); };
    auto& ch = makeChannel(b);
    ASSERT_FALSE(ch.initWhatsAppClient());
    EXPECT_TRUE(sink_.contains("[FATAL] Gagal mengambil data device: device tersimpan rusak: "));
  }
  {
    // A session file another store has open (another process, on one machine) is refused at
    // once; once that store is closed the file opens again.
    sink_.clear();
    settings_.SessionDBPath = (dir_ / "taken.db").string();
    auto holder = SessionStore::open(settings_.SessionDBPath);
    ASSERT_TRUE(holder);
    auto& ch = makeChannel(fakeBackend(true));
    ASSERT_FALSE(ch.initWhatsAppClient());
    EXPECT_TRUE(sink_.contains("[FATAL] Gagal membuka database: " + settings_.SessionDBPath +
                               " sedang dipakai proses lain; satu file sesi hanya untuk satu proses"))
        << sink_.text();
    ASSERT_TRUE((*holder)->close());
    EXPECT_TRUE(SessionStore::open(settings_.SessionDBPath));
  }
}

TEST_F(ChannelTest, QrFlowShowsEachCodeAndClearsItOnSuccess) {
  auto& ch = makeChannel(fakeBackend(false));
  ASSERT_TRUE(ch.initWhatsAppClient());
  EXPECT_EQ(status_.CurrentWAStatus(), "WAITING_QR");
  auto qr = client_->qrChannel();
  qr->push({"code", "2@first"});
  qr->push({"code", "2@second"});
  qr->push({"success", ""});
  qr->close();
  ch.waitQRReader();
  EXPECT_EQ(status_.CurrentWAStatus(), "CONNECTED");
  EXPECT_EQ(status_.CurrentWAQRCode(), "");
  auto lines = sink_.lines();
  EXPECT_EQ(lines[0], "[INFO] Belum ada sesi. Menyiapkan QR Code...");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "│         SCAN QR CODE INI            │"), 2);
  EXPECT_EQ(lines.back(), "[✓] Login sukses! Sesi disimpan.");
  EXPECT_EQ(lines[lines.size() - 2], "");  // the blank line after the second symbol
}

TEST_F(ChannelTest, PairingTimeoutLeavesTheCodeAndWaitingStatus) {
  auto& ch = makeChannel(fakeBackend(false));
  ASSERT_TRUE(ch.initWhatsAppClient());
  auto qr = client_->qrChannel();
  qr->push({"code", "2@only"});
  qr->push({"timeout", ""});
  qr->close();
  ch.waitQRReader();
  EXPECT_EQ(status_.CurrentWAStatus(), "WAITING_QR");
  EXPECT_EQ(status_.CurrentWAQRCode(), "2@only");
}

// A pairing code from the backend is shown as the phone asks for it, on the console in its box
// and in the status, next to the QR code, until pairing succeeds. Anything that is not a
// library code (a broken or hostile sidecar line) is neither stored nor printed.
TEST_F(ChannelTest, PairingCodeIsOfferedBesideTheQrCodeUntilSuccess) {
  auto& ch = makeChannel(fakeBackend(false));
  ASSERT_TRUE(ch.initWhatsAppClient());
  auto qr = client_->qrChannel();
  qr->push({"code", "2@first"});
  qr->push({"pairing_code", "ABCD2345"});
  qr->push({"pairing_code", "abc\x1b[2J"});
  qr->push({"code", "2@second"});
  qr->close();
  ch.waitQRReader();
  EXPECT_EQ(status_.CurrentWAStatus(), "WAITING_QR");
  EXPECT_EQ(status_.CurrentWAQRCode(), "2@second");
  EXPECT_EQ(status_.CurrentWAPairingCode(), "ABCD-2345");
  auto lines = sink_.lines();
  auto box = std::find(lines.begin(), lines.end(), "│    ATAU MASUKKAN KODE INI DI HP     │");
  ASSERT_NE(box, lines.end());
  EXPECT_EQ(*(box + 1), "│              ABCD-2345              │");
  EXPECT_EQ(*(box + 2), "└─────────────────────────────────────┘");
  EXPECT_TRUE(sink_.contains("[WARN] Kode pairing tidak dipakai: bukan delapan karakter kode pairing: \"abc\\x1b[2J\""));
  for (const auto& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;

  status_.setStatusClearQR("CONNECTED");  // what success and log-out do
  EXPECT_EQ(status_.CurrentWAPairingCode(), "");
}

TEST(PairingCodeTest, OnlyEightLibraryCharactersAreShown) {
  struct Case {
    const char* code;
    const char* shown;  // nullptr: refused
  };
  const Case cases[] = {
      {"ABCD2345", "ABCD-2345"}, {"ZZZZ1111", "ZZZZ-1111"}, {"abcd2345", nullptr}, {"ABCD234", nullptr},
      {"ABCD23456", nullptr},    {"ABCD-234", nullptr},     {"ABCD0345", nullptr}, {"ABCDI345", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto shown = formatPairingCode(c.code);
    if (c.shown == nullptr) {
      EXPECT_FALSE(shown) << c.code;
    } else {
      ASSERT_TRUE(shown) << c.code;
      EXPECT_EQ(*shown, c.shown);
    }
  }
}

TEST_F(ChannelTest, ConnectionEventsWriteLoginHistoryRows) {
  auto& ch = makeChannel(fakeBackend(true));
  ASSERT_TRUE(ch.initWhatsAppClient());
  client_->raise(ConnectedEvent{});
  clock_.advance(std::chrono::minutes(5));
  client_->raise(DisconnectedEvent{});
  EXPECT_EQ(status_.CurrentWAStatus(), "DISCONNECTED");
  client_->raise(LoggedOutEvent{"removed"});
  client_->raise(OtherEvent{"Receipt"});

  auto rows = historyRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].isNull(0));
  EXPECT_EQ(rows[0].text(1), "6281100000000");
  EXPECT_EQ(rows[0].text(2), "CONNECTED");
  EXPECT_EQ(rows[0].text(3), "2026-01-01T12:00:00Z");
  EXPECT_TRUE(rows[0].isNull(4));
  EXPECT_EQ(rows[0].text(5), "2026-01-01T12:00:00Z");
  EXPECT_EQ(rows[1].text(2), "DISCONNECTED");
  EXPECT_TRUE(rows[1].isNull(3));
  EXPECT_EQ(rows[1].text(4), "2026-01-01T12:05:00Z");
  EXPECT_EQ(rows[2].text(2), "DISCONNECTED");
  EXPECT_TRUE(sink_.contains("[EVENT] WhatsApp Connected"));
  EXPECT_TRUE(sink_.contains("[EVENT] WhatsApp Disconnected"));
  EXPECT_TRUE(sink_.contains("[EVENT] WhatsApp Logged Out"));
}

TEST_F(ChannelTest, CompanyScopedRowsCarryTheCompanyId) {
  settings_.CompanyID = 3;
  auto& ch = makeChannel(fakeBackend(true));
  ASSERT_TRUE(ch.initWhatsAppClient());
  client_->raise(DisconnectedEvent{});
  auto rows = historyRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text(0), "3");
  EXPECT_EQ(rows[0].text(1), "6281100000000");
  EXPECT_EQ(rows[0].text(2), "DISCONNECTED");
  EXPECT_TRUE(rows[0].isNull(3));
  EXPECT_EQ(rows[0].text(4), "2026-01-01T12:00:00Z");
}

TEST_F(ChannelTest, NoRowWithoutIdentityAndFailedInsertsAreReported) {
  auto& ch = makeChannel(fakeBackend(false));
  ASSERT_TRUE(ch.initWhatsAppClient());
  client_->raise(ConnectedEvent{});  // not linked yet: no identity, no row
  EXPECT_EQ(status_.CurrentWAStatus(), "CONNECTED");
  EXPECT_TRUE(historyRows().empty());

  auto closed = Database::open(gDb->options());
  ASSERT_TRUE(closed);
  ASSERT_TRUE((*closed)->close());
  // A session file of its own: the first channel holds its file's lock.
  WhatsAppSettings brokenSettings = settings_;
  brokenSettings.SessionDBPath += "-broken";
  WhatsAppChannel broken(brokenSettings, **closed, lifecycle_, log_, clock_, status_, fakeBackend(true));
  ASSERT_TRUE(broken.initWhatsAppClient());
  client_->raise(ConnectedEvent{});
  client_->raise(DisconnectedEvent{});
  EXPECT_EQ(status_.CurrentWAStatus(), "DISCONNECTED");  // updated regardless
  EXPECT_TRUE(sink_.contains("[DB ERROR] Gagal insert login history: sql: database is closed"));
  EXPECT_TRUE(sink_.contains("[DB ERROR] Gagal insert logout history: sql: database is closed"));
}

TEST_F(ChannelTest, EachMessageRunsOnItsOwnCountedTask) {
  auto& ch = makeChannel(fakeBackend(true));
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  std::vector<std::string> seen;
  ch.setMessageHandler([&](const MessageEvent& evt) {
    std::unique_lock lock(mu);
    ++started;
    seen.push_back(evt.Message.text());
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(ch.initWhatsAppClient());

  // Both messages are taken while the first is still being handled: the handler returns at once.
  EXPECT_TRUE(client_->raise(makeTextEvent("628111", "satu")));
  EXPECT_TRUE(client_->raise(makeTextEvent("628222", "dua")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == 2; }));
    EXPECT_EQ(lifecycle_.activeWorkers().count(), 2);
    release = true;
  }
  cv.notify_all();
  lifecycle_.activeWorkers().wait();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"dua", "satu"}));
}

// The two-step entry point: the intake step runs on the client's event thread in arrival order
// (so one guest's quick messages are queued in the order written), only the work it returns
// runs on a counted task, and a throwing step is logged without ending anything.
TEST_F(ChannelTest, AdmitterTakesMessagesInOrderAndSpawnsOnlyTheWorkLeft) {
  auto& ch = makeChannel(fakeBackend(true));
  std::mutex mu;
  std::vector<std::string> admitted, worked;
  std::thread::id eventThread;
  ch.setMessageAdmitter([&](const MessageEvent& evt) -> std::function<void()> {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::this_thread::get_id(), eventThread);
    const std::string text = evt.Message.text();
    admitted.push_back(text);
    if (text == "rusak") throw std::runtime_error("intake gagal");
    if (text.rfind("antre", 0) == 0) return {};
    return [&, text] {
      std::lock_guard l(mu);
      worked.push_back(text);
    };
  });
  ASSERT_TRUE(ch.initWhatsAppClient());
  eventThread = std::this_thread::get_id();  // FakeClient raises on the caller's thread
  for (const char* text : {"satu", "antre 1", "rusak", "antre 2", "dua"})
    EXPECT_TRUE(client_->raise(makeTextEvent("628111", text, kDefaultUserServer, std::string("ID-") + text)));
  lifecycle_.activeWorkers().wait();
  EXPECT_EQ(admitted, (std::vector<std::string>{"satu", "antre 1", "rusak", "antre 2", "dua"}));
  std::sort(worked.begin(), worked.end());
  EXPECT_EQ(worked, (std::vector<std::string>{"dua", "satu"}));
  EXPECT_TRUE(sink_.contains("[ERROR] Penanganan pesan ID-rusak gagal: intake gagal"));
}

// A guest's work runs on the guest pool in the newcomer lane while the sender is new (first
// heard from less than the window ago), in the regular lane after that; the hotel's own
// messages run on threads of their own, so they go ahead even while every guest thread is busy.
TEST_F(ChannelTest, GuestWorkRunsInItsSendersLaneAndStaffWorkDoesNotWaitBehindIt) {
  settings_.NewcomerWindow = 10min;
  smallPool_ = std::make_unique<Lifecycle>(clock_, GuestWorkOptions{.workers = 1, .queueMax = 10});
  auto& ch = makeChannel(fakeBackend(true), *smallPool_);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::map<std::string, WorkLane> laneOf;
  ch.setMessageHandler([&](const MessageEvent& evt) {
    std::unique_lock lock(mu);
    laneOf[evt.Info.ID] = currentWorkLane();
    cv.notify_all();
    if (evt.Message.text() == "tahan") cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(ch.initWhatsAppClient());

  struct Step {
    const char* id;
    const char* from;
    Duration after;  // clock moved forward before the message
    WorkLane lane;
  };
  const Step steps[] = {
      {"A1", "628111", 0s, WorkLane::Newcomer},
      {"A2", "628111", 9min, WorkLane::Newcomer},
      {"B1", "628222", 0s, WorkLane::Newcomer},
      {"A3", "628111", 1min, WorkLane::Regular},  // ten minutes after A's first message
      {"B2", "628222", 0s, WorkLane::Newcomer},
  };
  for (const Step& step : steps) {
    clock_.advance(step.after);
    EXPECT_TRUE(client_->raise(makeTextEvent(step.from, "halo", kDefaultUserServer, step.id)));
    smallPool_->activeWorkers().wait();
  }
  for (const Step& step : steps) EXPECT_EQ(laneOf[step.id], step.lane) << step.id;

  // The one guest thread is held; a guest behind it waits, a staff message does not.
  EXPECT_TRUE(client_->raise(makeTextEvent("628333", "tahan", kDefaultUserServer, "HOLD")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return laneOf.count("HOLD") > 0; }));
  }
  EXPECT_TRUE(client_->raise(makeTextEvent("628444", "halo", kDefaultUserServer, "WAITS")));
  MessageEvent staff = makeTextEvent("628555", "baik kak", kDefaultUserServer, "STAFF");
  staff.Info.IsFromMe = true;
  EXPECT_TRUE(client_->raise(staff));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return laneOf.count("STAFF") > 0; }));
    EXPECT_EQ(laneOf.count("WAITS"), 0u);
    EXPECT_EQ(smallPool_->guestPoolStats().queued, 1u);
    release = true;
  }
  cv.notify_all();
  smallPool_->activeWorkers().wait();
  EXPECT_EQ(laneOf.count("WAITS"), 1u);
  channel_.reset();
}

// A restart does not make every regular guest new: at start the channel remembers the guests the
// panel's leads show wrote in the last day, from their first contact, so their turns stay out of
// the newcomer lane a flood of new numbers fills.
TEST_F(ChannelTest, GuestsWhoWroteInTheLastDayAreNotNewAfterARestart) {
  settings_.NewcomerWindow = 10min;
  struct Lead {
    const char* phone;
    Duration firstAgo, lastAgo;
    WorkLane lane;
  };
  const Lead leads[] = {
      {"628111", 48h, 2h, WorkLane::Regular},    // a regular guest, wrote this morning
      {"628222", 3min, 3min, WorkLane::Newcomer}, // first contact three minutes before the restart
      {"628333", 72h, 30h, WorkLane::Newcomer},   // silent for more than a day: forgotten anyway
      {"628444", 0s, 0s, WorkLane::Newcomer},     // no lead at all
  };
  for (const Lead& l : leads) {
    if (l.firstAgo == 0s) continue;
    ASSERT_TRUE(gDb->db().exec(
        "INSERT INTO crm_leads (phone_number, name, last_interaction_at, created_at, updated_at) VALUES (?, 'x', ?, ?, ?)",
        {l.phone, mysqlTimestamp(clock_.now() - l.lastAgo), mysqlTimestamp(clock_.now() - l.firstAgo),
         mysqlTimestamp(clock_.now() - l.lastAgo)}));
  }
  auto& ch = makeChannel(fakeBackend(true));
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, WorkLane> laneOf;
  ch.setMessageHandler([&](const MessageEvent& evt) {
    std::lock_guard lock(mu);
    laneOf[evt.Info.Sender.User] = currentWorkLane();
    cv.notify_all();
  });
  ch.startBackgroundLoops();  // its loops run on counted threads: wait for the handler instead
  EXPECT_TRUE(sink_.contains("[WA] 2 tamu yang menulis dalam sehari terakhir dikenali."));
  ASSERT_TRUE(ch.initWhatsAppClient());
  for (const Lead& l : leads)
    EXPECT_TRUE(client_->raise(makeTextEvent(l.phone, "halo", kDefaultUserServer, std::string("M") + l.phone)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return laneOf.size() == std::size(leads); }));
    for (const Lead& l : leads) EXPECT_EQ(laneOf[l.phone], l.lane) << l.phone;
  }
  ch.disconnect();  // ends the staff alerts' watch
}

// With the guest pool's threads busy and its queue full, a guest's message is handled on the
// event thread itself (nothing is dropped), with a warning line.
TEST_F(ChannelTest, AFullGuestQueueHandlesTheMessageOnTheEventThread) {
  smallPool_ = std::make_unique<Lifecycle>(clock_, GuestWorkOptions{.workers = 1, .queueMax = 1});
  auto& ch = makeChannel(fakeBackend(true), *smallPool_);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::map<std::string, std::thread::id> threadOf;
  ch.setMessageHandler([&](const MessageEvent& evt) {
    std::unique_lock lock(mu);
    threadOf[evt.Info.ID] = std::this_thread::get_id();
    cv.notify_all();
    if (evt.Info.ID == "M1") cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(ch.initWhatsAppClient());
  EXPECT_TRUE(client_->raise(makeTextEvent("628111", "satu", kDefaultUserServer, "M1")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return threadOf.count("M1") > 0; }));
  }
  EXPECT_TRUE(client_->raise(makeTextEvent("628222", "dua", kDefaultUserServer, "M2")));
  EXPECT_TRUE(client_->raise(makeTextEvent("628333", "tiga", kDefaultUserServer, "M3")));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(threadOf.count("M3"), 1u) << "handled before raise returned";
    EXPECT_EQ(threadOf["M3"], std::this_thread::get_id());
    EXPECT_EQ(threadOf.count("M2"), 0u);
    release = true;
  }
  cv.notify_all();
  smallPool_->activeWorkers().wait();
  EXPECT_EQ(threadOf.count("M2"), 1u);
  EXPECT_TRUE(sink_.contains("[WARN] Antrean pesan tamu penuh (1 menunggu); pesan M3 dari 628333 ditangani langsung."));
  channel_.reset();
}

TEST_F(ChannelTest, MessagesAfterShutdownBeganAreDroppedUncounted) {
  auto& ch = makeChannel(fakeBackend(true));
  std::atomic<int> handled{0};
  ch.setMessageHandler([&](const MessageEvent&) { ++handled; });
  ASSERT_TRUE(ch.initWhatsAppClient());
  lifecycle_.beginShutdown();
  EXPECT_TRUE(client_->raise(makeTextEvent("628111", "halo")));
  EXPECT_EQ(lifecycle_.activeWorkers().count(), 0);
  EXPECT_TRUE(sink_.contains("[SHUTDOWN] Pesan baru diabaikan — bot sedang dalam proses shutdown."));
  lifecycle_.activeWorkers().wait();
  EXPECT_EQ(handled.load(), 0);
}

// The library acknowledged a message that arrives during the shutdown, so the admitter still
// sees it (to keep it for the next start); whatever work it returns is not started.
TEST_F(ChannelTest, MessagesAfterShutdownBeganReachTheAdmitterButStartNoWork) {
  auto& ch = makeChannel(fakeBackend(true));
  std::atomic<int> admitted{0}, ran{0};
  ch.setMessageAdmitter([&](const MessageEvent& m) -> std::function<void()> {
    ++admitted;
    if (m.Info.ID == "KEPT") return {};  // kept by the admitter itself
    return [&] { ++ran; };
  });
  ASSERT_TRUE(ch.initWhatsAppClient());
  lifecycle_.beginShutdown();
  EXPECT_TRUE(client_->raise(makeTextEvent("628111", "halo", kDefaultUserServer, "KEPT")));
  EXPECT_FALSE(sink_.contains("[SHUTDOWN] Pesan baru diabaikan"));
  EXPECT_TRUE(client_->raise(makeTextEvent("628111", "halo lagi", kDefaultUserServer, "WORK")));
  EXPECT_TRUE(sink_.contains("[SHUTDOWN] Pesan baru diabaikan — bot sedang dalam proses shutdown."));
  lifecycle_.activeWorkers().wait();
  EXPECT_EQ(admitted.load(), 2);
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(ChannelTest, ClientIsUsableBeforeInitAndFailsPolitely) {
  auto& ch = makeChannel(fakeBackend(true));
  EXPECT_FALSE(ch.client().isConnected());
  EXPECT_FALSE(ch.client().ownID());
  auto r = ch.client().sendText(newJID("628", kDefaultUserServer), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "whatsapp client belum siap");
  EXPECT_TRUE(ch.closeSessionStore());  // nothing opened: nothing to close
}

TEST(BackendSelectionTest, UnknownAndUnavailableBackendsAreStartupErrors) {
  FakeClock clock;
  CaptureSink sink;
  Logger log(sink, clock);
  WhatsAppSettings s;
  s.Backend = "whatsap";
  auto unknown = selectBackend(s, clock, log);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "WA_BACKEND tidak dikenal: \"whatsap\" (pilihan: whatsapp, simulator)");
  s.Backend = "whatsapp";
  EXPECT_FALSE(selectBackend(s, clock, log));
  auto linked = selectBackend(s, clock, log, [] { return Result<Backend>(Backend{"linked", {}, {}}); });
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->name, "linked");
  s.Backend = "simulator";
  EXPECT_TRUE(selectBackend(s, clock, log));
  for (const char* host : {"0.0.0.0", "192.168.1.10", "127.evil.example", "example.com"}) {
    s.SimHost = host;
    auto r = selectBackend(s, clock, log);
    ASSERT_FALSE(r) << host;
    EXPECT_NE(r.error().message.find("WA_SIM_HOST harus alamat loopback"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::wa
