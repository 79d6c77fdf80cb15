// The rule steps of the answer cascade for one guest text: the reservation form's confirmation,
// the panel's intent rules, the handoff rules (with the built-in payment confirmation, option
// 10), the welcome menu, the bot triggers and the greeting templates, each guarded by the
// outcome of the ones before it. A step either answers, or leaves a hint for the model, or
// passes. The rule answers do their own bookkeeping on the spot (session turns, stored history,
// visit counts, pauses, hand-over webhooks); the texts no rule answers go to the model turn
// (reply_completion.hpp).
//
// Every text is run through these steps on its own, also inside a burst: a rule matches what
// the guest wrote, never a join of several texts.
//
// Thread-safe as its collaborators are; one guest's texts are run one at a time by the intake.
#pragma once

#include <string>

#include "core/logger.hpp"
#include "pipeline/guest_turn.hpp"
#include "pipeline/intent_rules.hpp"
#include "pipeline/pipeline_metrics.hpp"
#include "pipeline/response_text.hpp"
#include "pipeline/templates.hpp"
#include "pipeline/webhooks.hpp"
#include "state/crm_repository.hpp"
#include "state/memory.hpp"

namespace velmora {

// The reservation confirmation and the payment thanks texts of the built-in steps.
extern const char* const kTeksKonfirmasiReservasi;
extern const char* const kTeksTerimaKasihPembayaran;
inline constexpr const char* kDefaultIntentPauseMessage =
    "Pesan Anda telah kami teruskan ke staf kami. Mohon ditunggu ya kak, staf kami akan segera menghubungi Anda.";
inline constexpr const char* kDefaultHandoffPauseMessage =
    "Mohon ditunggu ya kak, Admin/CS kami akan segera merespon pesan Anda.";

// The outcome of the rule steps for one text.
struct CascadeResult {
  std::string reply;                     // empty: no rule answered
  AnswerStep step = AnswerStep::Intent;  // the source of reply, when there is one
  std::string hint;                      // instructions for the model (an ai_hint intent, a hint template)
  bool complaint = false;                // the text is a complaint (every rule step is skipped)
  bool recorded = false;                 // the rule stored the exchange in the history (triggers and templates do not)
};

struct AnswerCascadeDeps {
  Logger& log;
  CrmRepository& crm;
  SesiChatStore& sessions;
  PanelRules& rules;
  BotTriggerLookup& botTriggers;
  GreetingTemplates& templates;
  PanelWebhooks& webhooks;
};

class AnswerCascade {
 public:
  // companyId: COMPANY_ID (the reservation form is confirmed only for the hotel's own company
  // or without one); placeholders: the booking link and contacts of rule texts.
  AnswerCascade(AnswerCascadeDeps deps, int64_t companyId, ReplyPlaceholders placeholders);

  // Runs the rule steps for the text of `turn`; a rule that answers has recorded its exchange
  // (and may have renamed the guest in turn.profil). Hand-over webhooks carry the message's id.
  CascadeResult runRules(GuestTurn& turn);

 private:
  // Appends (or, for a menu, resets the session to) the guest text and the reply, and stores both.
  // Marks r as recorded.
  void appendAndRecord(GuestTurn& turn, CascadeResult& r, bool resetSession);

  AnswerCascadeDeps d_;
  const int64_t companyId_;
  const ReplyPlaceholders placeholders_;
};

}  // namespace velmora
