/*
 * Covers the model call from the request text to the counters: which failures are tried again, how
 * long the waits are, what is logged, how a shutdown ends the call, and how answers are decoded.
 * The fixture passes a fake clock to the gateway, so back-off waits are recorded and compared
 * instead of being sat through. FakeGateway plays scripted HTTP replies, and RawTcpServer stands
 * in where the connection itself has to break. Tests judge a call by its result, the recorded
 * waits, the number of arrivals and the retry log blocks.
 */
#include "ai/retry.hpp"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "exposition_parser.hpp"
#include "fake_clock.hpp"
#include "fake_gateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeGateway;
using testing::RawTcpServer;
using testing::ScriptedReply;

// The retry settings keep their defaults, and the tests below count on them: four attempts with
// waits of 2, 4 and 8 seconds.
GatewaySettings testSettings(const std::string& baseUrl) {
  GatewaySettings s;
  s.baseUrl = baseUrl;
  s.apiKey = "sk-test";
  s.modelRingan = "lite-model";
  s.modelKompleks = "flash-model";
  s.modelPro = "pro-model";
  return s;
}

// Fixture with the parts a gateway needs. Each test makes its own gateway on top of them, so
// settings can differ while the clock, the log and the stop source stay within reach.
class RetryTest : public ::testing::Test {
 protected:
  LlmGateway gateway(GatewaySettings s) { return LlmGateway(http_, clock_, log_, std::move(s)); }
  // The target address is passed in as an argument and does not come from the settings. The model
  // name passed along is the one shown in the log blocks; the body is sent as given and need not
  // agree with it.
  Result<std::string> call(GatewaySettings s, const std::string& body = R"({"model":"m"})") {
    auto gw = gateway(std::move(s));
    return gw.doAICallWithRetry(stop_.get_token(), fake_.url(), body, "flash-model");
  }
  std::vector<std::string> retryBlocks() const {
    std::vector<std::string> out;
    // The open prefix matches both the retry and the success block, so one list shows them in the
    // order they were logged.
    for (const auto& l : sink_.lines())
      if (l.rfind("[AI RETRY", 0) == 0) out.push_back(l);
    return out;
  }

  FakeGateway fake_;
  HttpClient http_{5s};
  FakeClock clock_;
  CaptureSink sink_;
  Logger log_{sink_, clock_};
  std::stop_source stop_;
};

TEST_F(RetryTest, TwoUnavailableAnswersThenSuccess) {
  fake_.script({{503, "busy"}, {503, "busy"}, {200, testing::completionBody("halo")}});
  auto r = call(testSettings(fake_.baseUrl()), R"({"x":1})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, testing::completionBody("halo"));
  // One wait follows each failed attempt, 2 seconds and then twice that. None follows the success.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{2s, 4s}));
  // A retry block carries the number of the attempt that failed, and the success block the number
  // of the one that worked.
  EXPECT_EQ(retryBlocks(), (std::vector<std::string>{
                               "[AI RETRY]\nattempt=1\nmodel=flash-model\nreason=HTTP 503",
                               "[AI RETRY]\nattempt=2\nmodel=flash-model\nreason=HTTP 503",
                               "[AI RETRY SUCCESS]\nattempt=3\nmodel=flash-model",
                           }));
  // The same bytes on every attempt, with the gateway headers.
  EXPECT_EQ(fake_.bodies(), (std::vector<std::string>(3, R"({"x":1})")));
  for (const auto& req : fake_.requests()) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(req.headers.find("Authorization")->second, "Bearer sk-test");
  }
}

TEST_F(RetryTest, FirstAttemptSuccessPrintsNothing) {
  fake_.script({{200, testing::completionBody("halo")}});
  ASSERT_TRUE(call(testSettings(fake_.baseUrl())));
  // The success block appears only after an earlier failure, so an ordinary call stays silent.
  EXPECT_TRUE(retryBlocks().empty());
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(RetryTest, ClientErrorsFailAtOnceWithStatusAndBody) {
  // 500 counts as final although it is a server error, and a 301 is reported like the others
  // instead of being followed.
  for (int status : {400, 401, 404, 500, 301}) {
    // The second reply would turn a retry into a success, so the ASSERT_FALSE below would catch
    // one.
    fake_.script({{status, R"({"error":"bad key"})"}, {200, "never"}});
    int before = fake_.arrivals();
    auto r = call(testSettings(fake_.baseUrl()));
    ASSERT_FALSE(r) << status;
    // Doubled braces are fmt's escape for a single one, so the text ends in the JSON body exactly
    // as sent.
    EXPECT_EQ(r.error().message, fmt::format(R"(HTTP {}: {{"error":"bad key"}})", status));
    EXPECT_EQ(fake_.arrivals() - before, 1) << status;
  }
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(RetryTest, RateLimitedOnEveryAttemptGivesUpAfterFour) {
  // The single scripted reply answers all four attempts.
  fake_.script({{429, "slow down"}});
  auto r = call(testSettings(fake_.baseUrl()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "max retry reached (4 attempts), last error: HTTP 429");
  // The last failure is kept as the cause, apart from the summary, so a caller can read it without
  // taking the message apart.
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().cause->message, "HTTP 429");
  EXPECT_EQ(clock_.sleeps(), (std::vector<Duration>{2s, 4s, 8s}));
  EXPECT_EQ(fake_.arrivals(), 4);
  // The last attempt logs no retry line: three "[AI RETRY]" blocks for four attempts.
  EXPECT_EQ(retryBlocks().size(), 3u);
}

TEST_F(RetryTest, DelayDoublesUpToTheCeiling) {
  struct Case {
    Duration initial, max;
    int64_t attempts;
    std::vector<Duration> waits;
  };
  // A call with n attempts waits n-1 times. With 5s and a ceiling of 8s the second wait would be
  // 10s and is cut to 8s, and the third stays there. In the last case the first wait is used
  // uncapped at 3s, and the next would be 6s and is cut to 2s.
  const Case cases[] = {
      {5s, 8s, 4, {5s, 8s, 8s}},
      {1s, 30s, 5, {1s, 2s, 4s, 8s}},
      {3s, 2s, 3, {3s, 2s}},  // a ceiling below the first wait still caps the later ones
  };
  for (const auto& c : cases) {
    // A clock of its own for each case, since the fixture's clock would carry over the waits of
    // the case before.
    FakeClock clock;
    LlmGateway gw(http_, clock, log_, [&] {
      auto s = testSettings(fake_.baseUrl());
      s.retryInitialDelay = c.initial;
      s.retryMaxDelay = c.max;
      s.retryMaxAttempts = c.attempts;
      return s;
    }());
    fake_.script({{502, ""}});
    auto r = gw.doAICallWithRetry(stop_.get_token(), fake_.url(), "{}", "m");
    ASSERT_FALSE(r);
    EXPECT_EQ(clock.sleeps(), c.waits);
  }
}

TEST_F(RetryTest, NoAttemptsConfiguredSendsNothing) {
  for (int64_t attempts : {0, -1}) {
    auto s = testSettings(fake_.baseUrl());
    s.retryMaxAttempts = attempts;
    auto r = call(s);
    ASSERT_FALSE(r);
    // No attempt ran, so there is no last error, and <nil> takes its place in the message.
    EXPECT_EQ(r.error().message, fmt::format("max retry reached ({} attempts), last error: <nil>", attempts));
  }
  EXPECT_EQ(fake_.arrivals(), 0);
}

TEST_F(RetryTest, MalformedUrlFailsBeforeSending) {
  auto gw = gateway(testSettings("not a url"));
  auto r = gw.doAICallWithRetry(stop_.get_token(), "not a url/chat/completions", "{}", "m");
  ASSERT_FALSE(r);
  // The failure comes while the request is being built. Trying again could not change that, so
  // there is no wait either.
  EXPECT_EQ(r.error().message.rfind("gagal buat request: ", 0), 0u) << r.error().message;
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(RetryTest, ConnectionResetAndEmptyReplyAreRetried) {
  const std::string ok = testing::completionBody("pulih");
  // One action per connection: a reset, a close without any answer, then a proper reply.
  RawTcpServer raw({RawTcpServer::Action::Reset, RawTcpServer::Action::CloseSilently, RawTcpServer::Action::Ok}, ok);
  auto gw = gateway(testSettings("unused"));
  auto r = gw.doAICallWithRetry(stop_.get_token(), raw.url(), "{}", "m");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, ok);
  EXPECT_EQ(raw.connections(), 3);
  auto blocks = retryBlocks();
  ASSERT_EQ(blocks.size(), 3u);
  // The exact reason is left open here, because a reset can surface as different transport errors,
  // and transientReason words them differently. A failed receive and a broken pipe, for example,
  // get two different texts.
  EXPECT_NE(blocks[0].find("reason="), std::string::npos);
  EXPECT_EQ(blocks[1], "[AI RETRY]\nattempt=2\nmodel=m\nreason=transient network error");
  EXPECT_EQ(blocks[2], "[AI RETRY SUCCESS]\nattempt=3\nmodel=m");
}

TEST_F(RetryTest, HangingGatewayIsCutByTheClientTimeoutAndRetried) {
  auto s = testSettings(fake_.baseUrl());
  s.retryMaxAttempts = 2;
  // This limit runs in real time, not on the fake clock, so it is kept short: two attempts take
  // about 0.6 seconds.
  s.requestTimeout = 300ms;
  LlmGateway gw(http_, clock_, log_, s);
  // The third field makes the gateway hold the request open instead of answering.
  fake_.script({{200, "late", true}});
  auto r = gw.doAICallWithRetry(stop_.get_token(), fake_.url(), "{}", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("max retry reached (2 attempts), last error: Post ", 0), 0u)
      << r.error().message;
  EXPECT_EQ(retryBlocks(), (std::vector<std::string>{"[AI RETRY]\nattempt=1\nmodel=m\nreason=net/http timeout"}));
  EXPECT_EQ(fake_.arrivals(), 2);
}

// A clock whose waits are interrupted by a shutdown arriving while they run.
class ShutdownDuringWaitClock : public FakeClock {
 public:
  explicit ShutdownDuringWaitClock(std::stop_source& app) : app_(app) {}
  // The stop is requested before the wait is handed on, so the base clock is given a token that is
  // already stopped.
  bool sleepFor(Duration d, std::stop_token stop) override {
    app_.request_stop();
    return FakeClock::sleepFor(d, stop);
  }

 private:
  std::stop_source& app_;
};

TEST_F(RetryTest, ShutdownDuringBackOffEndsTheCallAtOnce) {
  // Built on the fixture's stop_, the source whose token the call below receives, so a stop made
  // by the clock reaches the call.
  ShutdownDuringWaitClock clock(stop_);
  LlmGateway gw(http_, clock, log_, testSettings(fake_.baseUrl()));
  fake_.script({{503, ""}, {200, testing::completionBody("never")}});
  auto r = gw.doAICallWithRetry(stop_.get_token(), fake_.url(), "{}", "m");
  ASSERT_FALSE(r);
  // The bare text shows that the 503 before it is dropped: neither the message nor a cause
  // mentions it.
  EXPECT_EQ(r.error().message, "context canceled");
  EXPECT_FALSE(r.error().cause);
  EXPECT_EQ(fake_.arrivals(), 1);
}

TEST_F(RetryTest, ShutdownDuringAnAttemptAbortsTheTransferWithoutRetry) {
  fake_.script({{200, "late", true}});
  auto gw = gateway(testSettings(fake_.baseUrl()));
  // The call blocks until it is stopped, so it needs a thread of its own. gw is declared before
  // pending, whose destructor waits for that thread, so the gateway outlives the call even if an
  // ASSERT leaves the test early.
  auto pending = std::async(std::launch::async, [&] {
    return gw.doAICallWithRetry(stop_.get_token(), fake_.url(), "{}", "m");
  });
  // Without this wait the stop could come before the request is sent, and the test would no longer
  // cover a running transfer.
  ASSERT_TRUE(fake_.waitForArrivals(1));
  stop_.request_stop();
  auto r = pending.get();
  ASSERT_FALSE(r);
  // The generic error code holds the HttpFailure value, which lets callers tell a cancelled call
  // from other failures without reading the text.
  EXPECT_EQ(static_cast<HttpFailure>(r.error().code), HttpFailure::Cancelled);
  EXPECT_EQ(r.error().message.rfind("max retry", 0), std::string::npos);
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(fake_.arrivals(), 1);
}

TEST_F(RetryTest, BodyIsCutAtFiveMebibytes) {
  std::string huge(kMaxGatewayBodyBytes + 1000, 'x');
  fake_.script({{200, huge}});
  auto r = call(testSettings(fake_.baseUrl()));
  // An answer that is too long is no error for the call, which succeeds with the part that fits.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), kMaxGatewayBodyBytes);
  // A row of x is not JSON at any length, so this shows just that it is the decoder, not the
  // transfer, that turns the text down.
  EXPECT_FALSE(decodeTavloLLMResponse(*r));
}

TEST(TransientReasonTest, ClassifiesTransportErrors) {
  struct Case {
    HttpFailure kind;
    const char* text;
    const char* reason;
  };
  // Kind and text both count. A failed connect that timed out is named differently from a Timeout,
  // and EOF is worth a retry under Other but not under Cancelled. An empty reason means the error
  // is final, as for a refused connection or a certificate problem.
  const Case cases[] = {
      {HttpFailure::Timeout, R"(Post "u": context deadline exceeded)", "net/http timeout"},
      {HttpFailure::Connect, R"(Post "u": Failed to connect: Connection timed out)", "context deadline exceeded"},
      {HttpFailure::Other, R"(Post "u": unexpected EOF)", "transient network error"},
      {HttpFailure::Other, R"(Post "u": Recv failure: Connection reset by peer)", "transient network error"},
      {HttpFailure::Other, R"(Post "u": Empty reply from server)", "transient network error"},
      {HttpFailure::Connect, R"(Post "u": Could not resolve host: gateway.invalid)", "transient network error"},
      {HttpFailure::Other, R"(Post "u": Send failure: Broken pipe)", "net.Error temporary"},
      {HttpFailure::Cancelled, R"(Post "u": context canceled)", ""},
      {HttpFailure::Cancelled, R"(Post "u": EOF)", ""},  // a stopped context is never retried
      {HttpFailure::Connect, R"(Post "u": Failed to connect to 127.0.0.1 port 1: Connection refused)", ""},
      {HttpFailure::Other, R"(Post "u": SSL certificate problem)", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transientReason(Error{c.text, nullptr, static_cast<int>(c.kind)}), c.reason) << c.text;
}

TEST(ChatRequestTest, KeysAreAlphabeticalAndOptionalFieldsOmitted) {
  // Filled by position: model, messages, temperature, top_p, max_tokens. The output is sorted by
  // key, so the order of the fields here does not show in the text.
  ChatRequest full{"pro", {{"system", "S"}, {"user", "U"}}, 0.3, 0.75, 1800};
  EXPECT_EQ(*serializeChatRequest(full),
            R"({"max_tokens":1800,"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],)"
            R"("model":"pro","temperature":0.3,"top_p":0.75})");
  ChatRequest bare{"lite", {{"user", "U"}}, 0.2, std::nullopt, std::nullopt};
  EXPECT_EQ(*serializeChatRequest(bare), R"({"messages":[{"content":"U","role":"user"}],"model":"lite","temperature":0.2})");
  // The literal is split because \xffb would be read as one hex escape. The byte 0xFF cannot occur
  // in UTF-8; it is replaced by U+FFFD, the bytes EF BF BD, and the request still goes through.
  ChatRequest bad{"m", {{"user", std::string("a\xff" "b")}}, 0.4, std::nullopt, std::nullopt};
  auto s = serializeChatRequest(bad);
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("a\xEF\xBF\xBD" "b"), std::string::npos);
}

TEST(TavloLLMResponseTest, ReadsOnlyTheFirstChoiceContent) {
  struct Case {
    const char* body;
    bool ok;
    const char* first;
  };
  // Missing or null parts decode to an empty text, while a part of the wrong type fails, as does a
  // body that is not JSON. In LearningTest, an empty choices list is what gets logged as an empty
  // response.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}],"usage":{}})", true, "a"},
      {R"({"choices":[]})", true, ""},
      {R"({"id":"x"})", true, ""},
      {R"({"choices":[{"message":{"content":null}}]})", true, ""},
      {R"({"choices":[{"finish_reason":"length"}]})", true, ""},
      {R"({"choices":"none"})", false, ""},
      {R"({"choices":[{"message":{"content":5}}]})", false, ""},
      {"<html>bad gateway</html>", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = decodeTavloLLMResponse(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(r->firstContent(), c.first) << c.body;
    }
  }
}

// Each call is counted once under how it ended, and every back-off as a retry.
TEST_F(RetryTest, CallsAreCountedByOutcomeAndRetries) {
  struct OutcomeCase {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::string url;  // empty: the fake gateway
    bool stopped;     // the application stopped before the call
    const char* outcome;
    double retries;
  };
  // Nothing listens on this port, so the connection is refused. That is a final error, and the
  // case expects no retries.
  const std::string closedPort = "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/x";
  const OutcomeCase kCases[] = {
      {"answer", {{200, testing::completionBody("halo")}}, "", false, "ok", 0},
      {"answer after two busy", {{503, "busy"}, {503, "busy"}, {200, testing::completionBody("halo")}}, "", false, "ok", 2},
      {"refused body", {{400, "bad"}}, "", false, "http_error", 0},
      {"busy every time", {{503, "a"}, {503, "b"}, {503, "c"}, {503, "d"}}, "", false, "retries_exhausted", 3},
      {"nothing listens", {}, closedPort, false, "transport_error", 0},
      {"stopped", {{503, "busy"}}, "", true, "cancelled", 0},
      {"not a URL", {}, "no-scheme", false, "bad_request", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_.script(c.replies);
    // A stop source cannot be reset once stopped, so each case has its own; the shared one would
    // cancel the cases after "stopped" too.
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    // A new gateway starts its counters at zero, so the figures below belong to this case alone.
    auto gw = gateway(testSettings(fake_.baseUrl()));
    (void)gw.doAICallWithRetry(stop.get_token(), c.url.empty() ? fake_.url() : c.url, "{}", "flash-model");

    // The counters are read back through the exposition text, so its format is tested along with
    // the numbers.
    MetricsText out;
    gw.writeMetrics(out);
    const auto parsed = testing::parseExposition(out.text());
    ASSERT_EQ(parsed.error, "") << out.text();
    // All six outcomes are looked up, not just the expected one, so a call counted under two of
    // them would fail. Those that did not occur must read 0.
    for (const char* outcome : {"ok", "http_error", "transport_error", "retries_exhausted", "cancelled", "bad_request"})
      EXPECT_EQ(testing::sampleValue(parsed.families, "velmora_gateway_calls", "velmora_gateway_calls_total",
                                     {{"outcome", outcome}}),
                std::string(outcome) == c.outcome ? 1 : 0)
          << outcome;
    // Counts back-offs, not attempts: four busy answers give 3, because no wait follows the last
    // one.
    EXPECT_EQ(testing::sampleValue(parsed.families, "velmora_gateway_retries", "velmora_gateway_retries_total"),
              c.retries);
  }
}

}  // namespace
}  // namespace velmora
