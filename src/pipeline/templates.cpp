/*
 * Turns the configured intent rules into a keyword index and answers short guest messages from it.
 * A build normalizes the keywords, sorts them and swaps the finished snapshot in under the lock.
 * To answer, cariTemplateMirip maps the guest's text to a keyword, and jawabanTemplate looks that
 * keyword up and fills in its rule's text. Each of the two takes its own snapshot, so a keyword
 * found just before a rebuild may have no rule afterwards, and the reply is then empty.
 */
#include "pipeline/templates.hpp"

#include <algorithm>
#include <limits>

#include "pipeline/text_match.hpp"

namespace velmora {

IntentIndex::IntentIndex(Logger& log) : log_(log), current_(std::make_shared<const IntentIndexSnapshot>()) {}

void IntentIndex::BuildIntentCache(const DynamicAiConfig& config) {
  auto next = std::make_shared<IntentIndexSnapshot>();
  for (const IntentRuleData& rule : config.IntentRules) {
    for (const std::string& keyword : rule.Keywords) {
      std::string key = normalizeText(keyword);
      if (key.empty()) continue;
      const int words = static_cast<int>(splitWords(key).size());
      // The map copies the key before the next line moves it into the list. A repeated keyword has
      // one map entry but a list entry for each occurrence, and the logged total counts them all.
      next->keywordToIntent[key] = rule;  // a keyword of two rules points at the later one
      next->templateTersortir.push_back({std::move(key), words});
    }
  }
  // Stable: equal word counts keep the configuration order, so ties resolve predictably.
  std::stable_sort(next->templateTersortir.begin(), next->templateTersortir.end(),
                   [](const templateDenganPanjang& a, const templateDenganPanjang& b) { return a.nKata > b.nKata; });
  // Read before the move below, which leaves next null.
  const size_t total = next->templateTersortir.size();
  {
    MutexLock lock(mu_);
    current_ = std::move(next);
  }
  log_.stdlog("[CONFIG] Intent cache built. Total keywords: {}", total);
}

std::function<void(const DynamicAiConfig&)> IntentIndex::onLoadedHook() {
  // The hook captures this, so the index must outlive whoever holds the hook.
  return [this](const DynamicAiConfig& config) { BuildIntentCache(config); };
}

std::shared_ptr<const IntentIndexSnapshot> IntentIndex::snapshot() const {
  MutexLock lock(mu_);
  return current_;
}

int wibHour(TimePoint t) {
  // The shift comes before the modulo so that the day wraps: 18:30 UTC becomes 25:30, which is
  // 01:30 and gives hour 1.
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() + 7 * 3600;
  int64_t secOfDay = secs % 86400;
  // The remainder takes the sign of secs, so times before 1970 need a day added to land in
  // 0-86399.
  if (secOfDay < 0) secOfDay += 86400;
  return static_cast<int>(secOfDay / 3600);
}

GreetingTemplates::GreetingTemplates(const IntentIndex& index, const Clock& clock, ReplyPlaceholders placeholders)
    : index_(index), clock_(clock), placeholders_(std::move(placeholders)) {}

namespace {

size_t fuzzyTolerance(size_t inputBytes) {
  if (inputBytes <= 4) return 1;
  if (inputBytes <= 8) return 2;
  return 4;  // 9 or 10 bytes; longer inputs get no fuzzy pass
}

}  // namespace

std::string GreetingTemplates::cariTemplateMirip(std::string_view inputUser) const {
  const auto index = index_.snapshot();
  const auto& list = index->templateTersortir;

  // Compares bytes, so "selamat  pagi" with two spaces misses "selamat pagi" here and is caught by
  // the whole-word pass.
  for (const auto& t : list)
    if (t.teks == inputUser) return t.teks;

  const size_t inputWords = splitWords(inputUser).size();
  for (const auto& t : list) {
    // "pagi kak" may match "pagi", but "besok pagi ada kamar" may not, since there the word is
    // part of a longer question.
    if (t.nKata == 1 && inputWords > 2) continue;  // a single word counts only in a short message
    if (mengandungKataUtuh(inputUser, t.teks)) return t.teks;
  }

  if (inputUser.size() > 10) return "";
  const templateDenganPanjang* best = nullptr;
  size_t bestDistance = std::numeric_limits<size_t>::max();
  for (const auto& t : list) {
    if (t.nKata == 1 && t.teks.size() <= 2) continue;  // "p", "ok": too short to guess at
    const size_t d = levenshteinDistance(inputUser, t.teks);
    // Strictly less, so on a tie the earlier row stays: the one with more words, then the one
    // configured first.
    if (d < bestDistance) {
      bestDistance = d;
      best = &t;
    }
  }
  // "makasi" has 6 bytes and so tolerance 2; "makasih" at distance 1 is accepted.
  if (best != nullptr && bestDistance <= fuzzyTolerance(inputUser.size())) return best->teks;
  return "";
}

std::string GreetingTemplates::jawabanTemplate(const std::string& perintah, const GuestContext& guest) const {
  const auto index = index_.snapshot();
  auto it = index->keywordToIntent.find(perintah);
  if (it == index->keywordToIntent.end()) return "";
  // Refers into the snapshot, which the local pointer keeps alive even if a rebuild replaces it
  // meanwhile.
  const IntentRuleData& rule = it->second;

  const std::string text = formatResponseText(rule.ResponseText, guest, placeholders_);
  // Tested before the intent names, so a hint rule keeps its own text even under a greeting
  // intent.
  if (rule.ResponseType == "ai_hint") return text;

  const int h = wibHour(clock_.now());
  if (rule.IntentName == "sapaan_pagi_sore") {
    // The bounds are whole hours: 10:59 is still Pagi, 11:00 is Siang, 15:00 Sore and 18:00 Malam.
    // Midnight starts again with Pagi.
    const char* greeting = h <= 10   ? "Selamat Pagi \U0001F305"
                           : h <= 14 ? "Selamat Siang \u2600\uFE0F"
                           : h <= 17 ? "Selamat Sore \U0001F307"
                                     : "Selamat Malam \U0001F319";
    if (guest.visits < 2)
      return std::string(greeting) +
             "! Ada yang bisa kami bantu mengenai reservasi kamar, ruang meeting, event, dan lain sebagainya \U0001F60A";
    return std::string(greeting) + "! Senang melihat " + namaPanggilFor(rawNamaFor(guest)) +
           " kembali di Le Velmora! \U0001F60A\n" +
           "Seperti kunjungan sebelumnya, ada yang bisa kami bantu mengenai reservasi kamar, " +
           "ruang meeting, atau event? \u2728";
  }
  if (rule.IntentName == "sapaan_en_waktu") {
    const char* greeting = h <= 10   ? "Good Morning \U0001F305"
                           : h <= 14 ? "Good Afternoon \u2600\uFE0F"
                           : h <= 17 ? "Good Evening \U0001F307"
                                     : "Good Night \U0001F319";
    return std::string(greeting) + "! How can I help you, " + rawNamaFor(guest) + "? \U0001F60A";
  }
  return text;
}

}  // namespace velmora
