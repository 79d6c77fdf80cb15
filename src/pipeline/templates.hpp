// Greeting templates: short social messages (greetings, thanks, salutations) and other fixed
// phrases answered without the language model. The templates are the keywords of the intent
// rules in the panel's AI configuration; IntentIndex holds them as a keyword map and a list
// sorted by word count, rebuilt at every configuration fetch and published whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ai_config.hpp"
#include "core/clock.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "pipeline/response_text.hpp"

namespace velmora {

struct templateDenganPanjang {
  std::string teks;  // the keyword, trimmed and lower-case
  int nKata = 0;     // its number of whitespace-separated words
};

// One published keyword index. Immutable once published; readers keep the snapshot they took.
struct IntentIndexSnapshot {
  std::unordered_map<std::string, IntentRuleData> keywordToIntent;  // keyword -> its (last) rule
  std::vector<templateDenganPanjang> templateTersortir;              // most words first
};

// Holder of the keyword index. Thread-safe: a rebuild is prepared aside and swapped in with one
// pointer exchange, so a reader sees either the old index or the new one, never a mix.
class IntentIndex {
 public:
  explicit IntentIndex(Logger& log);

  // Rebuilds keywordToIntent and templateTersortir from config.IntentRules and publishes them
  // together. Keywords with the same word count keep their configuration order. Logs
  // "[CONFIG] Intent cache built. Total keywords: <n>" through the standard logger. Usable as
  // PanelConfigFetcher::setOnLoaded hook (see onLoadedHook).
  void BuildIntentCache(const DynamicAiConfig& config);

  std::function<void(const DynamicAiConfig&)> onLoadedHook();

  // The current index; empty before the first build. Never null.
  std::shared_ptr<const IntentIndexSnapshot> snapshot() const;

 private:
  Logger& log_;
  mutable Mutex mu_;
  std::shared_ptr<const IntentIndexSnapshot> current_ GUARDED_BY(mu_);
};

// A template or "ai_hint" reply that begins with kHintPrefix is not sent to the guest: the rest is
// a hint the light model answers from.
inline constexpr std::string_view kHintPrefix = "__HINT__:";

// The hint a reply text carries after kHintPrefix, or nothing when the text is a plain reply.
inline std::optional<std::string> hintOf(std::string_view reply) {
  if (!reply.starts_with(kHintPrefix)) return std::nullopt;
  return std::string(reply.substr(kHintPrefix.size()));
}

// The hour of day (0-23) in WIB, the fixed zone UTC+7, whatever the host's zone.
int wibHour(TimePoint t);

// Finds and answers greeting templates. Thread-safe (reads published snapshots only).
class GreetingTemplates {
 public:
  GreetingTemplates(const IntentIndex& index, const Clock& clock, ReplyPlaceholders placeholders);

  // cariTemplateMirip: the template keyword inputUser corresponds to, or empty. inputUser is
  // the guest text trimmed and lower-cased. Three passes over the sorted list, first hit wins:
  // exact text; whole words (a one-word template only inside an input of at most two words);
  // for inputs of at most 10 bytes, the smallest edit distance within the tolerance
  // (<=4 bytes: 1, <=8 bytes: 2, <=10 bytes: 4), skipping one-word templates of at most 2 bytes.
  std::string cariTemplateMirip(std::string_view inputUser) const;

  // jawabanTemplate: the reply for template keyword perintah, or empty when the keyword has no
  // rule. An "ai_hint" rule returns its filled text (which may begin with kHintPrefix); the
  // intents "sapaan_pagi_sore" and "sapaan_en_waktu" answer with a greeting by WIB hour.
  std::string jawabanTemplate(const std::string& perintah, const GuestContext& guest) const;

 private:
  const IntentIndex& index_;
  const Clock& clock_;
  const ReplyPlaceholders placeholders_;
};

}  // namespace velmora
