// Guests' voice notes turned into text by the gateway's audio transcription endpoint (the
// OpenAI-compatible "Create transcription": POST {LITE_LLM_BASE_URL}/audio/transcriptions, a
// multipart form with the file, the model, a language hint and the answer format), with the
// gateway key and the retry policy of the chat calls (LlmGateway::postWithRetry) and a time-out
// of its own (AI_TRANSCRIBE_TIMEOUT).
//
// Thread-safe: keeps no state between calls.
#pragma once

#include <stop_token>
#include <string>

#include "ai/retry.hpp"
#include "core/result.hpp"

namespace velmora {

// The language hint sent with every voice note: the guests write (and speak) Indonesian.
inline constexpr const char* kTranscriptionLanguage = "id";

// The answer of response_format "json": {"text": "..."}. Other keys (usage, logprobs) are
// ignored; a body that is not a JSON object with a string "text" is an error.
Result<std::string> decodeTranscription(const std::string& body);

// How one transcription call ended.
struct TranscriptionResult {
  Result<std::string> text = std::string();  // the transcript (trimmed; may be empty), or the gateway's error
  GatewayOutcome outcome = GatewayOutcome::Ok;
};

class Transcriber {
 public:
  explicit Transcriber(LlmGateway& gateway) : gateway_(gateway) {}

  // LITE_LLM_BASE_URL + "/audio/transcriptions".
  std::string url() const { return gateway_.settings().baseUrl + "/audio/transcriptions"; }

  // Sends `audio` as the form's file under `fileName` (its extension names the format to the
  // gateway: ".ogg" for WhatsApp's voice notes) with content type `mime`.
  TranscriptionResult transcribe(std::stop_token ctx, const std::string& audio, const std::string& fileName,
                                 const std::string& mime);

 private:
  LlmGateway& gateway_;
};

}  // namespace velmora
