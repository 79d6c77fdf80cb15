#include "pipeline/webhook_delivery.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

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

std::string newWebhookDeliveryId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The id only has to be unique among this panel's webhooks; the system generator is enough
    // when OpenSSL's cannot be seeded.
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace velmora
