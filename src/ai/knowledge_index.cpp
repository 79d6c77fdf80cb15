#include "ai/knowledge_index.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "ai/like_fold.hpp"

namespace velmora {

namespace {

constexpr size_t kMinPhraseBytes = 4;  // as in the statements: shorter messages add no phrase terms

bool isWordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Calls visit(word) for every maximal run of letters and digits of a folded text.
template <typename Visit>
void forEachWord(std::string_view folded, Visit&& visit) {
  size_t i = 0;
  while (i < folded.size()) {
    while (i < folded.size() && !isWordChar(folded[i])) ++i;
    size_t j = i;
    while (j < folded.size() && isWordChar(folded[j])) ++j;
    if (j > i) visit(folded.substr(i, j - i));
    i = j;
  }
}

constexpr size_t kAlnum = 36;

size_t alnumIndex(char c) { return c <= '9' ? static_cast<size_t>(c - '0') : 10 + static_cast<size_t>(c - 'a'); }
size_t bigramOf(const char* p) { return alnumIndex(p[0]) * kAlnum + alnumIndex(p[1]); }

bool contains(std::string_view hay, std::string_view needle) {
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

// Per-search working memory: one allocation per table and search, none per row.
struct KnowledgeTable::Scratch {
  explicit Scratch(size_t rows) : score(rows, 0), mark(rows * 4, 0) {}
  std::vector<int32_t> score;    // per row
  std::vector<uint32_t> touched;  // rows whose score left 0, in the order they did
  std::vector<uint8_t> mark;      // per row and column: the last term counted, or parts seen
  uint8_t term = 0;               // the number of the term being counted
  std::vector<uint32_t> candidates;
  std::string folded;
};

Result<KnowledgeTable> KnowledgeTable::build(std::vector<RowData> rows) {
  std::sort(rows.begin(), rows.end(), [](const RowData& a, const RowData& b) { return a.id < b.id; });
  KnowledgeTable t;
  size_t total = 0;
  for (const auto& r : rows) {
    for (const auto& c : r.columns) total += c ? c->size() : 0;
    total += r.label ? r.label->size() : 0;
  }
  if (total >= Cell::kNull || rows.size() >= (UINT32_MAX >> 2)) return fail("knowledge tables too large for the index");
  t.text_.reserve(total);
  t.ids_.reserve(rows.size());
  t.cells_.reserve(rows.size());

  std::unordered_map<std::string, uint32_t> wordIds;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (word, row << 2 | column)
  std::vector<uint32_t> lastEntry;                    // per word: the last posting added
  std::string folded;
  for (size_t r = 0; r < rows.size(); ++r) {
    auto& row = rows[r];
    std::array<Cell, kColumns + 1> cells;
    auto store = [&t](const std::optional<std::string>& s) {
      Cell c;
      if (s) {
        c.offset = static_cast<uint32_t>(t.text_.size());
        c.size = static_cast<uint32_t>(s->size());
        t.text_ += *s;
      }
      return c;
    };
    for (size_t c = 0; c < kColumns; ++c) {
      cells[c] = store(row.columns[c]);
      if (!row.columns[c]) continue;
      folded.clear();
      appendLikeFold(*row.columns[c], folded);
      const auto entry = static_cast<uint32_t>(r << 2 | c);
      forEachWord(folded, [&](std::string_view word) {
        auto [it, added] = wordIds.try_emplace(std::string(word), static_cast<uint32_t>(wordIds.size()));
        if (added) lastEntry.push_back(UINT32_MAX);
        if (lastEntry[it->second] == entry) return;  // already listed for this column
        lastEntry[it->second] = entry;
        pairs.emplace_back(it->second, entry);
      });
    }
    cells[kColumns] = store(row.label);
    t.ids_.push_back(row.id);
    t.cells_.push_back(cells);
    row = RowData{};  // the text now lives in text_
  }

  // Words in first-seen order; postings grouped by word, rows ascending within each.
  std::vector<std::string_view> byId(wordIds.size());
  for (const auto& [word, id] : wordIds) byId[id] = word;
  size_t wordBytes = 0;
  for (auto w : byId) wordBytes += w.size() + 1;
  t.words_.reserve(wordBytes);
  t.wordStart_.reserve(byId.size() + 1);
  for (auto w : byId) {
    t.wordStart_.push_back(static_cast<uint32_t>(t.words_.size()));
    t.words_ += w;
    t.words_ += '\0';
  }
  t.wordStart_.push_back(static_cast<uint32_t>(t.words_.size()));
  // Pairs of characters to words, counted first, then filled (each word once per pair).
  t.bigramStart_.assign(kAlnum * kAlnum + 1, 0);
  std::vector<uint32_t> lastWord(kAlnum * kAlnum, UINT32_MAX);
  auto eachPair = [&](auto&& f) {
    for (uint32_t w = 0; w < byId.size(); ++w)
      for (size_t i = 0; i + 1 < byId[w].size(); ++i) {
        const size_t b = bigramOf(byId[w].data() + i);
        if (lastWord[b] == w) continue;
        lastWord[b] = w;
        f(b, w);
      }
  };
  eachPair([&](size_t b, uint32_t) { ++t.bigramStart_[b + 1]; });
  for (size_t b = 0; b < kAlnum * kAlnum; ++b) t.bigramStart_[b + 1] += t.bigramStart_[b];
  t.bigramWords_.resize(t.bigramStart_.back());
  std::vector<uint32_t> next(t.bigramStart_.begin(), t.bigramStart_.end() - 1);
  std::fill(lastWord.begin(), lastWord.end(), UINT32_MAX);
  eachPair([&](size_t b, uint32_t w) { t.bigramWords_[next[b]++] = w; });

  t.postingStart_.assign(byId.size() + 1, 0);
  for (const auto& p : pairs) ++t.postingStart_[p.first + 1];
  for (size_t w = 0; w < byId.size(); ++w) t.postingStart_[w + 1] += t.postingStart_[w];
  t.postings_.resize(pairs.size());
  std::vector<uint32_t> fill(t.postingStart_.begin(), t.postingStart_.end() - 1);
  for (const auto& p : pairs) t.postings_[fill[p.first]++] = p.second;  // pairs are in row order
  return t;
}

size_t KnowledgeTable::memoryBytes() const {
  return text_.capacity() + words_.capacity() + ids_.capacity() * sizeof(int64_t) +
         cells_.capacity() * sizeof(cells_[0]) +
         (wordStart_.capacity() + postingStart_.capacity() + postings_.capacity() + bigramStart_.capacity() +
          bigramWords_.capacity()) *
             sizeof(uint32_t);
}

std::optional<std::string_view> KnowledgeTable::cell(const Cell& c) const {
  if (c.size == Cell::kNull) return std::nullopt;
  return std::string_view(text_).substr(c.offset, c.size);
}

template <typename Visit>
void KnowledgeTable::forWordsContaining(std::string_view part, Visit&& visit) const {
  const char* base = words_.data();
  for (char c : part)
    if (!isWordChar(c)) return;  // words hold only letters and digits
  if (part.size() >= 2) {
    // Only the words holding the part's rarest pair of characters can hold the part.
    size_t best = bigramOf(part.data());
    for (size_t i = 1; i + 1 < part.size(); ++i) {
      const size_t b = bigramOf(part.data() + i);
      if (bigramStart_[b + 1] - bigramStart_[b] < bigramStart_[best + 1] - bigramStart_[best]) best = b;
    }
    for (uint32_t k = bigramStart_[best]; k < bigramStart_[best + 1]; ++k) {
      const uint32_t w = bigramWords_[k];
      const std::string_view word(base + wordStart_[w], wordStart_[w + 1] - wordStart_[w] - 1);
      if (word.size() >= part.size() && contains(word, part)) visit(w, word);
    }
    return;
  }
  size_t pos = 0;
  while (pos < words_.size()) {
    const void* hit = ::memmem(base + pos, words_.size() - pos, part.data(), part.size());
    if (hit == nullptr) return;
    const auto at = static_cast<size_t>(static_cast<const char*>(hit) - base);
    // Words never hold '\0', so a hit lies inside one word.
    const auto w = static_cast<size_t>(std::upper_bound(wordStart_.begin(), wordStart_.end(), at) - wordStart_.begin() - 1);
    visit(w, std::string_view(base + wordStart_[w], wordStart_[w + 1] - wordStart_[w] - 1));
    pos = wordStart_[w + 1];
  }
}

void KnowledgeTable::addKeywordTerm(std::string_view pattern, const std::array<int, kColumns>& weights,
                                    Scratch& s) const {
  ++s.term;
  forWordsContaining(pattern, [&](size_t w, std::string_view) {
    for (uint32_t k = postingStart_[w]; k < postingStart_[w + 1]; ++k) {
      const uint32_t entry = postings_[k];
      const int weight = weights[entry & 3];
      if (weight == 0 || s.mark[entry] == s.term) continue;  // each term counts once per column
      s.mark[entry] = s.term;
      const uint32_t row = entry >> 2;
      if (s.score[row] == 0) s.touched.push_back(row);
      s.score[row] += weight;
    }
  });
}

void KnowledgeTable::addPhraseTerm(std::string_view phrase, const std::array<int, kColumns>& weights,
                                   Scratch& s) const {
  // "w1 w2 … wn" lies in a column only where a word ends with w1, the next words are w2 … wn-1
  // exactly and then a word starts with wn. The columns holding all of them are the candidates
  // (mark counts the parts seen, in order); the folded text decides.
  std::vector<std::string_view> parts;
  for (size_t i = 0; i <= phrase.size();) {
    size_t j = phrase.find(' ', i);
    if (j == std::string_view::npos) j = phrase.size();
    parts.push_back(phrase.substr(i, j - i));
    i = j + 1;
  }
  // Only the first 254 parts narrow the candidates (the counter is a byte); the text check is exact.
  const size_t narrowed = std::min<size_t>(parts.size(), 254);
  std::fill(s.mark.begin(), s.mark.end(), 0);
  s.candidates.clear();
  for (size_t i = 0; i < narrowed; ++i) {
    const std::string_view part = parts[i];
    const bool first = i == 0, last = i + 1 == parts.size();
    forWordsContaining(part, [&](size_t w, std::string_view word) {
      const bool fits = first ? word.ends_with(part) : last ? word.starts_with(part) : word == part;
      if (!fits) return;
      for (uint32_t k = postingStart_[w]; k < postingStart_[w + 1]; ++k) {
        const uint32_t entry = postings_[k];
        if (weights[entry & 3] == 0 || s.mark[entry] != i) continue;
        s.mark[entry] = static_cast<uint8_t>(i + 1);
        if (i + 1 == narrowed) s.candidates.push_back(entry);
      }
    });
  }
  for (const uint32_t entry : s.candidates) {
    const auto& c = cells_[entry >> 2][entry & 3];
    s.folded.clear();
    appendLikeFold(std::string_view(text_).substr(c.offset, c.size), s.folded);
    if (!contains(s.folded, phrase)) continue;
    const uint32_t row = entry >> 2;
    if (s.score[row] == 0) s.touched.push_back(row);
    s.score[row] += weights[entry & 3];
  }
  // The keyword terms count with fresh marks.
  std::fill(s.mark.begin(), s.mark.end(), 0);
  s.term = 0;
}

std::vector<KnowledgeTable::Hit> KnowledgeTable::search(std::string_view normalised,
                                                        const std::vector<std::string>& keywords,
                                                        const Weights& weights, size_t limit) const {
  if (ids_.empty() || limit == 0) return {};
  Scratch s(ids_.size());
  if (normalised.size() >= kMinPhraseBytes) {
    if (normalised.find(' ') == std::string_view::npos)
      addKeywordTerm(normalised, weights.phrase, s);
    else
      addPhraseTerm(normalised, weights.phrase, s);
  }
  for (const auto& kw : keywords)
    if (!kw.empty()) addKeywordTerm(kw, weights.keyword, s);

  // ORDER BY score DESC, id DESC over the rows with a score; rows are in ascending id order.
  auto before = [&s](uint32_t a, uint32_t b) { return s.score[a] != s.score[b] ? s.score[a] > s.score[b] : a > b; };
  const size_t n = std::min(limit, s.touched.size());
  std::partial_sort(s.touched.begin(), s.touched.begin() + static_cast<std::ptrdiff_t>(n), s.touched.end(), before);
  std::vector<Hit> hits;
  hits.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t row = s.touched[i];
    Hit h;
    h.id = ids_[row];
    h.score = s.score[row];
    for (size_t c = 0; c < kColumns; ++c) h.columns[c] = cell(cells_[row][c]);
    h.label = cell(cells_[row][kColumns]);
    hits.push_back(h);
  }
  return hits;
}

Result<KnowledgeProbeColumns> lookUpKnowledgeProbeColumns(Database& db) {
  auto rows = db.query(
      "SELECT TABLE_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE()\n"
      "  AND TABLE_NAME IN ('faqs', 'knowledge_bases', 'knowledge_categories') AND COLUMN_NAME = 'updated_at'");
  if (!rows) return fail(rows.error().message);
  KnowledgeProbeColumns c;
  for (const Row& r : *rows) {
    const std::string table = r.text(0);
    if (table == "faqs") c.faqsUpdatedAt = true;
    if (table == "knowledge_bases") c.knowledgeBasesUpdatedAt = true;
    if (table == "knowledge_categories") c.categoriesUpdatedAt = true;
  }
  return c;
}

Result<KnowledgeProbe> probeKnowledgeTables(Database& db, const KnowledgeProbeColumns& columns) {
  // Counts and greatest ids see inserts and deletes, updated_at (where the table has one) the
  // panel's edits, and the server's UPDATE_TIME (kept in memory by InnoDB) every committed
  // change, edits that leave updated_at alone included. The greatest UPDATE_TIME is compared
  // with the server's clock.
  auto greatestUpdate = [](bool present, std::string_view table) {
    return present ? fmt::format("(SELECT MAX(updated_at) FROM {})", table) : std::string("NULL");
  };
  const std::string probe = fmt::format(
      "SELECT (SELECT COUNT(*) FROM faqs), (SELECT MAX(id) FROM faqs), {},\n"
      "  (SELECT COUNT(*) FROM knowledge_bases), (SELECT MAX(id) FROM knowledge_bases), {},\n"
      "  (SELECT COUNT(*) FROM knowledge_categories), (SELECT MAX(id) FROM knowledge_categories), {},\n"
      "  (SELECT GROUP_CONCAT(CONCAT(TABLE_NAME, '=', IFNULL(UPDATE_TIME, '')) ORDER BY TABLE_NAME)\n"
      "     FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()\n"
      "     AND TABLE_NAME IN ('faqs', 'knowledge_bases', 'knowledge_categories')),\n"
      "  (SELECT MAX(UPDATE_TIME) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()\n"
      "     AND TABLE_NAME IN ('faqs', 'knowledge_bases', 'knowledge_categories')) >= NOW(0)",
      greatestUpdate(columns.faqsUpdatedAt, "faqs"), greatestUpdate(columns.knowledgeBasesUpdatedAt, "knowledge_bases"),
      greatestUpdate(columns.categoriesUpdatedAt, "knowledge_categories"));
  auto row = db.queryOne(probe);
  if (!row) return fail(row.error().message);
  if (!*row) return fail("change probe returned no row");
  KnowledgeProbe p;
  const size_t n = (*row)->size();
  for (size_t i = 0; i + 1 < n; ++i) p.values.push_back((*row)->opt(i));
  p.unsettled = (*row)->integer(n - 1, 0) != 0;
  return p;
}

Result<std::shared_ptr<const KnowledgeIndex>> loadKnowledgeIndex(Database& db, int64_t companyId,
                                                                 KnowledgeProbe probe) {
  const bool scoped = companyId > 0;
  auto faqRows = db.query(scoped ? "SELECT id, question, answer, category FROM faqs\n"
                                   "WHERE is_active = 1 AND (company_id = ? OR company_id IS NULL)"
                                 : "SELECT id, question, answer, category FROM faqs WHERE is_active = 1",
                          scoped ? SqlParams{companyId} : SqlParams{});
  if (!faqRows) return fail("faqs: " + faqRows.error().message);
  auto kbRows = db.query(
      "SELECT kb.id, kb.keywords, kb.title, kb.content, kc.name\n"
      "FROM knowledge_bases kb\n"
      "LEFT JOIN knowledge_categories kc ON kb.category_id = kc.id\n"
      "WHERE kb.is_active = 1");
  if (!kbRows) return fail("knowledge_bases: " + kbRows.error().message);

  auto toData = [](std::vector<Row>& rows, bool labelled) {
    std::vector<KnowledgeTable::RowData> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
      KnowledgeTable::RowData d;
      d.id = r.integer(0);
      for (size_t c = 0; c < KnowledgeTable::kColumns; ++c) d.columns[c] = r.opt(c + 1);
      if (labelled) d.label = r.opt(KnowledgeTable::kColumns + 1);
      out.push_back(std::move(d));
      r = Row(nullptr, {});  // let the text go as it is copied
    }
    rows.clear();
    return out;
  };
  auto index = std::make_shared<KnowledgeIndex>();
  auto faqs = KnowledgeTable::build(toData(*faqRows, false));
  if (!faqs) return fail(faqs.error().message);
  auto kb = KnowledgeTable::build(toData(*kbRows, true));
  if (!kb) return fail(kb.error().message);
  index->faqs = std::move(*faqs);
  index->knowledge = std::move(*kb);
  index->probe = std::move(probe);
  return std::shared_ptr<const KnowledgeIndex>(std::move(index));
}

}  // namespace velmora
