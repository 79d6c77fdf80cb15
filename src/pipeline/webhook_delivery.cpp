#include "pipeline/webhook_delivery.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "core/bytes.hpp"

namespace velmora {

WebhookOutcome classifyWebhookAttempt(const Result<HttpResponse>& attempt) {
  if (!attempt) return WebhookOutcome::Retry;
  const long status = attempt->status;
  if (status >= 200 && status < 300) return WebhookOutcome::Delivered;
  // 408 (request time-out) and 429 (too many requests) say "not now", not "never".
  if (status >= 400 && status < 500 && status != 408 && status != 429) return WebhookOutcome::Refused;
  return WebhookOutcome::Retry;
}

std::string describeWebhookAttempt(const Result<HttpResponse>& attempt) {
  if (!attempt) return attempt.error().message;
  return fmt::format("Status: {}", attempt->status);
}

Duration webhookRetryPause(int failedAttempts, Duration first, Duration cap) {
  if (first <= Duration::zero()) return Duration::zero();
  Duration pause = first;
  // Doubling stops at the cap, so the shift never overflows however many attempts were made.
  for (int i = 1; i < failedAttempts && pause < cap; ++i) pause *= 2;
  return std::min(pause, cap);
}

namespace {

std::string hexDigits(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

}  // namespace

std::string newWebhookDeliveryId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The id only has to be unique among this panel's webhooks; the system generator is enough
    // when OpenSSL's cannot be seeded.
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return hexDigits(bytes, sizeof bytes);
}

std::string webhookDeliveryId(std::string_view nomorWA, std::string_view causeId, std::string_view kind) {
  if (causeId.empty()) return newWebhookDeliveryId();
  // Each part with its length in front, so no two different triples hash the same text
  // ("62811" + "1x" and "628111" + "x" stay apart).
  const std::string digest = sha256(fmt::format("{}:{}{}:{}{}:{}", nomorWA.size(), nomorWA, causeId.size(), causeId,
                                                kind.size(), kind));
  return hexDigits(reinterpret_cast<const unsigned char*>(digest.data()), 16);
}

}  // namespace velmora
