// The voice-note transcription call: the multipart body it is built from, the answer's decoding,
// and the call itself against the fake gateway, which parses the form with cpp-httplib's own
// multipart parser and checks it as the API reference defines the endpoint.
#include "ai/transcription.hpp"

#include <gtest/gtest.h>

#include "ai/multipart.hpp"
#include "fake_clock.hpp"
#include "fake_gateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeGateway;
using testing::ScriptedTranscript;

// Parts appear in the order they were added: delimiter, headers, a blank line, then the bytes. The
// last delimiter carries a second pair of dashes, and a plain field has no Content-Type line.
TEST(MultipartFormTest, FieldsAndFileAreFramedByTheBoundary) {
  MultipartForm form("BOUNDARY");
  // The length is given because the audio holds a zero byte; built from the pointer alone, the
  // string would stop after "Og".
  form.addFile("file", "123.ogg", "audio/ogg; codecs=opus", std::string("Og\0gS", 5));
  form.addField("model", "whisper");
  EXPECT_EQ(form.contentType(), "multipart/form-data; boundary=BOUNDARY");
  const std::string audio("Og\0gS", 5);
  EXPECT_EQ(form.body(), "--BOUNDARY\r\n"
                         "Content-Disposition: form-data; name=\"file\"; filename=\"123.ogg\"\r\n"
                         "Content-Type: audio/ogg; codecs=opus\r\n"
                         "\r\n" +
                             audio +
                             "\r\n"
                             "--BOUNDARY\r\n"
                             "Content-Disposition: form-data; name=\"model\"\r\n"
                             "\r\n"
                             "whisper\r\n"
                             "--BOUNDARY--\r\n");
}

TEST(MultipartFormTest, NamesCannotLeaveTheirQuotesOrTheirLine) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the double quote, CR and LF are encoded here; spaces, semicolons and UTF-8 text stay. In
  // the third row a raw quote would end the file name early and turn the rest into a second name
  // parameter.
  const Case cases[] = {
      {"voice.ogg", "voice.ogg"},
      {"a\"b.ogg", "a%22b.ogg"},
      {"x.ogg\"; name=\"model", "x.ogg%22; name=%22model"},
      {"a\r\nContent-Type: text/html", "a%0D%0AContent-Type: text/html"},
      {"pesan suara ✓.ogg", "pesan suara ✓.ogg"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeDispositionName(c.in), c.out) << c.in;

  MultipartForm form("B");
  // The content type is handled differently from the name: its CR and LF are dropped, not
  // percent-encoded, so the would-be second header runs on in the same line.
  form.addFile("file", "x\".ogg", "audio/ogg\r\nX-Injected: 1", "data");
  const std::string body = form.body();
  EXPECT_NE(body.find("filename=\"x%22.ogg\"\r\nContent-Type: audio/oggX-Injected: 1\r\n"), std::string::npos) << body;
}

TEST(MultipartFormTest, ABoundaryFoundInThePartsIsReplaced) {
  MultipartForm form("OGGS");
  // The data holds the requested boundary twice, once shaped like a closing delimiter that would
  // end the form inside the file. The boundary has to give way, since the audio bytes must arrive
  // unchanged.
  form.addFile("file", "a.ogg", "audio/ogg", "xxOGGSxx--OGGS--");
  const std::string body = form.body();
  EXPECT_NE(form.boundary(), "OGGS");
  // The closing delimiter is the boundary plus 6 characters (two dashes on each side, CR, LF), so
  // this position means that nothing follows it.
  EXPECT_EQ(body.rfind("--" + form.boundary() + "--\r\n"), body.size() - form.boundary().size() - 6);
  EXPECT_NE(body.find("xxOGGSxx--OGGS--"), std::string::npos);
  // The only delimiter lines are the form's own.
  size_t delimiters = 0;
  // The closing delimiter begins with the same characters as an opening one, so a form with one
  // part counts 2.
  for (size_t at = body.find("--" + form.boundary()); at != std::string::npos;
       at = body.find("--" + form.boundary(), at + 1))
    ++delimiters;
  EXPECT_EQ(delimiters, 2u);
}

TEST(DecodeTranscriptionTest, ReadsTheTextOfAJsonAnswer) {
  struct Case {
    const char* body;
    const char* text;  // null: an error
  };
  // An empty text is a valid transcript and members beside it are ignored, but a missing, null or
  // non-string text is an error, as is a body that is not a JSON object.
  const Case cases[] = {
      {R"({"text":"kamar deluxe masih ada?"})", "kamar deluxe masih ada?"},
      {R"({"text":"","usage":{"type":"duration","seconds":3}})", ""},
      {R"({"text":null})", nullptr},
      {R"({"text":12})", nullptr},
      {R"({"transcript":"halo"})", nullptr},
      {R"(["halo"])", nullptr},
      {"halo", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = decodeTranscription(c.body);
    if (c.text) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(*r, c.text);
    } else {
      EXPECT_FALSE(r) << c.body;
    }
  }
}

// Each transcribe() call builds a new gateway and transcriber over the fixture's client, clock and
// log, so recorded requests, sleeps and log lines add up over the calls of one test.
class TranscriberTest : public ::testing::Test {
 protected:
  GatewaySettings settings() {
    GatewaySettings s;
    s.baseUrl = fake_.baseUrl();
    s.apiKey = "sk-test";
    s.modelTranskripsi = "whisper-x";
    return s;
  }
  TranscriptionResult transcribe(GatewaySettings s, const std::string& audio, const std::string& name = "1700.ogg") {
    LlmGateway gateway(http_, clock_, log_, std::move(s));
    Transcriber t(gateway);
    return t.transcribe(stop_.get_token(), audio, name, "audio/ogg; codecs=opus");
  }

  FakeGateway fake_;
  HttpClient http_{5s};
  FakeClock clock_;
  CaptureSink sink_;
  // Must stay below sink_ and clock_: members are initialised in declaration order, and the logger
  // is built from both.
  Logger log_{sink_, clock_};
  std::stop_source stop_;
};

TEST_F(TranscriberTest, SendsTheFormTheEndpointTakesAndReadsTheTranscript) {
  // 4 + 2 + 10 = 16 bytes, with two zero bytes inside, so the comparison of the received audio
  // also covers binary content. The scripted transcript has blanks around it to show that the
  // result comes back trimmed.
  const std::string audio = std::string("OggS\0\0opus-bytes", 16);
  fake_.transcribes(audio, {{200, "  apakah ada kamar deluxe untuk besok?\n"}});
  auto r = transcribe(settings(), audio);
  ASSERT_TRUE(r.text) << r.text.error().message;
  EXPECT_EQ(*r.text, "apakah ada kamar deluxe untuk besok?");
  EXPECT_EQ(r.outcome, GatewayOutcome::Ok);
  const auto reqs = fake_.transcriptionRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].status, 200);
  EXPECT_EQ(reqs[0].authorization, "Bearer sk-test");
  EXPECT_EQ(reqs[0].model, "whisper-x");
  EXPECT_EQ(reqs[0].language, "id");
  EXPECT_EQ(reqs[0].responseFormat, "json");
  EXPECT_EQ(reqs[0].fileName, "1700.ogg");
  EXPECT_EQ(reqs[0].fileType, "audio/ogg; codecs=opus");
  EXPECT_EQ(reqs[0].audio, audio);
  EXPECT_EQ(fake_.arrivals(), 0) << "no chat call";
}

TEST_F(TranscriberTest, RetriesLikeTheChatCalls) {
  // One reply is used per attempt: 503, then a 2s wait, 429, then a 4s wait, then 200. The waits
  // are read from the fake clock.
  fake_.transcribes("a1", {{503, ""}, {429, ""}, {200, "halo"}});
  auto r = transcribe(settings(), "a1");
  ASSERT_TRUE(r.text) << r.text.error().message;
  EXPECT_EQ(*r.text, "halo");
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{2s, 4s}));
  EXPECT_TRUE(sink_.contains("[AI RETRY]\nattempt=1\nmodel=whisper-x\nreason=HTTP 503"));
}

TEST_F(TranscriberTest, FailuresEndAsErrors) {
  struct Case {
    const char* name;
    std::vector<ScriptedTranscript> replies;  // empty: the audio is not in the table (400)
    GatewayOutcome outcome;
    size_t attempts;
  };
  // A 400 or 500 ends the call at once as HttpError, while a 503 or a time-out is tried again
  // until the limit and ends as RetriesExhausted. The single scripted 503 serves all three
  // attempts.
  const Case cases[] = {
      {"RefusedAudio", {}, GatewayOutcome::HttpError, 1},
      {"ServerError", {{500, ""}}, GatewayOutcome::HttpError, 1},
      {"AlwaysOverloaded", {{503, ""}}, GatewayOutcome::RetriesExhausted, 3},
      {"SlowerThanItsTimeOut", {{200, "terlambat", 1500ms}}, GatewayOutcome::RetriesExhausted, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake finds its replies by the audio bytes, so each row needs audio of its own; "audio-1"
    // is left unregistered and gets the 400.
    const std::string audio = "audio-" + std::to_string(++n);
    if (!c.replies.empty()) fake_.transcribes(audio, c.replies);
    GatewaySettings s = settings();
    s.transcribeTimeout = 300ms;
    s.retryMaxAttempts = static_cast<int64_t>(c.attempts);
    // The fixture lives through the whole loop, so each row is measured against the counts it
    // started from.
    const size_t before = fake_.transcriptionRequests().size();
    const size_t sleptBefore = clock_.sleeps().size();
    auto r = transcribe(s, audio);
    EXPECT_FALSE(r.text);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(clock_.sleeps().size() - sleptBefore, c.attempts - 1) << "waits between attempts";
    // A slow answer is recorded only once the fake is done with it.
    if (c.replies.empty() || c.replies[0].delay == 0ms) {
      EXPECT_EQ(fake_.transcriptionRequests().size() - before, c.attempts);
    }
  }
}

TEST_F(TranscriberTest, TheFileNameNamesTheFormat) {
  fake_.transcribes("a2", {{200, "halo"}});
  // The audio is registered and its content type is still audio/ogg, so the changed extension
  // alone brings the 400.
  auto r = transcribe(settings(), "a2", "1700.opus");
  EXPECT_FALSE(r.text) << "the endpoint reads the format from the extension";
  EXPECT_EQ(fake_.transcriptionRequests().back().status, 400);
}

}  // namespace
}  // namespace velmora
