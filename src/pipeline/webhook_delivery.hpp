// The delivery rules of a panel webhook: what an attempt's outcome means (delivered, refused
// for good, or worth another try), how long to wait before the next try, and the delivery id
// that every attempt of one webhook carries so the panel can drop repeats.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/result.hpp"

namespace velmora {

enum class WebhookOutcome {
  Delivered,  // a 2xx answer
  Refused,    // a 4xx other than 408 and 429: the panel rejects this body, sending it again cannot help
  Retry,      // 5xx, 408, 429, any other status, connection failures and time-outs
};

// Judges one attempt: the transfer's result (any status is a transfer) or its failure.
WebhookOutcome classifyWebhookAttempt(const Result<HttpResponse>& attempt);

// "Status: <code>" for an answer, the transfer error's text otherwise (for log lines).
std::string describeWebhookAttempt(const Result<HttpResponse>& attempt);

// The pause after the n-th failed attempt (n >= 1): first, then doubling each time, never
// above cap.
Duration webhookRetryPause(int failedAttempts, Duration first, Duration cap);

// A fresh delivery id: 128 random bits as 32 lower-case hex digits.
std::string newWebhookDeliveryId();

// The delivery id of a webhook caused by a guest message: the first 128 bits of the SHA-256 of
// the guest number, the message id and the kind, as 32 lower-case hex digits. The same message
// handled again (the intake journal answering it once more after a crash) gives the same id, so
// the panel can drop the repeat; another message or another kind gives another id. An empty
// causeId (a webhook no single message caused) gives a fresh random id.
std::string webhookDeliveryId(std::string_view nomorWA, std::string_view causeId, std::string_view kind);

}  // namespace velmora
