// The language-model gateway: an OpenAI-compatible chat-completions endpoint reached over one
// shared HTTP client. This unit owns the wire format (request object, response record) and
// doAICallWithRetry, which sends one serialised request with time-outs, classifies transient
// failures and backs off exponentially between attempts. Waits go through the injected clock
// and end at once when the application stop token fires (shutdown).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/http_client.hpp"
#include "core/logger.hpp"
#include "core/metrics.hpp"
#include "core/result.hpp"

namespace velmora {

// One message of the conversation sent to the model.
struct ChatMessage {
  std::string role;     // "system", "user" or "assistant"
  std::string content;
};

// The chat-completions request object. Optional fields are left out of the JSON when unset.
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  double temperature = 0;
  std::optional<double> topP;          // "top_p"
  std::optional<int64_t> maxTokens;    // "max_tokens"
};

// Serialises the request with the keys of every object in alphabetical order. Bytes that are
// not valid UTF-8 are replaced by U+FFFD so a guest's malformed text still produces a request.
Result<std::string> serializeChatRequest(const ChatRequest& request);

// The part of the gateway's answer that is read (TavloLLMResponse): choices[].message.content.
struct TavloLLMResponse {
  struct Choice {
    std::string content;  // "message"."content"
  };
  std::vector<Choice> Choices;

  // Content of the first choice; empty when there is no choice.
  std::string firstContent() const { return Choices.empty() ? std::string() : Choices.front().content; }
};

// Decodes a gateway body. Unknown keys are ignored; a body that is not JSON, or whose
// "choices" / "message" / "content" have the wrong type, is an error.
Result<TavloLLMResponse> decodeTavloLLMResponse(const std::string& body);

// Gateway settings, read once at start from Config.
struct GatewaySettings {
  std::string baseUrl;                 // LiteLLMBaseURL
  std::string apiKey;                  // GeminiAPIKey (bearer token)
  std::string modelRingan;             // LiteLLMModelRingan (Lite)
  std::string modelKompleks;           // LiteLLMModelKompleks (Flash)
  std::string modelPro;                // LiteLLMModelPro (Pro)
  int64_t retryMaxAttempts = 4;        // AIRetryMaxAttempts, first attempt included
  Duration retryInitialDelay = std::chrono::seconds(2);
  Duration retryMaxDelay = std::chrono::seconds(8);
  // Overall limit of one request (connection, request, headers and body together): the
  // 45 seconds of httpClientGemini.
  std::chrono::milliseconds requestTimeout{45000};
  // AI_TRANSCRIBE_MODEL: the model of the audio transcription endpoint (guests' voice notes).
  std::string modelTranskripsi = "gemini-2.5-flash-lite";
  // AI_TRANSCRIBE_TIMEOUT: overall limit of one transcription attempt (the upload included).
  std::chrono::milliseconds transcribeTimeout{30000};

  static GatewaySettings fromConfig(const Config& config);
};

// Response bodies are read up to this many bytes; the rest is cut without error.
inline constexpr size_t kMaxGatewayBodyBytes = 5 * 1024 * 1024;
// Deadline of one attempt; the 45-second request limit normally ends it first.
inline constexpr std::chrono::seconds kAttemptDeadline{60};

// How one doAICallWithRetry call ended, for the gateway's call counters.
enum class GatewayOutcome {
  Ok,                // an answer below 300
  HttpError,         // a status of 300 or above that is not worth another attempt
  TransportError,    // a transport failure that is not worth another attempt
  RetriesExhausted,  // every attempt failed in a way worth retrying
  Cancelled,         // the application stopped the call (shutdown)
  BadRequest,        // the URL cannot be a request target; nothing was sent
};
inline constexpr size_t kGatewayOutcomes = 6;

// One POST to the gateway: the body sent the same on every attempt, its content type, and the
// limit of one attempt (0: the chat calls' requestTimeout). The attempt deadline caps it.
struct GatewayPost {
  std::string url;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds timeout{0};
};

// The gateway client shared by every caller (answer flow, learning, analysis chat, scraper).
// Thread-safe: keeps no state between calls.
class LlmGateway {
 public:
  // httpClientGemini: the one process-wide client for gateway calls (45-second overall
  // time-out, connection reuse). clock: used only for the waits between attempts.
  LlmGateway(HttpClient& httpClientGemini, Clock& clock, Logger& log, GatewaySettings settings);

  const GatewaySettings& settings() const { return settings_; }
  // LiteLLMBaseURL + "/chat/completions".
  std::string chatCompletionsURL() const { return settings_.baseUrl + "/chat/completions"; }

  // Sends requestBody (the same bytes on every attempt) as a POST to urlAPI and returns the
  // raw response body of the first non-retryable answer with a status below 300.
  // Retryable: time-outs, connection resets, unexpected end of stream, failed host-name
  // resolution, and statuses 429, 502, 503, 504. Errors (their texts are logged by callers):
  //   "gagal buat request: <cause>"          malformed URL
  //   <transport error text>                 non-transient transport failure, or `ctx` stopped
  //                                          during an attempt
  //   "gagal baca body: <cause>"             body could not be read
  //   "HTTP <status>: <body>"                other status of 300 or above
  //   "max retry reached (<n> attempts), last error: <last>"
  //   "context canceled"                     `ctx` stopped during a back-off wait
  // modelName appears only in the log lines.
  Result<std::string> doAICallWithRetry(std::stop_token ctx, const std::string& urlAPI,
                                        const std::string& requestBody, const std::string& modelName);

  // Any other gateway endpoint (the audio transcription) under the same retry policy, answers
  // and errors as doAICallWithRetry; not counted in the chat calls' counters (`outcome` tells
  // the caller how it ended). Retries count in velmora_gateway_retries_total.
  Result<std::string> postWithRetry(std::stop_token ctx, const GatewayPost& post, const std::string& modelName,
                                    GatewayOutcome& outcome);

  // The POST of requestBody to urlAPI with the gateway headers, for callers that send it
  // themselves. Error "gagal buat request: <cause>" when urlAPI cannot be a request target.
  Result<HttpRequest> buildRequest(const std::string& urlAPI, const std::string& requestBody,
                                   const std::string& contentType = "application/json") const;
  // Sends one request through the shared client, no retry; the transport error unchanged.
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token ctx) { return http_.send(request, ctx); }

  // velmora_gateway_calls_total{outcome} (one per doAICallWithRetry) and
  // velmora_gateway_retries_total (attempts after the first).
  void writeMetrics(MetricsText& out) const;

 private:
  Result<std::string> callWithRetry(std::stop_token ctx, const GatewayPost& post, const std::string& modelName,
                                    GatewayOutcome& outcome);

  HttpClient& http_;
  Clock& clock_;
  Logger& log_;
  const GatewaySettings settings_;
  CounterSet<GatewayOutcome, kGatewayOutcomes> calls_;
  Counter retries_;
};

// Why a transport error is worth another attempt: "net/http timeout",
// "context deadline exceeded", "transient network error", "net.Error temporary"; empty when it
// is not retryable (including a cancelled transfer).
std::string transientReason(const Error& transportError);

// True for the statuses the gateway uses for overload and temporary unavailability.
bool isRetryableStatus(long status);

// The error of a cancelled application context.
inline constexpr const char* kContextCanceled = "context canceled";

}  // namespace velmora
