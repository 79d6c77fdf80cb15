// The assembled assistant against the loopback WhatsApp Web emulator: the emulator
// (wa-bridge/emulator/server.mjs) and the velmora-bot binary with the real sidecar run as child
// processes; the model gateway and the panel are fakes in this process; every test has its own
// database and working folder (session file, local state, media). Nothing leaves 127.0.0.1.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "fake_gateway.hpp"
#include "fake_http_server.hpp"
#include "test_database.hpp"

namespace velmora::testing::e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Polls `done` every 50 ms until it holds or `timeout` passes; true when it held.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// One answer of a loopback HTTP call: status 0 when the server could not be reached; body is
// the parsed JSON (null when the answer was not JSON).
struct HttpAnswer {
  int status = 0;
  Json body;
  std::string raw;
};
HttpAnswer httpGet(const std::string& base, const std::string& path, const std::map<std::string, std::string>& headers = {});
HttpAnswer httpPost(const std::string& base, const std::string& path, const Json& body,
                    const std::map<std::string, std::string>& headers = {});

// The QR code pictures in a console output, one line each: the lines drawn only with the
// half-block characters and blanks. With `contiguous`, an empty line marks where anything else
// was printed between two picture lines; without it, such lines are left out.
std::string drawnQrCodes(const std::string& out, bool contiguous);

// Hex SHA-256 and base64 of a byte string.
std::string sha256Hex(const std::string& data);
std::string base64(const std::string& data);
std::string readFile(const std::filesystem::path& path);

// Row counts of the session file's login tables; -1 where a table cannot be read.
struct SessionFileRows {
  int devices = -1;  // velmora_device
  int creds = -1;    // wa_bridge_creds
  int keys = -1;     // wa_bridge_keys
};
SessionFileRows readSessionFile(const std::filesystem::path& file);

// The WhatsApp Web emulator on a free loopback port, and its control API: the hotel's phone
// and the guests.
class Emulator {
 public:
  Emulator(const std::string& node, const std::filesystem::path& workdir);
  ~Emulator();

  bool ready() const { return !ws_.empty(); }
  const std::string& wsUrl() const { return ws_; }
  const std::string& controlUrl() const { return control_; }
  std::string log() const;  // its standard error

  Json state();
  // The media host ("upload" or "download_elsewhere") as host:port, and the GET requests it
  // answered so far (-1 when the emulator does not say).
  std::string mediaHost(const std::string& which);
  int64_t mediaDownloads(const std::string& which);
  HttpAnswer post(const std::string& path, const Json& body = Json::object());
  // A guest; returns its LID address ("…@lid").
  std::string addGuest(const std::string& phone, const std::string& pushName, const std::string& addressBy);
  // What the guest's phone sends; each returns the message id.
  std::string guestText(const std::string& from, const std::string& text);
  std::string guestImage(const std::string& from, const std::string& bytes, const std::string& mime,
                         const std::string& caption);
  // Staff type on the hotel's phone in the guest's chat.
  std::string phoneText(const std::string& to, const std::string& text);
  // What the assistant sent that guest, decrypted and checked by the guest's phone.
  Json inbox(const std::string& phone);
  // The inbox once it holds at least n entries, or whatever it holds when `timeout` passes.
  Json waitInbox(const std::string& phone, size_t n, std::chrono::milliseconds timeout = 30s);

 private:
  std::string idOf(const HttpAnswer& a, const std::string& what);

  std::unique_ptr<ChildProcess> proc_;
  std::string ws_, control_;
};

// A fake model gateway (OpenAI-compatible chat completions) answering by the guest's latest
// message: the first registered question it contains picks the answer, else a default one;
// voice notes are transcribed from a table (FakeTranscriptions).
class ModelGateway {
 public:
  static constexpr const char* kDefaultAnswer = "Pesan Anda sudah kami terima dan segera kami bantu.";
  ModelGateway();
  void answer(const std::string& question, const std::string& reply);
  FakeTranscriptions& transcriptions() { return transcriptions_; }
  std::string baseUrl() const { return server_.baseUrl() + "/v1"; }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> answers_;  // guarded by mu_
  FakeTranscriptions transcriptions_;
  FakeHttpServer server_;
};

// One run of the velmora-bot binary in a working folder.
class AssistantProcess {
 public:
  AssistantProcess(std::map<std::string, std::string> env, const std::filesystem::path& workdir, int adminPort,
                   std::string adminKey);

  bool started() const { return proc_->started(); }
  // Standard output followed by standard error.
  std::string log() const;
  std::string out() const;
  size_t count(const std::string& text) const;
  // Waits until the output holds `text` at least `times` times; false on timeout or exit.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout, size_t times = 1);
  bool running();
  // The `data` of GET /api/admin/whatsapp/status and of GET /api/v1/ownership (null when the
  // admin API does not answer 200).
  Json whatsappStatus();
  Json ownership();
  // SIGTERM and the exit status (nullopt when it did not end within 60 s).
  std::optional<int> stop();

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::string adminBase_, adminKey_;
};

// The common ground of the tests: test database with the panel's rules, fake gateway and
// panel, the emulator, and assistants started in one working folder.
class AssistantAgainstEmulator : public ::testing::Test {
 protected:
  static constexpr const char* kHotel = "6281100000000";
  static constexpr const char* kWelcome = "Selamat datang di Le Velmora!\n1. Kamar\n2. Restoran";
  static constexpr const char* kBrochureFile = "brosur-kamar.pdf";
  static constexpr const char* kBrochureCaption = "Berikut brosur kamar kami.";
  static constexpr const char* kPoolQuestion = "Jam berapa kolam renang buka?";
  static constexpr const char* kPoolAnswer = "Kolam renang kami buka setiap hari pukul 06.00 sampai 20.00.";

  void SetUp() override;
  void TearDown() override;

  // Starts velmora-bot against the emulator; earlier runs must have ended.
  std::unique_ptr<AssistantProcess> startAssistant();
  // Starts the assistant into assistant_ and links it by QR code (fatal failure otherwise).
  void link();
  // Stops a run (graceful, status 0 expected) and keeps its output for the failure report.
  void stopAssistant(std::unique_ptr<AssistantProcess>& p);
  // The QR text the assistant offers, once it is on offer in the admin API, drawn on the
  // console and the emulator's current code; "" (with a failure) otherwise.
  std::string awaitQrCode(AssistantProcess& p);
  // The hotel's phone scans `code`; then the login success line and the connection.
  void scanAndAwaitLogin(AssistantProcess& p, const std::string& code);

  // The output holds `text` exactly `times` times; lines still on their way through the pipe
  // are waited for. Use as EXPECT_TRUE(logged(...)).
  ::testing::AssertionResult logged(AssistantProcess& p, const std::string& text, size_t times);
  // Waits until the admin API reports the WhatsApp status `status`.
  bool waitForStatus(AssistantProcess& p, const std::string& status);
  // Neither the assistant nor the emulator reported an error on the way.
  void expectNoErrorsLogged(AssistantProcess& p);

  // The guest's history as (role, text) pairs in order, and its rows that carry media:
  // (message, media_url, media_type).
  std::vector<std::pair<std::string, std::string>> history(const std::string& phone);
  std::vector<std::array<std::string, 3>> mediaRows(const std::string& phone);

  std::filesystem::path sessionFile() const { return workdir_ / "whatsapp_session.db"; }
  std::filesystem::path mediaDir() const { return workdir_ / "wa_media"; }

  // Settings added to (or replacing) the common ones of every later start.
  std::map<std::string, std::string> extraEnv_;

  std::unique_ptr<TestDatabase> tdb_;
  std::filesystem::path workdir_;
  std::string node_;
  ModelGateway gateway_;
  FakeHttpServer panel_;
  std::unique_ptr<Emulator> emulator_;
  std::unique_ptr<AssistantProcess> assistant_;
  std::vector<std::string> finishedLogs_;
  int adminPort_ = 0;
  const std::string adminKey_ = "e2e-admin-key";
};

}  // namespace velmora::testing::e2e
