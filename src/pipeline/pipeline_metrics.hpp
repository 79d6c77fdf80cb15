// What the message pipeline counts: messages received by kind and by who wrote them, answers by
// the cascade step (or model tier) that produced them, and how long guests waited for them.
// Thread-safe; each count is a relaxed atomic add.
#pragma once

#include <cstddef>

#include "ai/ai.hpp"
#include "core/clock.hpp"
#include "core/metrics.hpp"
#include "whatsapp/message.hpp"

namespace velmora {

enum class MessageKind { Text, Image, Document, Other };
inline constexpr size_t kMessageKinds = 4;

// The kind of an inbound message by its content: an image or a document (with or without a
// caption), text, or anything else (stickers, audio, reactions, ...).
MessageKind messageKindOf(const wa::MessageContent& m);

// The source of a delivered answer.
enum class AnswerStep {
  Form,               // reservation form confirmation
  Intent,             // static intent rule
  Handoff,            // handoff rule or the built-in payment confirmation
  Menu,               // the main menu: the welcome for a new or returning guest, or asked for by keyword
  Trigger,            // bot trigger
  Template,           // greeting template
  ModelLite,          // the model, by tier
  ModelFlash,
  ModelPro,
  KnowledgeFallback,  // the gateway failed; the knowledge-base text was sent
  Forwarding,         // the gateway failed or answered nothing usable; the forwarding text was sent
};
inline constexpr size_t kAnswerSteps = 11;

class PipelineMetrics {
 public:
  // Upper bounds of the answer latency buckets, in seconds. A cascade answer waits a fixed 0.8 s
  // before it is sent and a model answer 2.5 s plus the model's time (up to 45 s an attempt).
  static constexpr double kLatencyBounds[] = {0.5, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144};

  void countReceived(const wa::MessageContent& m, bool fromStaff);
  // One delivered answer; `latency`: from the moment the guest's turn was taken up to the send.
  void countAnswer(AnswerStep step, Duration latency);

  // velmora_messages_received_total{kind,from}, velmora_answers_total{step} and the
  // velmora_answer_latency_seconds histogram.
  void writeMetrics(MetricsText& out) const;

 private:
  CounterSet<MessageKind, kMessageKinds> fromGuests_;
  CounterSet<MessageKind, kMessageKinds> fromStaff_;
  CounterSet<AnswerStep, kAnswerSteps> answers_;
  Histogram latency_{{std::begin(kLatencyBounds), std::end(kLatencyBounds)}};
};

// The step of a model-path answer: its source, and for the model's own answers the tier of
// `model` among the configured names (Lite when it is none of the other two).
AnswerStep modelAnswerStep(SumberJawaban sumber, const std::string& model, const GatewaySettings& models);

}  // namespace velmora
