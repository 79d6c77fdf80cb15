// The hotel's own answer rules, maintained in the panel: intent rules (keywords that trigger a
// fixed reply, a staff handoff or a hint for the model), handoff rules (triggers that pass the
// guest to a team), the welcome menu, complaint detection and bot triggers. This unit says how
// each source matches and what it returns; the answer cascade decides the order and acts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai_config.hpp"
#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"

namespace velmora {

// A row of intent_rules.
struct IntentRuleItem {
  int64_t ID = 0;
  std::string IntentName;
  std::vector<std::string> Keywords;  // empty when the keywords column is no JSON array of strings
  std::string ResponseType;           // "static" or empty: reply; "ai_hint": hint for the model
  std::string ResponseText;
  bool IsActive = false;
  bool IsHandoff = false;
  int64_t HandoffPauseDuration = 30;  // minutes; the cascade treats values below 1 as 30
  std::string HandoffPauseMessage;
  std::string HandoffDepartment = "Front Office";
  bool NotifyAdmin = true;
};

// A row of bot_handoff_rules.
struct BotHandoffRuleItem {
  int64_t ID = 0;
  std::string Name;
  std::string Triggers;  // comma-separated
  std::string ReplyMessage;
  int64_t PauseDuration = 0;
  std::string PauseMessage;
  std::string ActionType;  // "restaurant_reservation" is the payment confirmation
  bool IsActive = false;
};

struct IntentRuleMatch {
  IntentRuleItem rule;
  std::string keyword;  // trimmed and lower-case
};

struct HandoffRuleMatch {
  BotHandoffRuleItem rule;
  std::string trigger;  // trimmed and lower-case
};

// The first intent rule with a keyword matching teks (rule order, then keyword order). A
// keyword matches the trimmed, lower-cased text when equal; a keyword of at most 3 bytes also
// as a prefix followed by " ", "." or ")" (menu codes: "2" matches "2 kamar" but not "20"); a
// longer keyword of several words as a substring; a longer single word as a whole word.
std::optional<IntentRuleMatch> matchIntentRules(const std::vector<IntentRuleItem>& rules, std::string_view teks);

// The first handoff rule with a trigger matching teks. Digits-only triggers match the whole
// text or its start followed by " " or "." ("10" matches "10. Konfirmasi", not "100"); other
// triggers match as substrings.
std::optional<HandoffRuleMatch> matchHandoffRules(const std::vector<BotHandoffRuleItem>& rules, std::string_view teks);

// The complaint phrases, in the order they are tested.
extern const std::array<std::string_view, 56> kComplaintPhrases;

// apakahPesanKomplain: whether the trimmed, lower-cased text contains a complaint phrase.
bool apakahPesanKomplain(std::string_view teks);

// Loaders of the rule tables from the panel database. Thread-safe.
class PanelRules {
 public:
  // db may be null (no database connection): every loader then finds nothing.
  PanelRules(Database* db, CompanyScope company, const Clock& clock, Logger& log);

  // muatIntentRulesAktif: the active intent rules, the company's own first, each group by id.
  // Served from a cache while it is younger than 5 seconds and not empty (an empty rule set is
  // queried again on every call). A query failure logs
  // "[WARN] Gagal query intent_rules dari DB: <error>" and serves the cached list unchanged.
  // The returned list is shared and never changed.
  std::shared_ptr<const std::vector<IntentRuleItem>> muatIntentRulesAktif();

  // cariIntentRuleCocok: matchIntentRules over muatIntentRulesAktif().
  std::optional<IntentRuleMatch> cariIntentRuleCocok(std::string_view teks);

  // cariHandoffRuleCocok: the active handoff rules read afresh on every call, then
  // matchHandoffRules. A query failure gives no match, silently.
  std::optional<HandoffRuleMatch> cariHandoffRuleCocok(std::string_view teks);

  // getMenuUtamaRule: the intent rule named "menu utama" (trimmed, any case), else the first
  // whose name contains "menu utama" or "menu awal", else the panel's active welcome greeting
  // as a static rule named "menu utama". None when there is neither.
  std::optional<IntentRuleItem> getMenuUtamaRule();

 private:
  std::optional<std::string> welcomeGreeting();

  Database* db_;
  const CompanyScope company_;
  const Clock& clock_;
  Logger& log_;

  SharedMutex cachedIntentRulesMu;
  std::shared_ptr<const std::vector<IntentRuleItem>> cachedIntentRules GUARDED_BY(cachedIntentRulesMu);
  TimePoint cachedIntentRulesTime GUARDED_BY(cachedIntentRulesMu){};
};

struct BotTriggerMatch {
  std::string keyword;  // the trigger's keyword as configured
  std::string reply;    // the reply text, behind an "[IMG: ...]" marker when it has an image
};

// Bot triggers of the panel's AI configuration: exact phrases answered with a canned text and
// picture. Used for guest messages and for staff macros. Thread-safe.
class BotTriggerLookup {
 public:
  // panelBaseUrl: LaravelAPIBaseURL, the base of the panel's public storage links.
  BotTriggerLookup(const AiConfigStore& config, std::string panelBaseUrl);

  // The first trigger whose trimmed keyword equals the (trimmed, lower-cased) text ignoring
  // case. With an image path the reply is "[IMG: <base>/storage/<path>] <text>", a leading
  // "public/" removed from the path.
  std::optional<BotTriggerMatch> cariBotTrigger(std::string_view normalisedText) const;

 private:
  const AiConfigStore& config_;
  const std::string panelBaseUrl_;
};

}  // namespace velmora
