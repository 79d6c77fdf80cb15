// What guests send besides plain text (voice notes among them), the blue ticks they see, and a message asked for again
// after the assistant restarted: one linked assistant against the emulator, a guest per step.
#include <array>
#include <set>

#include "wa_e2e_support.hpp"

namespace velmora::testing::e2e {
namespace {

namespace fs = std::filesystem;

// Adds to the shared fixture what these steps need: collecting the read receipts for a guest's
// messages, and sending message kinds given as raw JSON fields.
class GuestEdges : public AssistantAgainstEmulator {
 protected:
  // The ids the assistant's read receipts named for the guest's messages, once they include
  // every id of `want` (or what they hold after 30 s).
  std::set<std::string> readIds(const std::string& phone, const std::set<std::string>& want) {
    std::set<std::string> ids;
    waitUntil(
        [&] {
          // Each poll starts afresh, so the result is one answer of the emulator and not a sum of
          // several. An answer that is no array counts as no receipts, and the wait goes on.
          ids.clear();
          HttpAnswer a = httpGet(emulatorControl(), "/emu/receipts?phone=" + phone);
          if (a.body.is_array())
            for (const auto& r : a.body)
              if (r.value("type", "") == "read")
                for (const auto& id : r.value("ids", Json::array())) ids.insert(id.get<std::string>());
          // Both sets are sorted, as std::includes requires. Extra ids do not hold up the wait:
          // with want {A, B}, {A} polls on while {A, B, C} ends it, and the caller's comparison
          // then finds C.
          return std::includes(ids.begin(), ids.end(), want.begin(), want.end());
        },
        30s);
    return ids;
  }
  std::string emulatorControl() { return emulator_->controlUrl(); }

  std::string guestSends(const std::string& from, const Json& fields) {
    Json body = fields;
    body["from"] = from;
    HttpAnswer a = emulator_->post("/emu/send", body);
    // EXPECT and not ASSERT, because a method that returns a value cannot use the fatal form.
    // Without an id in the answer the result is an empty string.
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("id", "");
  }
};

// The steps are blocks of one test body, so a failed ASSERT in one ends the whole test and later
// steps do not run. The step that restarts the assistant comes last, leaving the others on one
// running instance.
TEST_F(GuestEdges, ReadReceiptsVideosSilentKindsVoiceNotesEditsAndARetryAfterARestart) {
  link();
  ASSERT_FALSE(HasFatalFailure());

  {
    SCOPED_TRACE("read receipts: each answered message is marked read on the guest's phone");
    const std::string guest = "628129990401";
    emulator_->addGuest(guest, "Rina", "lid");
    const std::string hello = emulator_->guestText(guest, "halo");
    // A new guest's first message gets the welcome menu even when it is a question. Each step
    // therefore spends a "halo" on it and waits for the reply before sending what it tests.
    ASSERT_EQ(emulator_->waitInbox(guest, 1).size(), 1u);
    const std::string question = emulator_->guestText(guest, kPoolQuestion);
    ASSERT_EQ(emulator_->waitInbox(guest, 2).size(), 2u);
    EXPECT_EQ(readIds(guest, {hello, question}), (std::set<std::string>{hello, question}));
  }

  {
    SCOPED_TRACE("a video with a caption: the caption answered, the file kept as video");
    const std::string guest = "628129990402";
    emulator_->addGuest(guest, "Sari", "pn");
    emulator_->guestText(guest, "halo");
    ASSERT_EQ(emulator_->waitInbox(guest, 1).size(), 1u);
    // The length is given because the first byte is zero and a plain C string would end there: 4
    // leading bytes and 23 of text make 27. The literal is split since \x18 would otherwise take
    // the following f as another hex digit.
    const std::string mp4 = std::string("\0\0\0\x18" "ftypmp42 wastafel bocor", 27);
    guestSends(guest, {{"video", {{"data_base64", base64(mp4)}, {"caption", kPoolQuestion}, {"seconds", 5}}}});
    Json box = emulator_->waitInbox(guest, 2);
    ASSERT_EQ(box.size(), 2u) << assistant_->log();
    EXPECT_EQ(box[1].value("text", ""), kPoolAnswer);
    auto rows = mediaRows(guest);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], kPoolQuestion);
    EXPECT_EQ(rows[0][2], "video");
    const std::string url = rows[0][1];
    ASSERT_TRUE(url.ends_with(".mp4")) << url;
    EXPECT_EQ(readFile(mediaDir() / fs::path(url).filename()), mp4) << "the file arrives byte for byte";
  }

  {
    SCOPED_TRACE("stickers, locations and contacts: no answer, nothing recorded");
    const std::string guest = "628129990403";
    emulator_->addGuest(guest, "Made", "pn");
    emulator_->guestText(guest, "halo");
    ASSERT_EQ(emulator_->waitInbox(guest, 1).size(), 1u);
    const std::vector<Json> silent = {
        {{"sticker", {{"data_base64", base64("RIFF\x10WEBPVP8 sticker")}}}},
        {{"location", {{"lat", -8.5069}, {"lng", 115.2625}, {"name", "Ubud"}}}},
        {{"contact", {{"name", "Pak Made"}, {"phone", "628129876543"}}}},
    };
    for (const auto& kind : silent) guestSends(guest, kind);
    // Each guest's messages are taken up in order: once the next text is answered, the ones
    // before it were handled.
    emulator_->guestText(guest, kPoolQuestion);
    // Two replies for five messages: had a sticker, location or contact been answered, that reply
    // would stand second and box[1] would not be the pool answer.
    Json box = emulator_->waitInbox(guest, 2);
    ASSERT_EQ(box.size(), 2u);
    EXPECT_EQ(box[1].value("text", ""), kPoolAnswer);
    EXPECT_EQ(emulator_->inbox(guest).size(), 2u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"user", "halo"}, {"model", kWelcome}, {"user", kPoolQuestion}, {"model", kPoolAnswer}};
    EXPECT_EQ(history(guest), expected);
  }

  {
    // A real ogg/opus voice note (tests/wa_e2e/data/voice-note.ogg, two seconds made with
    // opusenc of Debian's opus-tools: see tests/wa_e2e/data/README.md): the phone uploads it
    // encrypted, the assistant downloads and decrypts it, the gateway's transcription is the
    // guest's question, and the answer is the typed question's.
    SCOPED_TRACE("a voice note: downloaded, decrypted, transcribed and answered");
    const std::string guest = "628129990406";
    emulator_->addGuest(guest, "Wayan", "lid");
    emulator_->guestText(guest, "halo");
    ASSERT_EQ(emulator_->waitInbox(guest, 1).size(), 1u);
    const std::string ogg = readFile(fs::path(VELMORA_SOURCE_DIR) / "tests/wa_e2e/data/voice-note.ogg");
    // Guards the byte comparisons below, which would also pass if the sample and the results were
    // all empty.
    ASSERT_GT(ogg.size(), 1000u);
    gateway_.transcriptions().transcribes(ogg, {{200, kPoolQuestion}});
    guestSends(guest, {{"audio", {{"data_base64", base64(ogg)}, {"mime", "audio/ogg; codecs=opus"}, {"seconds", 2}, {"ptt", true}}}});
    Json box = emulator_->waitInbox(guest, 2);
    ASSERT_EQ(box.size(), 2u) << assistant_->log();
    EXPECT_EQ(box[1].value("text", ""), kPoolAnswer);

    const auto heard = gateway_.transcriptions().requests();
    // No other step sends audio, so one request is the count for the whole test; a second would
    // mean the note was transcribed twice.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].audio, ogg) << "the gateway got the decrypted file, byte for byte";
    EXPECT_EQ(heard[0].language, "id");
    EXPECT_TRUE(heard[0].fileName.ends_with(".ogg")) << heard[0].fileName;
    EXPECT_TRUE(logged(*assistant_, "[VN] Pesan suara dari " + guest + " (2 detik) | Isi: " + kPoolQuestion, 1));
    auto rows = mediaRows(guest);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], kPoolQuestion);
    EXPECT_EQ(rows[0][2], "audio");
    const std::string url = rows[0][1];
    ASSERT_TRUE(url.ends_with(".ogg")) << url;
    EXPECT_EQ(readFile(mediaDir() / fs::path(url).filename()), ogg);
  }

  {
    SCOPED_TRACE("an edit is the guest's new text, answered and recorded once");
    const std::string guest = "628129990404";
    emulator_->addGuest(guest, "Eka", "pn");
    emulator_->guestText(guest, "halo");
    ASSERT_EQ(emulator_->waitInbox(guest, 1).size(), 1u);
    const std::string typo = emulator_->guestText(guest, "jam brp kolm");
    // The first text must be answered before the edit goes out, as the expected history has that
    // answer between the two.
    ASSERT_EQ(emulator_->waitInbox(guest, 2).size(), 2u);
    guestSends(guest, {{"text", kPoolQuestion}, {"edit_of", typo}});
    Json box = emulator_->waitInbox(guest, 3);
    ASSERT_EQ(box.size(), 3u);
    EXPECT_EQ(box[2].value("text", ""), kPoolAnswer);
    // The edit is added as a new row after the original, which keeps its own text and answer:
    // three exchanges, six rows.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"user", "halo"},          {"model", kWelcome},   {"user", "jam brp kolm"}, {"model", ModelGateway::kDefaultAnswer},
        {"user", kPoolQuestion}, {"model", kPoolAnswer}};
    EXPECT_EQ(history(guest), expected);
  }

  {
    SCOPED_TRACE("a message asked for again after the assistant restarted is sent again, readable");
    const std::string guest = "628129990405";
    emulator_->addGuest(guest, "Komang", "lid");
    emulator_->guestText(guest, "halo");
    Json box = emulator_->waitInbox(guest, 1);
    ASSERT_EQ(box.size(), 1u);
    const std::string welcomeId = box[0].value("id", "");
    // The restart drops what the assistant held only in memory, so the resend has to work from
    // what outlives the process.
    stopAssistant(assistant_);
    assistant_ = startAssistant();
    ASSERT_TRUE(waitForStatus(*assistant_, "CONNECTED")) << assistant_->log();
    HttpAnswer retried = emulator_->post("/emu/retry", {{"phone", guest}, {"id", welcomeId}});
    ASSERT_EQ(retried.status, 200) << retried.raw;
    EXPECT_EQ(retried.body.value("resent", false), true) << retried.raw << "\n" << assistant_->log();
    Json copies = Json::array();
    // The resent copy keeps the id of the first one, so both are picked out by it: copies[0] is
    // the welcome sent before the restart, copies[1] the answer to the retry.
    for (const auto& m : emulator_->inbox(guest))
      if (m.value("id", "") == welcomeId) copies.push_back(m);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[1].value("text", ""), kWelcome);
    EXPECT_EQ(copies[1].value("resent", false), true);
    EXPECT_FALSE(copies[1].contains("error")) << copies[1];
  }
  expectNoErrorsLogged(*assistant_);
  stopAssistant(assistant_);
}

}  // namespace
}  // namespace velmora::testing::e2e
