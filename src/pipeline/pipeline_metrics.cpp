/*
 * Counts pipeline events and writes the totals out as labelled metrics. A received message is
 * classified by which content field is set, then added to the guest or the staff counters. A
 * delivered answer adds one to its step and its waiting time to the histogram. For answers from
 * the model path, modelAnswerStep first derives that step from the answer's source and the model
 * asked.
 */
#include "pipeline/pipeline_metrics.hpp"

#include <chrono>
#include <utility>

namespace velmora {

MessageKind messageKindOf(const wa::MessageContent& m) {
  // The first field set decides, so a message holding both an image and conversation text counts
  // as an image.
  if (m.ImageMessage) return MessageKind::Image;
  if (m.DocumentMessage) return MessageKind::Document;
  if (m.Conversation || m.ExtendedTextMessage) return MessageKind::Text;
  return MessageKind::Other;
}

void PipelineMetrics::countReceived(const wa::MessageContent& m, bool fromStaff) {
  (fromStaff ? fromStaff_ : fromGuests_).add(messageKindOf(m));
}

void PipelineMetrics::countAnswer(AnswerStep step, Duration latency) {
  answers_.add(step);
  // Converted to fractional seconds, the unit of kLatencyBounds: 1500 ms is observed as 1.5, not
  // cut to 1.
  latency_.observe(std::chrono::duration<double>(latency).count());
}

AnswerStep modelAnswerStep(SumberJawaban sumber, const std::string& model, const GatewaySettings& models) {
  // The source is tested before the model name, because a fallback text arrives with the name of
  // the model that was asked and would otherwise count under that model's tier.
  if (sumber == SumberJawaban::KnowledgeFallback) return AnswerStep::KnowledgeFallback;
  if (sumber == SumberJawaban::Penerusan) return AnswerStep::Forwarding;
  // If both settings hold the same name, this earlier test wins and the answer counts as
  // ModelFlash.
  if (model == models.modelKompleks) return AnswerStep::ModelFlash;
  if (model == models.modelPro) return AnswerStep::ModelPro;
  return AnswerStep::ModelLite;
}

void PipelineMetrics::writeMetrics(MetricsText& out) const {
  // The export loops over these tables, not over the enums, so a new enumerator needs a row here
  // or its count is never written.
  static constexpr std::pair<MessageKind, const char*> kKinds[] = {
      {MessageKind::Text, "text"},
      {MessageKind::Image, "image"},
      {MessageKind::Document, "document"},
      {MessageKind::Other, "other"},
  };
  static constexpr std::pair<AnswerStep, const char*> kSteps[] = {
      {AnswerStep::Form, "form"},
      {AnswerStep::Intent, "intent"},
      {AnswerStep::Handoff, "handoff"},
      {AnswerStep::Menu, "menu"},
      {AnswerStep::Trigger, "trigger"},
      {AnswerStep::Template, "template"},
      {AnswerStep::ModelLite, "model_lite"},
      {AnswerStep::ModelFlash, "model_flash"},
      {AnswerStep::ModelPro, "model_pro"},
      {AnswerStep::KnowledgeFallback, "knowledge_fallback"},
      {AnswerStep::Forwarding, "forwarding"},
  };
  out.family("velmora_messages_received_total", "counter",
             "One-to-one WhatsApp messages received, by content kind and by who wrote them (guest, or staff on "
             "the hotel's own account).");
  for (const auto& [kind, label] : kKinds) {
    out.sample("velmora_messages_received_total", {{"kind", label}, {"from", "guest"}}, fromGuests_.value(kind));
    out.sample("velmora_messages_received_total", {{"kind", label}, {"from", "staff"}}, fromStaff_.value(kind));
  }
  out.family("velmora_answers_total", "counter", "Answers sent to guests, by the cascade step or model tier that produced them.");
  for (const auto& [step, label] : kSteps) out.sample("velmora_answers_total", {{"step", label}}, answers_.value(step));
  out.histogram("velmora_answer_latency_seconds",
                "Seconds from the moment a guest's turn was taken up to its answer being sent.", latency_.snapshot());
}

}  // namespace velmora
