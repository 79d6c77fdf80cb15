/*
 * Turns a guest's message into one block of FAQ and knowledge-base text. The message is first
 * reduced to lower-case ASCII words, then to a short keyword list, and both forms feed two lookups
 * whose results are joined, FAQ first. Each lookup uses the in-memory index when one is held and
 * otherwise builds and runs a scored SQL statement. Both routes share the same weights and the
 * same row formatting, so a change to either must be made with the other in mind. Failed or empty
 * lookups contribute no text instead of an error.
 */
#include "ai/knowledge.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ai/unicode.hpp"
#include "core/text.hpp"

namespace velmora {

namespace {

// Entries are compared with whole normalised words, so they must be lower-case ASCII. Two-letter
// ones such as "di" and "ke" need listing because the length filter drops only single characters.
constexpr std::array<std::string_view, 50> kStopwordsKBPencarian = {
    "ada",   "apakah", "apa",   "bisa",  "boleh",     "bagaimana", "dimana", "mana",  "berapa", "kapan",
    "siapa", "mengapa", "kenapa", "yang", "dan",       "atau",      "untuk",  "dari",  "ke",     "di",
    "ini",   "itu",    "saya",  "kami",  "anda",      "bapak",     "ibu",    "kak",   "kakak",  "mas",
    "mba",   "mbak",   "min",   "admin", "halo",      "hai",       "tolong", "mohon", "info",   "informasi",
    "mau",   "ingin",  "tanya", "ya",    "saja",      "nya",       "kah",    "dong",  "hotel",  "pesan"};

struct Term {
  // Pasted into the SQL text as an identifier, so it must come from these constant tables and
  // never from a message.
  const char* column;  // the lower-cased column the term tests
  int weight;
};

// Phrase terms come first, then the terms of each keyword, in the order of these tables.
// The index (knowledge_index.hpp) scores with the same weights, column by column.
constexpr Term kFAQPhrase[] = {{"question", kFAQWeights.phrase[0]}, {"answer", kFAQWeights.phrase[1]}};
constexpr Term kFAQKeyword[] = {
    {"question", kFAQWeights.keyword[0]}, {"answer", kFAQWeights.keyword[1]}, {"category", kFAQWeights.keyword[2]}};
constexpr Term kKBPhrase[] = {
    {"kb.keywords", kKBWeights.phrase[0]}, {"kb.title", kKBWeights.phrase[1]}, {"kb.content", kKBWeights.phrase[2]}};
constexpr Term kKBKeyword[] = {
    {"kb.keywords", kKBWeights.keyword[0]}, {"kb.title", kKBWeights.keyword[1]}, {"kb.content", kKBWeights.keyword[2]}};
// The index is handed the full weight set, while the statement has no category phrase term; a
// non-zero weight here would let the two routes rank rows differently.
static_assert(kFAQWeights.phrase[2] == 0, "the FAQ statement has no phrase term on category");

// Normalised text is ASCII, so bytes equal characters: "spa" (3) gets keyword terms only, "kamar"
// (5) gets the phrase terms too.
constexpr size_t kMinPhraseBytes = 4;

// The two value lists stay apart because the score placeholders stand in the SELECT and the match
// placeholders in the WHERE, with other parameters possibly between them.
struct Terms {
  std::vector<std::string> score;
  SqlParams scoreValues;
  std::vector<std::string> match;
  SqlParams matchValues;
};

// Each term is added twice, as a score addend and as a match condition. For the FAQ, a phrase and
// two keywords give 2 + 2 × 3 = 8 terms, hence 16 bound values.
template <size_t P, size_t K>
Terms buildTerms(const std::string& normalised, const std::vector<std::string>& keywords, const Term (&phrase)[P],
                 const Term (&keyword)[K]) {
  Terms t;
  auto add = [&t](const Term& term, const std::string& value) {
    t.score.push_back(fmt::format("(CASE WHEN LOWER({}) LIKE ? THEN {} ELSE 0 END)", term.column, term.weight));
    t.scoreValues.emplace_back(value);
    t.match.push_back(fmt::format("LOWER({}) LIKE ?", term.column));
    t.matchValues.emplace_back(value);
  };
  // The surrounding % makes these substring matches. Normalised text holds no % or _, so a guest's
  // words cannot act as LIKE wildcards.
  if (normalised.size() >= kMinPhraseBytes)
    for (const auto& term : phrase) add(term, "%" + normalised + "%");
  for (const auto& kw : keywords)
    for (const auto& term : keyword) add(term, "%" + kw + "%");
  return t;
}

// The presentation of one row; a row that cannot be presented is skipped (it still took its
// place among the statement's rows).
void appendFAQ(std::string& out, const std::optional<std::string_view>& question,
               const std::optional<std::string_view>& answer, const std::optional<std::string_view>& category) {
  if (!question || !answer || !category) return;
  out += fmt::format("Q({}): {}\nA: {}\n\n", *category, *question, *answer);
}

void appendKB(std::string& out, const std::optional<std::string_view>& title,
              const std::optional<std::string_view>& content, const std::optional<std::string_view>& category) {
  // A null or empty category falls back to "Umum", unlike the FAQ row, which is dropped when its
  // category is null.
  if (!title || !content) return;
  out += fmt::format("[{}] {}:\n{}\n\n", category && !category->empty() ? *category : "Umum", *title, *content);
}

std::optional<std::string_view> view(const Row& row, size_t i) {
  if (row.isNull(i)) return std::nullopt;
  return std::string_view(*row.opt(i));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string bersihkanTeksKB(std::string_view text) {
  const std::string lower = unicode::toLower(text);
  // Sized from the lower-cased copy, since Unicode lower-casing can change the byte length.
  std::string spaced(lower.size(), ' ');
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = lower[i];
    // Bytes of multi-byte characters are never ASCII, so each becomes a separator.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) spaced[i] = c;
  }
  std::string out;
  out.reserve(spaced.size());
  for (char c : spaced) {
    // Drops leading spaces and squeezes runs, leaving at most one trailing space for the pop
    // below. "Harga kamar, 2 orang?" becomes "harga kamar 2 orang".
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool isStopwordKB(std::string_view word) {
  return std::find(kStopwordsKBPencarian.begin(), kStopwordsKBPencarian.end(), word) != kStopwordsKBPencarian.end();
}

std::vector<std::string> kataKunciKB(std::string_view normalised) {
  std::vector<std::string> words;
  for (size_t i = 0; i < normalised.size();) {
    size_t j = normalised.find(' ', i);
    if (j == std::string_view::npos) j = normalised.size();
    if (j > i) words.emplace_back(normalised.substr(i, j - i));
    i = j + 1;
  }
  auto collect = [&words](bool skipStopwords) {
    std::vector<std::string> out;
    for (const auto& w : words) {
      if (w.size() < 2) continue;
      if (skipStopwords && isStopwordKB(w)) continue;
      // Repeats go before the cap is applied, so they neither use up keyword slots nor count twice
      // in the score.
      if (std::find(out.begin(), out.end(), w) != out.end()) continue;
      out.push_back(w);
    }
    return out;
  };
  auto list = collect(true);
  // A message made only of stopwords, such as "apakah ada", is searched with those words instead
  // of not at all. The list can still be empty when every word is a single character.
  if (list.empty()) list = collect(false);
  if (list.size() > kMaxKataKunciKB) list.resize(kMaxKataKunciKB);
  return list;
}

ScoredQuery buildFAQQuery(const std::string& normalised, const std::vector<std::string>& keywords, int64_t companyId) {
  Terms t = buildTerms(normalised, keywords, kFAQPhrase, kFAQKeyword);
  // Without a term the parentheses in the statement would be empty, which is invalid SQL.
  if (t.match.empty()) return {};
  const bool scoped = companyId > 0;
  ScoredQuery q;
  // The OR list is parenthesised so that the active and company filters apply to every term. The
  // score is filtered in HAVING because WHERE cannot refer to a select alias, and equal scores put
  // the higher id first.
  q.sql = fmt::format(
      "SELECT question, answer, category, ({}) AS score\n"
      "FROM faqs\n"
      "WHERE is_active = 1{} AND ({})\n"
      "HAVING score > 0\n"
      "ORDER BY score DESC, id DESC\n"
      "LIMIT 3",
      join(t.score, " + "), scoped ? " AND (company_id = ? OR company_id IS NULL)" : "", join(t.match, " OR "));
  q.params = std::move(t.scoreValues);
  // Parameters must follow placeholder order: score, company, match. "harga kamar" with a company
  // set binds 8 + 1 + 8 = 17 values.
  if (scoped) q.params.emplace_back(companyId);
  q.params.insert(q.params.end(), t.matchValues.begin(), t.matchValues.end());
  return q;
}

ScoredQuery buildKBQuery(const std::string& normalised, const std::vector<std::string>& keywords) {
  Terms t = buildTerms(normalised, keywords, kKBPhrase, kKBKeyword);
  if (t.match.empty()) return {};
  ScoredQuery q;
  // The LEFT JOIN keeps articles without a category; their null name is later shown as "Umum".
  q.sql = fmt::format(
      "SELECT kb.title, kb.content, kc.name, ({}) AS score\n"
      "FROM knowledge_bases kb\n"
      "LEFT JOIN knowledge_categories kc ON kb.category_id = kc.id\n"
      "WHERE kb.is_active = 1 AND ({})\n"
      "HAVING score > 0\n"
      "ORDER BY score DESC, kb.id DESC\n"
      "LIMIT 4",
      join(t.score, " + "), join(t.match, " OR "));
  q.params = std::move(t.scoreValues);
  q.params.insert(q.params.end(), t.matchValues.begin(), t.matchValues.end());
  return q;
}

KnowledgeSearch::KnowledgeSearch(Database* db, const Lifecycle& lifecycle, Logger& log, int64_t companyId,
                                 const KnowledgeIndexRefresher* index)
    : db_(db), lifecycle_(lifecycle), log_(log), companyId_(companyId), index_(index) {}

std::string KnowledgeSearch::cariDiKnowledgeBase(std::string_view pesan) {
  if (lifecycle_.isShuttingDown() || db_ == nullptr) return {};
  const std::string normalised = bersihkanTeksKB(pesan);
  if (normalised.empty()) return {};
  const auto keywords = kataKunciKB(normalised);
  // Stops even where a phrase term would be possible: "a b c" is 5 bytes long but yields no
  // keyword.
  if (keywords.empty()) return {};
  std::string out = cariDiFAQ(normalised, keywords);
  out += cariDiKB(normalised, keywords);
  // Trimming removes the blank line that ends the last row.
  return std::string(trimSpace(out));
}

std::string KnowledgeSearch::cariDiFAQ(const std::string& normalised, const std::vector<std::string>& keywords) {
  // Tested before the index, so without a database the index is not consulted either.
  if (db_ == nullptr) return {};
  if (auto index = index_ ? index_->current() : nullptr) {
    std::string out;
    for (const auto& hit : index->faqs.search(normalised, keywords, kFAQWeights, kFAQLimit))
      appendFAQ(out, hit.columns[0], hit.columns[1], hit.columns[2]);
    return out;
  }
  auto q = buildFAQQuery(normalised, keywords, companyId_);
  if (q.empty()) return {};
  auto rows = db_->query(q.sql, q.params);
  // A failure costs only this block; cariDiKnowledgeBase still appends the knowledge-base result.
  if (!rows) {
    log_.line("[WARN] Gagal query faqs: {}", rows.error().message);
    return {};
  }
  std::string out;
  for (const auto& row : *rows) appendFAQ(out, view(row, 0), view(row, 1), view(row, 2));
  return out;
}

std::string KnowledgeSearch::cariDiKB(const std::string& normalised, const std::vector<std::string>& keywords) {
  if (db_ == nullptr) return {};
  if (auto index = index_ ? index_->current() : nullptr) {
    // Columns of the index: keywords, title, content; the label is the category name.
    std::string out;
    for (const auto& hit : index->knowledge.search(normalised, keywords, kKBWeights, kKBLimit))
      appendKB(out, hit.columns[1], hit.columns[2], hit.label);
    return out;
  }
  auto q = buildKBQuery(normalised, keywords);
  if (q.empty()) return {};
  auto rows = db_->query(q.sql, q.params);
  if (!rows) {
    log_.line("[WARN] Gagal query knowledge_bases: {}", rows.error().message);
    return {};
  }
  std::string out;
  // The positions follow the SELECT list: title, content, category name. They differ from the
  // index columns above, which begin with the keywords.
  for (const auto& row : *rows) appendKB(out, view(row, 0), view(row, 1), view(row, 2));
  return out;
}

}  // namespace velmora
