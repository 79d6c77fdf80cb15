/*
 * Matches guest text against rules from the panel database and the AI configuration, and returns a
 * copy of the first rule that fits together with the keyword or trigger that hit. Text and
 * keywords go through the same normalisation before they are compared. PanelRules loads the rows
 * and passes them to the free matching functions, so list order decides between competing rules.
 * Intent rules come from a short-lived shared cache, while handoff rules and the welcome text are
 * queried on each call. BotTriggerLookup works on the current configuration and needs no database.
 */
#include "pipeline/intent_rules.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "pipeline/text_match.hpp"

namespace velmora {

namespace {

constexpr auto kIntentRuleFreshness = std::chrono::seconds(5);

// intentRuleFromRow reads these columns by position, so this list and the company variant below
// must keep the same columns in the same order.
constexpr std::string_view kSelectIntentRules =
    "SELECT id, intent_name, keywords, response_type, COALESCE(response_text, ''), is_active, "
    "COALESCE(is_handoff, 0), COALESCE(handoff_pause_duration, 30), COALESCE(handoff_pause_message, ''), "
    "COALESCE(handoff_department, 'Front Office'), COALESCE(notify_admin, 1) FROM intent_rules "
    "WHERE is_active = 1 ORDER BY id ASC";
// The company id is bound twice, first to filter and then to rank the company's own rows. The
// ranking matters because matching stops at the first hit.
constexpr std::string_view kSelectIntentRulesCompany =
    "SELECT id, intent_name, keywords, response_type, COALESCE(response_text, ''), is_active, "
    "COALESCE(is_handoff, 0), COALESCE(handoff_pause_duration, 30), COALESCE(handoff_pause_message, ''), "
    "COALESCE(handoff_department, 'Front Office'), COALESCE(notify_admin, 1) FROM intent_rules "
    "WHERE is_active = 1 AND (company_id = ? OR company_id IS NULL) ORDER BY (company_id = ?) DESC, id ASC";

constexpr std::string_view kSelectHandoffRules =
    "SELECT id, name, triggers, reply_message, pause_duration, COALESCE(pause_message, ''), action_type, "
    "is_active FROM bot_handoff_rules WHERE is_active = 1 ORDER BY id ASC";
constexpr std::string_view kSelectHandoffRulesCompany =
    "SELECT id, name, triggers, reply_message, pause_duration, COALESCE(pause_message, ''), action_type, "
    "is_active FROM bot_handoff_rules WHERE is_active = 1 AND (company_id = ? OR company_id IS NULL) "
    "ORDER BY (company_id = ?) DESC, id ASC";

constexpr std::string_view kSelectWelcomeCompany =
    "SELECT message FROM greetings WHERE is_active = 1 AND type = 'welcome' AND company_id = ? LIMIT 1";
// Without a company set, a shared greeting is preferred, but a greeting tied to some company is
// still accepted when no shared one exists.
constexpr std::string_view kSelectWelcomeAny =
    "SELECT message FROM greetings WHERE is_active = 1 AND type = 'welcome' ORDER BY (company_id IS NULL) DESC "
    "LIMIT 1";
// With a company set, the fallback takes only shared rows: another company's welcome text must
// never greet this hotel's guests.
constexpr std::string_view kSelectWelcomeShared =
    "SELECT message FROM greetings WHERE is_active = 1 AND type = 'welcome' AND company_id IS NULL LIMIT 1";

// The keywords column: a JSON array of strings; anything else disables the rule (no keywords).
std::vector<std::string> parseKeywords(const std::string& text) {
  // Malformed JSON yields a discarded value instead of an exception, and that value is not an
  // array, so it ends in the same empty result.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    // One element of another type drops the whole list, including strings already collected:
    // ["wifi", 5] gives no keywords, so the rule stays loaded but cannot match.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<IntentRuleItem> intentRuleFromRow(const Row& row) {
  // A row without a name, keywords or response type is skipped by the loader, so one incomplete
  // row does not cost the others.
  if (row.size() < 11 || row.isNull(1) || row.isNull(2) || row.isNull(3)) return std::nullopt;
  IntentRuleItem r;
  r.ID = row.integer(0);
  r.IntentName = row.text(1);
  r.Keywords = parseKeywords(row.text(2));
  r.ResponseType = row.text(3);
  r.ResponseText = row.text(4);
  r.IsActive = row.integer(5) != 0;
  r.IsHandoff = row.integer(6) != 0;
  r.HandoffPauseDuration = row.integer(7, 30);
  r.HandoffPauseMessage = row.text(8);
  r.HandoffDepartment = row.text(9);
  r.NotifyAdmin = row.integer(10, 1) != 0;
  return r;
}

std::optional<BotHandoffRuleItem> handoffRuleFromRow(const Row& row) {
  if (row.size() < 8) return std::nullopt;
  for (size_t i : {1, 2, 3, 6})
    if (row.isNull(i)) return std::nullopt;
  BotHandoffRuleItem r;
  r.ID = row.integer(0);
  r.Name = row.text(1);
  r.Triggers = row.text(2);
  r.ReplyMessage = row.text(3);
  r.PauseDuration = row.integer(4);
  r.PauseMessage = row.text(5);
  r.ActionType = row.text(6);
  r.IsActive = row.integer(7) != 0;
  return r;
}

bool isAsciiDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects both arguments normalised and kw not empty. Length is tested before word count, so a
// short keyword is never searched for inside the text: "ac" matches "ac mati" but not "kamar ac",
// while "wifi" is looked for as a whole word anywhere.
bool keywordMatches(const std::string& clean, const std::string& kw) {
  if (clean == kw) return true;
  if (kw.size() <= 3) {
    // The text must be longer than the keyword, which keeps the read of the following character in
    // range.
    if (clean.size() <= kw.size() || !clean.starts_with(kw)) return false;
    const char next = clean[kw.size()];
    return next == ' ' || next == '.' || next == ')';
  }
  if (splitWords(kw).size() >= 2) return clean.find(kw) != std::string::npos;
  return mengandungKataUtuh(clean, kw);
}

}  // namespace

// The array size must equal the number of phrases. A larger size would add empty entries, and an
// empty phrase is found in every text, so each non-blank message would count as a complaint.
const std::array<std::string_view, 56> kComplaintPhrases = {
    "komplain", "complain", "complaint", "kecewa", "sangat kecewa", "kecewa sekali",
    "tidak puas", "kurang puas", "nggak puas", "gak puas", "ga puas", "pelayanan buruk",
    "pelayanan jelek", "pelayanan lambat", "pelayanan lama", "pelayanan lelet", "pelayanan tidak ramah",
    "pelayanan kasar", "resepsionis tidak ramah", "resepsionis kasar", "resepsionis jutek", "kamar kotor",
    "kamar bau", "kamar berantakan", "kamar jorok", "sprei kotor", "handuk kotor", "kamar berisik",
    "kamar bising", "ac mati", "ac rusak", "ac panas", "ac bocor", "ac tidak dingin",
    "ac ga dingin", "ac gak dingin", "air mati", "air panas mati", "air kotor", "air keruh",
    "air tidak jalan", "air ga jalan", "air gak jalan", "makanan dingin", "makanan basi", "makanan tidak enak",
    "makanan hambar", "bau rokok", "bau apek", "bocor", "kapok", "menyesal",
    "parah banget", "buruk sekali", "klaim ganti", "merugikan",
};

// Phrases match as plain substrings, even inside longer words: "bocor" also hits "kebocoran".
bool apakahPesanKomplain(std::string_view teks) {
  const std::string clean = normalizeText(teks);
  if (clean.empty()) return false;
  for (std::string_view phrase : kComplaintPhrases)
    if (clean.find(phrase) != std::string::npos) return true;
  return false;
}

std::optional<IntentRuleMatch> matchIntentRules(const std::vector<IntentRuleItem>& rules, std::string_view teks) {
  const std::string clean = normalizeText(teks);
  if (clean.empty()) return std::nullopt;
  for (const IntentRuleItem& rule : rules) {
    for (const std::string& keyword : rule.Keywords) {
      std::string kw = normalizeText(keyword);
      // An empty keyword would count as a prefix of the text, so it must be dropped before
      // matching.
      if (kw.empty()) continue;
      if (keywordMatches(clean, kw)) return IntentRuleMatch{rule, std::move(kw)};
    }
  }
  return std::nullopt;
}

std::optional<HandoffRuleMatch> matchHandoffRules(const std::vector<BotHandoffRuleItem>& rules,
                                                  std::string_view teks) {
  const std::string clean = normalizeText(teks);
  for (const BotHandoffRuleItem& rule : rules) {
    size_t pos = 0;
    // The bound includes the end position so that the last piece, which has no comma after it, is
    // still read. For "10,bayar" the pieces start at 0 and 3; then pos becomes 9, past the size of
    // 8, and the loop ends. An empty trigger column gives one empty piece, which is skipped.
    while (pos <= rule.Triggers.size()) {
      size_t comma = rule.Triggers.find(',', pos);
      if (comma == std::string::npos) comma = rule.Triggers.size();
      std::string trig = normalizeText(std::string_view(rule.Triggers).substr(pos, comma - pos));
      pos = comma + 1;
      // A stray comma leaves an empty piece, and an empty string is found in every text, so
      // without this check the rule would catch every message.
      if (trig.empty()) continue;
      bool hit;
      if (isAsciiDigits(trig)) {
        // A numbered menu choice: "10" or "10 ..." or "10. ...", never "100".
        hit = clean == trig || clean.starts_with(trig + " ") || clean.starts_with(trig + ".");
      } else {
        hit = clean.find(trig) != std::string::npos;
      }
      if (hit) return HandoffRuleMatch{rule, std::move(trig)};
    }
  }
  return std::nullopt;
}

PanelRules::PanelRules(Database* db, CompanyScope company, const Clock& clock, Logger& log)
    : db_(db),
      company_(company),
      clock_(clock),
      log_(log),
      cachedIntentRules(std::make_shared<const std::vector<IntentRuleItem>>()) {}

// Readers first try the cache under the shared lock, and only a stale or empty cache takes the
// exclusive one. The query runs while that lock is held, so callers arriving together wait for one
// reload instead of each querying. A reload swaps in a new list, so callers still holding the old
// one can go on reading it.
std::shared_ptr<const std::vector<IntentRuleItem>> PanelRules::muatIntentRulesAktif() {
  // The cache is fresh while younger than the window; a clock that went backwards counts as
  // stale rather than freezing the cache.
  auto fresh = [this]() REQUIRES_SHARED(cachedIntentRulesMu) {
    const auto age = clock_.now() - cachedIntentRulesTime;
    return !cachedIntentRules->empty() && age >= Duration::zero() && age < kIntentRuleFreshness;
  };
  {
    ReaderMutexLock lock(cachedIntentRulesMu);
    if (fresh()) return cachedIntentRules;
  }
  WriterMutexLock lock(cachedIntentRulesMu);
  // The lock was released between the two checks, so the cache has to be tested again here.
  if (fresh()) return cachedIntentRules;  // another task reloaded meanwhile
  if (db_ == nullptr) return std::make_shared<const std::vector<IntentRuleItem>>();

  auto rows = company_.scoped() ? db_->query(kSelectIntentRulesCompany, {company_.id, company_.id})
                                : db_->query(kSelectIntentRules);
  if (!rows) {
    log_.line("[WARN] Gagal query intent_rules dari DB: {}", rows.error().message);
    // The load time is left alone, so the cache stays stale and the next call queries again
    // instead of waiting out the window.
    return cachedIntentRules;
  }
  auto loaded = std::make_shared<std::vector<IntentRuleItem>>();
  loaded->reserve(rows->size());
  for (const Row& row : *rows)
    if (auto rule = intentRuleFromRow(row)) loaded->push_back(std::move(*rule));
  cachedIntentRules = std::move(loaded);
  cachedIntentRulesTime = clock_.now();
  return cachedIntentRules;
}

std::optional<IntentRuleMatch> PanelRules::cariIntentRuleCocok(std::string_view teks) {
  const auto rules = muatIntentRulesAktif();
  if (rules->empty()) return std::nullopt;
  return matchIntentRules(*rules, teks);
}

std::optional<HandoffRuleMatch> PanelRules::cariHandoffRuleCocok(std::string_view teks) {
  if (db_ == nullptr) return std::nullopt;
  auto rows = company_.scoped() ? db_->query(kSelectHandoffRulesCompany, {company_.id, company_.id})
                                : db_->query(kSelectHandoffRules);
  if (!rows) return std::nullopt;
  std::vector<BotHandoffRuleItem> rules;
  rules.reserve(rows->size());
  for (const Row& row : *rows)
    if (auto rule = handoffRuleFromRow(row)) rules.push_back(std::move(*rule));
  return matchHandoffRules(rules, teks);
}

std::optional<IntentRuleItem> PanelRules::getMenuUtamaRule() {
  const auto rules = muatIntentRulesAktif();
  // The exact name gets its own pass over the whole list, so a later rule named "Menu Utama" wins
  // over an earlier one named "Info menu utama".
  for (const IntentRuleItem& rule : *rules)
    if (equalFold(trimSpace(rule.IntentName), "menu utama")) return rule;
  for (const IntentRuleItem& rule : *rules) {
    const std::string name = lowerText(rule.IntentName);
    if (name.find("menu utama") != std::string::npos || name.find("menu awal") != std::string::npos) return rule;
  }
  if (auto message = welcomeGreeting()) {
    // This rule exists only in memory: its ID stays 0, it has no keywords, and the handoff fields
    // keep their defaults.
    IntentRuleItem menu;
    menu.IntentName = "menu utama";
    menu.ResponseText = std::move(*message);
    menu.ResponseType = "static";
    menu.IsActive = true;
    return menu;
  }
  return std::nullopt;
}

std::optional<std::string> PanelRules::welcomeGreeting() {
  if (db_ == nullptr) return std::nullopt;
  // A failed query, a missing row and an empty message all become an empty string, so each of them
  // leads on to the shared greeting when a company is set.
  auto readMessage = [](const Result<std::optional<Row>>& row) -> std::string {
    if (!row || !*row || (*row)->size() < 1) return "";
    return (*row)->text(0);
  };
  std::string message;
  if (company_.scoped()) {
    message = readMessage(db_->queryOne(kSelectWelcomeCompany, {company_.id}));
    if (message.empty()) message = readMessage(db_->queryOne(kSelectWelcomeShared));
  } else {
    message = readMessage(db_->queryOne(kSelectWelcomeAny));
  }
  if (message.empty()) return std::nullopt;
  return message;
}

BotTriggerLookup::BotTriggerLookup(const AiConfigStore& config, std::string panelBaseUrl)
    : config_(config), panelBaseUrl_(std::move(panelBaseUrl)) {}

// Only the whole text counts, so "promo" does not answer "promo kamar". The first matching trigger
// in configuration order wins.
std::optional<BotTriggerMatch> BotTriggerLookup::cariBotTrigger(std::string_view normalisedText) const {
  const std::string clean = normalizeText(normalisedText);
  const auto config = config_.current();
  for (const BotTriggerData& trigger : config->BotTriggers) {
    const std::string_view keyword = trimSpace(trigger.Keyword);
    // A blank keyword is a half-configured trigger; it must not answer every empty message.
    if (keyword.empty() || !equalFold(clean, keyword)) continue;
    BotTriggerMatch match{trigger.Keyword, trigger.ResponseText};
    if (!trigger.ImagePath.empty()) {
      std::string_view path = trigger.ImagePath;
      // The prefix is 7 characters long, so "public/menu/a.jpg" becomes "menu/a.jpg" and the link
      // ends in "/storage/menu/a.jpg".
      if (path.starts_with("public/")) path.remove_prefix(7);
      match.reply = fmt::format("[IMG: {}/storage/{}] {}", panelBaseUrl_, path, trigger.ResponseText);
    }
    return match;
  }
  return std::nullopt;
}

}  // namespace velmora
