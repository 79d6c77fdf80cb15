/*
 * Sends POST requests to the model gateway, repeating attempts that failed for a passing reason,
 * and converts chat requests and replies to and from JSON. doAICallWithRetry() and postWithRetry()
 * both run callWithRetry(), which builds the request, sends it, classifies the result and waits
 * with a growing delay before trying again. How a call ended travels in a GatewayOutcome beside
 * the result. The JSON functions stand apart from that loop: it handles bodies as plain strings,
 * so a successful status does not mean the reply can be decoded.
 */
#include "ai/retry.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/time_format.hpp"

namespace velmora {

namespace {

using nlohmann::json;

std::string lowerAscii(std::string_view s) { return asciiLower(s); }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Reads the optional string at obj[key]: absent or null reads as empty, any other type is an error.
Result<std::string> optionalString(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  // A wrong type is reported instead of being read as empty, so a malformed reply stays distinct
  // from one without text.
  if (!it->is_string())
    return fail(fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
  return it->get<std::string>();
}

}  // namespace

Result<std::string> serializeChatRequest(const ChatRequest& request) {
  try {
    // nlohmann::json keeps object keys sorted, which gives the alphabetical key order.
    json messages = json::array();
    for (const auto& m : request.messages) messages.push_back(json{{"role", m.role}, {"content", m.content}});
    json body{{"model", request.model}, {"messages", std::move(messages)}, {"temperature", request.temperature}};
    // An unset option leaves its key out altogether instead of sending null.
    if (request.topP) body["top_p"] = *request.topP;
    if (request.maxTokens) body["max_tokens"] = *request.maxTokens;
    // Compact output with non-ASCII text kept as UTF-8. The replace handler turns invalid UTF-8
    // bytes into U+FFFD; the default handler would throw and the whole request would fail on one
    // bad byte.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<TavloLLMResponse> decodeTavloLLMResponse(const std::string& body) {
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before any other access.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("invalid character in JSON response or unexpected end of JSON input");
  if (!doc.is_object()) return fail(fmt::format("json: cannot unmarshal {} into TavloLLMResponse", doc.type_name()));
  TavloLLMResponse out;
  auto choices = doc.find("choices");
  // Missing or null choices are a valid, empty response, so a caller must check that Choices has
  // an element before reading the first.
  if (choices == doc.end() || choices->is_null()) return out;
  if (!choices->is_array())
    return fail(fmt::format("json: cannot unmarshal {} into field choices of type array", choices->type_name()));
  for (const auto& c : *choices) {
    TavloLLMResponse::Choice choice;
    // A null choice, or one without a message, still adds an entry with empty content, which keeps
    // positions equal to those in the JSON array: [null, {"message":{"content":"hi"}}] decodes to
    // "" and "hi".
    if (!c.is_null()) {
      if (!c.is_object()) return fail(fmt::format("json: cannot unmarshal {} into a choice", c.type_name()));
      auto msg = c.find("message");
      if (msg != c.end() && !msg->is_null()) {
        if (!msg->is_object())
          return fail(fmt::format("json: cannot unmarshal {} into field message", msg->type_name()));
        auto content = optionalString(*msg, "content");
        if (!content) return tl::unexpected(content.error());
        choice.content = std::move(*content);
      }
    }
    out.Choices.push_back(std::move(choice));
  }
  return out;
}

GatewaySettings GatewaySettings::fromConfig(const Config& config) {
  GatewaySettings s;
  s.baseUrl = config.LiteLLMBaseURL;
  s.apiKey = config.GeminiAPIKey;
  s.modelRingan = config.LiteLLMModelRingan;
  s.modelKompleks = config.LiteLLMModelKompleks;
  s.modelPro = config.LiteLLMModelPro;
  s.retryMaxAttempts = config.AIRetryMaxAttempts;
  s.retryInitialDelay = config.AIRetryInitialDelay;
  s.retryMaxDelay = config.AIRetryMaxDelay;
  // An empty model name or a timeout that is not positive leaves the default from GatewaySettings
  // in place.
  if (!config.AITranscribeModel.empty()) s.modelTranskripsi = config.AITranscribeModel;
  if (config.AITranscribeTimeout > Duration::zero())
    s.transcribeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.AITranscribeTimeout);
  return s;
}

// Other statuses, 500 included, are not repeated: callWithRetry() returns them at once as an HTTP
// error.
bool isRetryableStatus(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// Sorts a transport error into a reason for the log, where an empty result tells callWithRetry()
// to give up. The failure kind decides first; the message text is searched only for the remaining
// kinds.
std::string transientReason(const Error& transportError) {
  const auto kind = static_cast<HttpFailure>(transportError.code);
  // A stopped application context is never retried, whatever its text says.
  if (kind == HttpFailure::Cancelled) return {};
  if (kind == HttpFailure::Timeout) return "net/http timeout";
  // The search terms below must be lower case, since they are compared with the lowered message.
  // The first matching group names the reason: "Recv failure: Connection reset by peer" matches
  // "connection reset" before "recv failure" and is logged as "transient network error".
  const std::string lower = lowerAscii(transportError.message);
  if (contains(lower, "timed out") || contains(lower, "deadline exceeded") || contains(lower, "timeout"))
    return "context deadline exceeded";
  // libcurl words an end of stream as "Empty reply from server" or "transfer closed"; a failed
  // name lookup as "Could not resolve host": they are the same transient conditions.
  if (contains(lower, "connection reset") || contains(lower, "eof") || contains(lower, "no such host") ||
      contains(lower, "empty reply from server") || contains(lower, "could not resolve host") ||
      contains(lower, "couldn't resolve host") || contains(lower, "transfer closed"))
    return "transient network error";
  // Failures while sending or receiving on an established connection (aborted connections,
  // broken pipes) are temporary conditions of the network.
  if (contains(lower, "recv failure") || contains(lower, "send failure") || contains(lower, "connection aborted") ||
      contains(lower, "broken pipe"))
    return "net.Error temporary";
  return {};
}

LlmGateway::LlmGateway(HttpClient& httpClientGemini, Clock& clock, Logger& log, GatewaySettings settings)
    : http_(httpClientGemini), clock_(clock), log_(log), settings_(std::move(settings)) {}

Result<HttpRequest> LlmGateway::buildRequest(const std::string& urlAPI, const std::string& requestBody,
                                             const std::string& contentType) const {
  // Refuse what cannot be a request target before anything is sent.
  auto scheme = urlAPI.find("://");
  // Rejects "host/v1", which has no separator, and "://host", where the scheme before it is empty.
  // The scheme's name is not checked here.
  if (urlAPI.empty() || scheme == std::string::npos || scheme == 0)
    return wrap("gagal buat request: ", Error{fmt::format("parse {}: missing protocol scheme", quoteGo(urlAPI)), nullptr, 0});
  for (unsigned char c : urlAPI)
    if (c < 0x20 || c == 0x7f || c == ' ')
      return wrap("gagal buat request: ",
                  Error{fmt::format("parse {}: net/url: invalid control character in URL", quoteGo(urlAPI)), nullptr, 0});
  HttpRequest req;
  req.method = "POST";
  req.url = urlAPI;
  req.body = requestBody;
  // The content type comes from the caller because a multipart body needs its boundary named in
  // this header.
  req.headers = {{"Content-Type", contentType}, {"Authorization", "Bearer " + settings_.apiKey}};
  return req;
}

// Entry point for chat calls, and the one that records the outcome in calls_.
Result<std::string> LlmGateway::doAICallWithRetry(std::stop_token ctx, const std::string& urlAPI,
                                                  const std::string& requestBody, const std::string& modelName) {
  // callWithRetry() writes the outcome only on failure, so it has to start as Ok.
  GatewayOutcome outcome = GatewayOutcome::Ok;
  Result<std::string> result = callWithRetry(ctx, GatewayPost{urlAPI, requestBody}, modelName, outcome);
  calls_.add(outcome);
  return result;
}

// Same loop for any prepared post, but the outcome goes to the caller and is not added to calls_.
// Its repeated attempts still count in retries_, which both entry points share.
Result<std::string> LlmGateway::postWithRetry(std::stop_token ctx, const GatewayPost& post,
                                              const std::string& modelName, GatewayOutcome& outcome) {
  // Clears what an earlier call may have left in the caller's variable, since success does not
  // write to it.
  outcome = GatewayOutcome::Ok;
  return callWithRetry(ctx, post, modelName, outcome);
}

Result<std::string> LlmGateway::callWithRetry(std::stop_token ctx, const GatewayPost& post,
                                              const std::string& modelName, GatewayOutcome& outcome) {
  Duration delay = settings_.retryInitialDelay;
  std::optional<Error> lastErr;
  // Counts the first attempt too, so 1 means no retry; with zero or less the loop is skipped and
  // nothing is sent.
  const int64_t maxAttempts = settings_.retryMaxAttempts;

  for (int64_t attempt = 1; attempt <= maxAttempts; ++attempt) {
    auto req = buildRequest(post.url, post.body, post.contentType);
    if (!req) {
      // The URL is the same on each attempt, so a refusal here is final and happens before the
      // first send.
      outcome = GatewayOutcome::BadRequest;
      return tl::unexpected(req.error());
    }
    // The attempt ends at the earlier of the request limit (45 s) and the attempt deadline;
    // the body is read through the 5 MiB cap.
    req->timeout = std::min<std::chrono::milliseconds>(
        post.timeout > std::chrono::milliseconds::zero() ? post.timeout : settings_.requestTimeout, kAttemptDeadline);
    req->maxBodyBytes = kMaxGatewayBodyBytes;
    auto sent = http_.send(*req, ctx);

    std::string reason;
    if (!sent) {
      // For a transport failure, an empty reason ends the call with the original error unchanged.
      reason = transientReason(sent.error());
      if (reason.empty()) {
        // An empty reason covers both cancellation and lasting failures; the stop token tells them
        // apart for the outcome.
        outcome = ctx.stop_requested() ? GatewayOutcome::Cancelled : GatewayOutcome::TransportError;
        return tl::unexpected(sent.error());
      }
    } else if (isRetryableStatus(sent->status)) {
      reason = fmt::format("HTTP {}", sent->status);
    } else {
      // Every status below 300 counts as success. Redirects and the remaining error statuses fall
      // through and fail without a retry, with the response body in the message.
      if (sent->status < 300) {
        if (attempt > 1) log_.line("[AI RETRY SUCCESS]\nattempt={}\nmodel={}\n", attempt, modelName);
        return std::move(sent->body);
      }
      outcome = GatewayOutcome::HttpError;
      return fail(fmt::format("HTTP {}: {}", sent->status, sent->body));
    }

    // A retryable status carries no transport error, so one is made from the reason, such as "HTTP
    // 503". A real transport error is kept whole, not replaced by its shorter classification.
    lastErr = sent ? Error{reason, nullptr, 0} : sent.error();
    // Leaves before the log line and the wait, so the last failure is reported without a pointless
    // delay.
    if (attempt == maxAttempts) break;

    log_.line("[AI RETRY]\nattempt={}\nmodel={}\nreason={}\n", attempt, modelName, reason);
    // The token is checked again after the wait, so a stop that arrives just as the sleep
    // completes does not lead to another attempt.
    if (!clock_.sleepFor(delay, ctx) || ctx.stop_requested()) {
      outcome = GatewayOutcome::Cancelled;
      return fail(kContextCanceled);
    }
    // Counted after the wait, so a retry cancelled during its delay is not included.
    retries_.add();
    // Doubles up to the cap: starting at 1 s with a cap of 5 s, the waits are 1, 2, 4, 5 and 5 s.
    // The cap applies from the second wait on; the first uses the initial delay as configured.
    delay = std::min(delay * 2, settings_.retryMaxDelay);
  }

  outcome = GatewayOutcome::RetriesExhausted;
  const std::string prefix = fmt::format("max retry reached ({} attempts), last error: ", maxAttempts);
  // Reached when no attempt was allowed, because each failed attempt that gets past the loop has
  // set lastErr.
  if (!lastErr) return fail(prefix + "<nil>");
  return wrap(prefix, *lastErr);
}

void LlmGateway::writeMetrics(MetricsText& out) const {
  // Fixes the label text of each outcome. The samples are written from this table, so a new
  // GatewayOutcome value needs a row here to appear in the metrics.
  static constexpr std::pair<GatewayOutcome, const char*> kOutcomes[] = {
      {GatewayOutcome::Ok, "ok"},
      {GatewayOutcome::HttpError, "http_error"},
      {GatewayOutcome::TransportError, "transport_error"},
      {GatewayOutcome::RetriesExhausted, "retries_exhausted"},
      {GatewayOutcome::Cancelled, "cancelled"},
      {GatewayOutcome::BadRequest, "bad_request"},
  };
  out.family("velmora_gateway_calls_total", "counter",
             "Chat-completions calls to the model gateway (each with its retries), by how they ended.");
  for (const auto& [outcome, label] : kOutcomes)
    out.sample("velmora_gateway_calls_total", {{"outcome", label}}, calls_.value(outcome));
  out.family("velmora_gateway_retries_total", "counter",
             "Gateway attempts made after a first attempt failed in a way worth retrying.");
  out.sample("velmora_gateway_retries_total", retries_.value());
}

}  // namespace velmora
