/*
 * Packs one audio clip into a multipart form, posts it through the gateway's retry loop and
 * reduces the JSON answer to trimmed text.
 */
#include "ai/transcription.hpp"

#include <nlohmann/json.hpp>

#include "ai/multipart.hpp"
#include "core/text.hpp"

namespace velmora {

Result<std::string> decodeTranscription(const std::string& body) {
  // With exceptions off, a parse failure yields a discarded value; testing for it ahead of
  // is_object gives broken JSON its own message.
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("transkripsi: jawaban gateway bukan JSON");
  if (!doc.is_object()) return fail("transkripsi: jawaban gateway bukan objek JSON");
  auto text = doc.find("text");
  if (text == doc.end() || !text->is_string()) return fail("transkripsi: jawaban gateway tanpa \"text\"");
  return text->get<std::string>();
}

TranscriptionResult Transcriber::transcribe(std::stop_token ctx, const std::string& audio, const std::string& fileName,
                                            const std::string& mime) {
  const GatewaySettings& s = gateway_.settings();
  MultipartForm form;
  form.addFile("file", fileName, mime.empty() ? "audio/ogg" : mime, audio);
  form.addField("model", s.modelTranskripsi);
  form.addField("language", kTranscriptionLanguage);
  form.addField("response_format", "json");
  GatewayPost post;
  post.url = url();
  post.body = form.body();
  post.contentType = form.contentType();
  post.timeout = s.transcribeTimeout;

  TranscriptionResult out;
  auto body = gateway_.postWithRetry(ctx, post, s.modelTranskripsi, out.outcome);
  if (!body) {
    out.text = tl::unexpected(body.error());
    return out;
  }
  auto text = decodeTranscription(*body);
  // The outcome was filled in by the gateway call and is not touched here, so a body that arrived
  // but cannot be decoded gives an error text beside that outcome.
  if (!text) {
    out.text = tl::unexpected(text.error());
    return out;
  }
  out.text = std::string(trimSpace(*text));
  return out;
}

}  // namespace velmora
