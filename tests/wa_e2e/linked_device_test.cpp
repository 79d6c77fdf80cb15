// The linked device over the life of the process, each start a fresh velmora-bot in the same
// working folder against one emulator: the first start offers a QR code and the scan links it;
// the next start logs in from whatsapp_session.db without one; the phone unlinking the device
// logs it out and forgets the login so the start after offers a QR code again; another client
// taking the session over leaves the assistant down instead of fighting for it.
#include <sys/stat.h>

#include <thread>

#include "wa_e2e_support.hpp"
#include "whatsapp/whatsapp.hpp"

namespace velmora::testing::e2e {
namespace {

class LinkedDeviceLifecycle : public AssistantAgainstEmulator {
 protected:
  // Rows of whatsapp_login_histories for the hotel's number with the given status.
  int64_t loginHistoryRows(const std::string& status) {
    return tdb_->db()
        .queryInt("SELECT COUNT(*) FROM whatsapp_login_histories WHERE phone_number = ? AND status = ?",
                  {std::string(kHotel), status})
        .value_or(-1);
  }
};

TEST_F(LinkedDeviceLifecycle, QrLinkStoredLoginUnlinkAndReplaced) {
  // First start: nothing stored, so the QR flow; the scan links the device.
  assistant_ = startAssistant();
  ASSERT_TRUE(assistant_->waitForLog("[INFO] Belum ada sesi. Menyiapkan QR Code...", 60s));
  std::string code = awaitQrCode(*assistant_);
  ASSERT_FALSE(code.empty());
  scanAndAwaitLogin(*assistant_, code);
  ASSERT_FALSE(HasFatalFailure());
  const std::string device = emulator_->state().value("device_jid", "");
  EXPECT_EQ(device.rfind(std::string(kHotel) + ":", 0), 0u) << device;
  EXPECT_TRUE(waitForStatus(*assistant_, "CONNECTED"));
  EXPECT_EQ(assistant_->whatsappStatus().value("qr_code", "?"), "");
  {
    SessionFileRows rows = readSessionFile(sessionFile());
    EXPECT_EQ(rows.devices, 1);
    EXPECT_EQ(rows.creds, 1);
    EXPECT_GT(rows.keys, 0);
    struct stat st {};
    ASSERT_EQ(::stat(sessionFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the session file holds the device's private keys";
  }
  EXPECT_TRUE(waitUntil([&] { return loginHistoryRows("CONNECTED") >= 1; }, 10s));
  stopAssistant(assistant_);

  // Second start: the stored login, no QR code.
  assistant_ = startAssistant();
  ASSERT_TRUE(assistant_->waitForLog("[✓] Terhubung ke WhatsApp! Bot aktif.", 60s));
  EXPECT_TRUE(assistant_->waitForLog("[EVENT] WhatsApp Connected", 10s));
  EXPECT_TRUE(logged(*assistant_, "[INFO] Menghubungkan otomatis dengan sesi tersimpan...", 1));
  EXPECT_EQ(assistant_->count("Belum ada sesi"), 0u);
  EXPECT_EQ(assistant_->count("SCAN QR CODE INI"), 0u);
  EXPECT_TRUE(waitForStatus(*assistant_, "CONNECTED"));
  EXPECT_EQ(assistant_->whatsappStatus().value("qr_code", "?"), "");
  Json state = emulator_->state();
  EXPECT_EQ(state.value("connected", false), true);
  EXPECT_EQ(state.value("device_jid", ""), device) << "the same linked device";

  // The phone unlinks the device: logged out, the login forgotten at once, no reconnect.
  ASSERT_EQ(emulator_->post("/emu/unlink").status, 200);
  ASSERT_TRUE(assistant_->waitForLog("[EVENT] WhatsApp Logged Out", 30s));
  {
    SessionFileRows rows = readSessionFile(sessionFile());
    EXPECT_EQ(rows.devices, 0);
    EXPECT_EQ(rows.creds, 0);
    EXPECT_EQ(rows.keys, 0);
  }
  EXPECT_TRUE(waitForStatus(*assistant_, "DISCONNECTED"));
  EXPECT_FALSE(emulator_->state().value("paired", true));
  EXPECT_TRUE(assistant_->running()) << "a log-out leaves the process running";
  stopAssistant(assistant_);

  // Third start: a QR code again, linked again.
  assistant_ = startAssistant();
  ASSERT_TRUE(assistant_->waitForLog("[INFO] Belum ada sesi. Menyiapkan QR Code...", 60s));
  EXPECT_EQ(assistant_->count("sesi tersimpan"), 0u);
  code = awaitQrCode(*assistant_);
  ASSERT_FALSE(code.empty());
  scanAndAwaitLogin(*assistant_, code);
  ASSERT_FALSE(HasFatalFailure());

  // Another client takes the session over (440): the assistant stays down, without a reconnect
  // loop, and keeps the login for its next start.
  const size_t connects = assistant_->count("[EVENT] WhatsApp Connected");
  ASSERT_EQ(emulator_->post("/emu/replace").status, 200);
  ASSERT_TRUE(assistant_->waitForLog("[EVENT] WhatsApp Disconnected", 30s));
  EXPECT_TRUE(logged(*assistant_, "koneksi WhatsApp ditutup (status 440)", 1));
  EXPECT_TRUE(logged(*assistant_, "tidak menyambung ulang otomatis", 1));
  // Longer than the first reconnect back-off (2 s) and the login it would start.
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(emulator_->state().value("connected", true), false);
  EXPECT_EQ(assistant_->count("[EVENT] WhatsApp Connected"), connects);
  EXPECT_EQ(assistant_->count("[EVENT] WhatsApp Disconnected"), 1u);
  EXPECT_EQ(assistant_->whatsappStatus().value("status", ""), "DISCONNECTED");
  EXPECT_EQ(readSessionFile(sessionFile()).devices, 1);
  EXPECT_TRUE(assistant_->running());
  expectNoErrorsLogged(*assistant_);
  stopAssistant(assistant_);
}

// WhatsApp's server refusing the websocket upgrade (an HTTP status instead of 101) several
// times in a row after the connection dropped: every attempt is logged once with the wait
// before the next, the waits double up to the longest, and the assistant connects at the next
// attempt and answers a guest. Short waits keep the test quick; the rule is the same.
TEST_F(LinkedDeviceLifecycle, RefusedUpgradesAreRetriedWithGrowingWaits) {
  extraEnv_ = {{"WA_BRIDGE_BACKOFF_MIN", "200ms"}, {"WA_BRIDGE_BACKOFF_MAX", "600ms"}};
  assistant_ = startAssistant();
  const std::string code = awaitQrCode(*assistant_);
  ASSERT_FALSE(code.empty());
  scanAndAwaitLogin(*assistant_, code);
  ASSERT_FALSE(HasFatalFailure());
  const size_t connects = assistant_->count("[EVENT] WhatsApp Connected");

  const HttpAnswer refuse = emulator_->post("/emu/upgrade-fail", {{"status", 503}, {"count", 4}});
  ASSERT_EQ(refuse.status, 200) << refuse.raw;
  ASSERT_EQ(refuse.body.value("count", 0), 4) << refuse.raw;
  ASSERT_EQ(emulator_->post("/emu/drop").status, 200);
  ASSERT_TRUE(assistant_->waitForLog("[EVENT] WhatsApp Connected", 60s, connects + 1));

  // The drop, then four refusals; the fifth attempt connects.
  EXPECT_TRUE(logged(*assistant_, "; sambung ulang ke-1 dalam 200ms.", 1));
  const char* refusals[] = {"ke-2 dalam 400ms.", "ke-3 dalam 600ms.", "ke-4 dalam 600ms.", "ke-5 dalam 600ms."};
  for (const char* wait : refusals)
    EXPECT_TRUE(logged(*assistant_, std::string("(status 503): Unexpected server response: 503; sambung ulang ") + wait, 1))
        << wait;
  EXPECT_EQ(assistant_->count("sambung ulang ke-"), 5u) << "one line per attempt";
  EXPECT_EQ(assistant_->count("[EVENT] WhatsApp Disconnected"), 1u);
  EXPECT_EQ(assistant_->count("[FATAL]"), 0u);

  const std::string guest = "628129990301";
  emulator_->addGuest(guest, "Wayan", "pn");
  emulator_->guestText(guest, "halo");
  Json box = emulator_->waitInbox(guest, 1);
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].value("text", ""), kWelcome);
  EXPECT_TRUE(waitForStatus(*assistant_, "CONNECTED"));
  expectNoErrorsLogged(*assistant_);
}

// The first QR code of a start is drawn while the start-up banner is still being printed; an
// operator must find it on the console in one piece to scan it.
class ConsoleQrPicture : public AssistantAgainstEmulator {};

TEST_F(ConsoleQrPicture, FirstCodeIsDrawnInOnePiece) {
  assistant_ = startAssistant();
  const std::string code = awaitQrCode(*assistant_);
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(assistant_->waitForLog("[INFO] Tekan Ctrl+C", 30s));
  auto drawn = wa::renderQRHalfBlock(code);
  ASSERT_TRUE(drawn);
  std::string picture;
  for (const auto& line : *drawn) picture += line + "\n";
  EXPECT_NE(drawnQrCodes(assistant_->out(), true).find(picture), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing::e2e
