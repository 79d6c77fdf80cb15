// The last stretch of a guest's turn: a rule's answer delivered after its short pause, or the
// model asked about the texts no rule answered (one model turn for a burst), with hand-over to
// staff when the model asks for it, complaint escalation (apology, panel webhook, pause, staff),
// and the profile updates that follow an answer (favourite room, first visit, automatic VIP).
//
// Each call says whether its texts are settled: answered, or deliberately left unanswered (a
// hand-over, a reply that cleaning emptied). A reply that did not reach WhatsApp, or a model
// call cut off by shutdown, leaves the texts unsettled, so the intake journal keeps them for the
// next start instead of marking them done.
//
// Thread-safe as its collaborators are; one guest's turns run one at a time.
#pragma once

#include <string>
#include <vector>

#include "ai/ai.hpp"
#include "ai/retry.hpp"
#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "pipeline/guest_turn.hpp"
#include "pipeline/pipeline_metrics.hpp"
#include "pipeline/room_types.hpp"
#include "pipeline/webhooks.hpp"
#include "state/crm_repository.hpp"
#include "state/memory.hpp"
#include "state/ownership.hpp"
#include "whatsapp/client.hpp"
#include "whatsapp/reply.hpp"

namespace velmora {

// The instruction the model gets with a complaint.
extern const char* const kInstruksiKomplain;

struct ReplyCompletionDeps {
  Logger& log;
  Clock& clock;
  Lifecycle& lifecycle;
  Database* db;  // the complaint pause setting; null: its default
  wa::Client& client;
  wa::ReplySender& replies;
  OwnershipTable& ownership;
  SesiChatStore& sessions;
  CrmRepository& crm;
  PanelWebhooks& webhooks;
  AiAnswerer& ai;
  PipelineMetrics& metrics;
};

struct ReplyCompletionOptions {
  GatewaySettings models;  // the three model names (tier choice)
  std::vector<RoomType> roomTypes = defaultRoomTypes();
};

// The texts of one guest that no rule answered, put to the model together. Their history rows
// are stored already (each when the cascade reached it); the model turn stores its answer.
struct ModelTurn {
  const GuestTurn& last;           // the last of them: chat, quoted message, session and profile
  std::string text;                // the texts in order, joined by a line feed
  std::vector<std::string> parts;  // each text (one session turn each)
  std::string hint;                // the hints of the rule steps, in order
  bool complaint = false;          // one of the texts is a complaint
};

class ReplyCompletion {
 public:
  ReplyCompletion(ReplyCompletionDeps deps, ReplyCompletionOptions options);

  // A rule's answer: 0.8 s, then the reply is sent and the profile updated. True when settled.
  bool deliverRuleAnswer(const GuestTurn& turn, const std::string& reply, AnswerStep step);
  // The model's turn for texts no rule answered. True when settled.
  bool answerWithModel(const ModelTurn& m);

 private:
  // Sends the cleaned reply (a reply that was only a link is not sent) and updates the
  // favourite room from `asked`; then the visit count. True when settled.
  bool deliver(const GuestTurn& turn, const std::string& asked, const std::string& reply, AnswerStep step);
  // The model's answer with the media markers it repeated from the guest made plain text.
  std::string withoutEchoedMarkers(const ModelTurn& m, const std::string& answer) const;
  // The complaint branch; true when settled.
  bool escalateComplaint(const ModelTurn& m, const JawabanAI& jawaban, const std::string& model);
  // First visit and automatic VIP, from the profile loaded at intake.
  void countVisit(const GuestTurn& turn);
  int64_t complaintPauseMinutes();
  std::string tierLabel(const std::string& model) const;

  ReplyCompletionDeps d_;
  const ReplyCompletionOptions options_;
};

}  // namespace velmora
