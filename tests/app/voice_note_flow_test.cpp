// Guests' voice notes through the assembled assistant, beyond the cascade table (where every
// rule and model case also runs as a voice note, alone and in a burst after a restart): a note
// outside working hours is queued like a typed text; a note that cannot be heard (the gateway
// fails, hears nothing, the note is too long, transcription is off) keeps its audio in the
// history and gets the polite text, once per guest in ten minutes; staff's own voice notes are
// recorded and nothing else.
#include <filesystem>

#include <gtest/gtest.h>

#include "assistant_fixture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedTranscript;

constexpr const char* kGuest = "6281277770001";

class VoiceNoteFlowTest : public testing::AssistantFixture {
 protected:
  static testing::AssistantOptions options() {
    testing::AssistantOptions o;
    o.clock = testing::AssistantOptions::ClockKind::Fake;
    o.localState = true;
    return o;
  }
  VoiceNoteFlowTest() : AssistantFixture(options()) {}

  void SetUp() override { prepare("app_voice_notes"); }
  // Builds the assistant; a test changes harness_.voiceNotes() first when it needs to.
  void start() {
    if (!tdb_) GTEST_SKIP() << "no test database";
    build();
  }

  // A voice note from `who` (staff on the hotel's phone with fromMe) whose audio is `audio`.
  void speaks(const std::string& audio, uint32_t seconds, const std::string& who = kGuest, bool fromMe = false) {
    static int serial = 0;
    const std::string id = "VN" + std::to_string(++serial);
    client_->addMedia("sha-" + id, audio);
    auto evt = wa::testing::makeTextEvent(who, "", wa::kDefaultUserServer, id);
    evt.Message = wa::MessageContent{};
    evt.Message.AudioMessage = wa::AudioContent{seconds, true, {}};
    evt.Message.AudioMessage->Media.Type = wa::MediaType::Audio;
    evt.Message.AudioMessage->Media.FileSHA256 = "sha-" + id;
    evt.Message.AudioMessage->Media.Mimetype = "audio/ogg; codecs=opus";
    evt.Info.PushName = "Rina";
    evt.Info.Timestamp = clock().now();
    if (fromMe) {
      evt.Info.IsFromMe = true;
      evt.Info.Sender = wa::JID{"6281100000000", 0, "s.whatsapp.net"};
    }
    client_->raise(evt);
    waitIdle();
  }
  std::vector<std::string> sentTexts() {
    std::vector<std::string> out;
    for (const auto& m : client_->messages()) out.push_back(m.Text);
    return out;
  }
  // The guest's history rows as (role, message, media_url, media_type).
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> rows(const std::string& nomor = kGuest) {
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> out;
    auto r = tdb_->db().query(
        "SELECT h.role, h.message, COALESCE(h.media_url, ''), COALESCE(h.media_type, '') FROM crm_customer_histories h "
        "JOIN crm_leads l ON l.id = h.crm_lead_id WHERE l.phone_number = ? ORDER BY h.id",
        {nomor});
    if (r)
      for (const auto& row : *r) out.emplace_back(row.text(0), row.text(1), row.text(2), row.text(3));
    return out;
  }
  std::string metrics() {
    MetricsText out;
    assistant_->pipeline().writeMetrics(out);
    return out.text();
  }
  testing::FakeClock& fakeClock() { return harness_.fakeClock(); }
};

TEST_F(VoiceNoteFlowTest, OutsideWorkingHoursAVoiceNoteIsQueuedLikeATypedText) {
  // 2026-01-01 00:00 UTC is 07:00 WIB: before the 08:00 opening.
  tdb_->execScript(R"sql(
    INSERT INTO settings (`key`, value) VALUES ('bot_schedule_enabled', '1'), ('bot_schedule_timezone', 'Asia/Jakarta'),
      ('bot_schedule_open_time', '08:00'), ('bot_schedule_close_time', '22:00');
  )sql");
  start();
  gateway_.transcribes("malam-1", {{200, "apakah restoran sudah buka?"}});
  speaks("malam-1", 7);

  EXPECT_TRUE(sink_.contains("[VN] Pesan suara dari 6281277770001 (7 detik) | Isi: apakah restoran sudah buka?"));
  EXPECT_TRUE(sink_.contains("[SCHEDULE] Bot sedang OFFLINE"));
  ASSERT_EQ(sentTexts().size(), 1u) << "the offline notice, nothing else";
  EXPECT_EQ(gateway_.arrivals(), 0) << "the model is not asked at night";
  auto queued = tdb_->db().queryOne("SELECT status, message_count FROM bot_offline_queues WHERE phone_number = ?", {kGuest});
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ((*queued)->text(0), "pending");
  EXPECT_EQ((*queued)->integer(1), 1);
  const auto history = rows();
  ASSERT_GE(history.size(), 1u);
  const auto& [role, message, url, type] = history[0];
  EXPECT_EQ(role, "user");
  EXPECT_EQ(message, "apakah restoran sudah buka?") << "the dispatcher answers the transcript at opening";
  EXPECT_EQ(type, "audio");
  EXPECT_EQ(url.rfind("/storage/wa_media/", 0), 0u);
  EXPECT_NE(metrics().find("velmora_voice_transcriptions_total{outcome=\"ok\"} 1"), std::string::npos) << metrics();
  EXPECT_NE(metrics().find("velmora_voice_audio_seconds_total 7"), std::string::npos);
}

// Each case: a new guest's voice note that cannot be heard.
struct UnheardCase {
  const char* name;
  const char* outcome;               // the metric's label
  const char* line;                  // the reason in the "[VN]" line
  std::vector<ScriptedTranscript> gateway = {};  // empty: the gateway is never asked
  uint32_t seconds = 5;
  size_t bytes = 0;                  // 0: a short audio
  bool enabled = true;
};

const UnheardCase kUnheard[] = {
    {.name = "GatewayFails", .outcome = "failed", .line = "tidak ditranskripsi: gagal: HTTP 500", .gateway = {{500, ""}}},
    {.name = "GatewayHearsNothing", .outcome = "empty", .line = "tidak ditranskripsi: transkrip kosong", .gateway = {{200, " \n "}}},
    {.name = "DeclaredTooLong", .outcome = "too_long", .line = "tidak ditranskripsi: terlalu panjang (121 detik", .seconds = 121},
    {.name = "FileTooBigForItsLength",
     .outcome = "too_long",
     .line = "tidak ditranskripsi: terlalu panjang (5 detik, 983041 byte; batas 120 detik)",
     .bytes = 120 * kVoiceNoteMaxBytesPerSecond + 1},
    {.name = "TranscriptionOff", .outcome = "disabled", .line = "tidak ditranskripsi: transkripsi dimatikan", .enabled = false},
};

void PrintTo(const UnheardCase& c, std::ostream* os) { *os << c.name; }

class UnheardVoiceNoteFlowTest : public VoiceNoteFlowTest, public ::testing::WithParamInterface<UnheardCase> {};

TEST_P(UnheardVoiceNoteFlowTest, AudioIsKeptAndTheGuestIsAskedToType) {
  const UnheardCase& c = GetParam();
  harness_.voiceNotes().enabled = c.enabled;
  start();
  const std::string audio = c.bytes ? std::string(c.bytes, 'a') : std::string("OggS ") + c.name;
  if (!c.gateway.empty()) gateway_.transcribes(audio, c.gateway);
  speaks(audio, c.seconds);

  EXPECT_EQ(sentTexts(), std::vector<std::string>{kDefaultVoiceNoteFallbackText});
  EXPECT_TRUE(sink_.contains(c.line)) << sink_.text();
  EXPECT_EQ(gateway_.transcriptionRequests().size(), c.gateway.size());
  EXPECT_EQ(gateway_.arrivals(), 0) << "the model is not asked";
  const auto history = rows();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(std::get<0>(history[0]), "user");
  EXPECT_EQ(std::get<1>(history[0]), "") << "the note, without text";
  EXPECT_EQ(std::get<3>(history[0]), "audio");
  const std::string url = std::get<2>(history[0]);
  ASSERT_EQ(url.rfind("/storage/wa_media/", 0), 0u) << url;
  EXPECT_EQ(std::filesystem::file_size(dir_ / "wa_media" / url.substr(18)), audio.size());
  EXPECT_EQ(history[1], std::make_tuple(std::string("model"), std::string(kDefaultVoiceNoteFallbackText),
                                        std::string(), std::string()));
  EXPECT_NE(metrics().find(std::string("velmora_voice_transcriptions_total{outcome=\"") + c.outcome + "\"} 1"),
            std::string::npos)
      << metrics();
  // Only audio the gateway heard counts (an empty transcript was still heard, and paid for).
  const uint32_t heard = std::string_view(c.outcome) == "empty" ? c.seconds : 0;
  EXPECT_NE(metrics().find("velmora_voice_audio_seconds_total " + std::to_string(heard)), std::string::npos) << metrics();
}

INSTANTIATE_TEST_SUITE_P(Unheard, UnheardVoiceNoteFlowTest, ::testing::ValuesIn(kUnheard),
                         [](const ::testing::TestParamInfo<UnheardCase>& info) { return std::string(info.param.name); });

TEST_F(VoiceNoteFlowTest, ThePoliteTextGoesOutOnceInTenMinutes) {
  harness_.voiceNotes().fallbackText = "Mohon maaf, silakan ketik pesan Anda.";
  start();
  gateway_.transcribes("rusak", {{503, ""}});
  speaks("rusak", 3);
  fakeClock().advance(9min);
  speaks("rusak", 3);
  EXPECT_EQ(sentTexts(), std::vector<std::string>{"Mohon maaf, silakan ketik pesan Anda."});
  EXPECT_TRUE(sink_.contains("[VN] Permintaan mengetik sudah dikirim ke 6281277770001 dalam 10 menit terakhir"));
  fakeClock().advance(1min);
  speaks("rusak", 3);
  EXPECT_EQ(sentTexts().size(), 2u) << "ten minutes later it goes out again";
  // Every note is kept, and every failure counted.
  size_t audioRows = 0;
  for (const auto& r : rows()) audioRows += std::get<3>(r) == "audio";
  EXPECT_EQ(audioRows, 3u);
  EXPECT_NE(metrics().find("velmora_voice_transcriptions_total{outcome=\"failed\"} 3"), std::string::npos) << metrics();
  // A guest whose chat staff hold gets no text from the bot.
  assistant_->ownership().forceOwnerHuman("6281277770002");
  speaks("rusak", 3, "6281277770002");
  EXPECT_EQ(sentTexts().size(), 2u);
}

TEST_F(VoiceNoteFlowTest, StaffVoiceNoteIsOnlyRecorded) {
  start();
  ASSERT_TRUE(tdb_->db().exec("INSERT INTO crm_leads (phone_number, name) VALUES (?, 'Rina')", {kGuest}));
  gateway_.transcribes("staf", {{200, "baik kak, kami cek dulu"}});
  speaks("staf", 4, kGuest, /*fromMe=*/true);
  EXPECT_TRUE(client_->messages().empty());
  EXPECT_TRUE(gateway_.transcriptionRequests().empty()) << "staff's notes are not transcribed";
  EXPECT_EQ(assistant_->ownership().getOwnerState(kGuest), "BOT");
  const auto history = rows();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(std::get<0>(history[0]), "guest_services");
  EXPECT_EQ(std::get<3>(history[0]), "audio");
  EXPECT_NE(metrics().find("velmora_voice_transcriptions_total{outcome=\"ok\"} 0"), std::string::npos);
}

}  // namespace
}  // namespace velmora
