// The AI answer flow: when no rule, menu or template answered a guest, pick a model tier from
// the message and ask the model, grounded in the knowledge search and the system prompt. The
// flow interprets the answer (hand-over marker, quality check, unsure answers routed to a
// department), falls back to the knowledge block or a forwarding text when the gateway fails,
// and records the exchange in the chat session and the stored history. It never sends anything
// to WhatsApp: it returns a text and a hand-over flag for the caller to act on.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ai/knowledge.hpp"
#include "ai/prompt.hpp"
#include "ai/retry.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "state/crm_repository.hpp"
#include "state/memory.hpp"

namespace velmora {

// The marker the model answers with when a human must take over.
inline constexpr const char* kMarkerButuhCS = "[BUTUH_CS]";
// Extra instructions of the offline-queue dispatcher at opening time.
inline constexpr const char* kInstruksiJamBuka = "Ini adalah balasan otomatis jam operasional buka.";

// The model tier for a message: Pro for comparisons, planning and long messages (over 200
// characters), Flash (the middle tier) for price, booking, venue and facility questions or
// messages over 80 characters, Lite otherwise. Lengths count characters, not bytes.
std::string tentukanModel(std::string_view pesan, const GatewaySettings& models);

// Department key for an unsure answer: "resto", "sales", "fo" or "reservasi" by the first
// keyword list (in that order) that matches the lower-cased message; "umum" otherwise.
std::string departemenUntukPesan(std::string_view pesan);

// Where the text of an answer came from.
enum class SumberJawaban {
  Model,              // the model's answer, or the department contact text for an unsure one
  KnowledgeFallback,  // the gateway failed: the knowledge-base text found for the question
  Penerusan,          // the gateway failed or answered nothing usable: the forwarding text
};

struct JawabanAI {
  std::string teks;      // the text to deliver; empty when butuhCS
  bool butuhCS = false;  // the conversation needs a human (the caller hands it over)
  // The text returned is the model's answer and it carried the complaint tag (the tag is not in
  // teks). An unsure answer replaced by the department text is not a complaint answer.
  bool komplain = false;
  SumberJawaban sumber = SumberJawaban::Model;
  // The flow itself appended the exchange (guest message, teks) to the session and stored teks
  // in the history as the model's row: true for the model's answer and the department text of an
  // unsure one; false for the fallback texts and hand-overs, where a caller that sends something
  // records it itself.
  bool recorded = false;
};

// The model's complaint tag. It is recognised in any ASCII letter case ("[Komplain]",
// "[kOmPlAiN]") and every occurrence is taken off the answer before it is stored or sent.
inline constexpr const char* kTagKomplain = "[KOMPLAIN]";
// The apology sent when a tagged answer holds nothing but the tag.
extern const char* const kPermohonanMaafKomplain;

// The guest's side of one question to the model, when it is more than pesanUser typed alone.
struct GuestSide {
  // The texts the question joins (a burst's texts no rule answered), in order: the session keeps
  // each as a user turn of its own before the answer, as the stored history has them. Empty:
  // pesanUser is the one user turn.
  std::span<const std::string> texts{};
  // The caller stored the guest's history rows itself (the pipeline stores each text when the
  // cascade reaches it, in the order the guest wrote). False: the flow stores pesanUser as a
  // plain text row.
  bool rowsRecorded = false;
};

// tanyaGeminiAI and its collaborators. Thread-safe: several guests' flows run in parallel.
class AiAnswerer {
 public:
  // crm: profiles and stored history; sessions: the chat-session store (its exchange append);
  // lifecycle: its application token cancels the gateway call at shutdown.
  AiAnswerer(LlmGateway& gateway, KnowledgeSearch& knowledge, const PromptBuilder& prompt, CrmRepository& crm,
             SesiChatStore& sessions, const Lifecycle& lifecycle, Logger& log);

  // Asks the model for an answer to pesanUser, sent as the request's last user message. The
  // session's lock is held only while the guest message is recorded and the history copied, and
  // again for the exchange append; never during the knowledge search or the gateway call. No
  // error reaches the caller: failures end in a fallback text or the hand-over flag.
  JawabanAI tanyaGeminiAI(SesiChat& sesi, const std::string& pesanUser, const std::string& nomorWA,
                          const std::string& modelName, const std::string& extraContext,
                          const GuestSide& guest = {});

 private:
  LlmGateway& gateway_;
  KnowledgeSearch& knowledge_;
  const PromptBuilder& prompt_;
  CrmRepository& crm_;
  SesiChatStore& sessions_;
  const Lifecycle& lifecycle_;
  Logger& log_;
};

}  // namespace velmora
