// An in-process copy of the two knowledge tables that answers the FAQ and knowledge-base
// statements without the database: the same rows in the same order (score from the same weights,
// then newest first, the same limits). Matching follows LOWER(column) LIKE '%pattern%' under
// utf8mb4_unicode_ci through the fold of like_fold.hpp. Each table keeps its rows' text in one
// buffer and a word index: the distinct folded words (maximal runs of letters and digits) with
// the row columns each occurs in. A keyword (letters and digits only) is inside a column exactly
// when it is inside one of the column's words; a phrase with spaces is first narrowed to the
// columns holding its words, then checked on their folded text.
//
// An index is immutable once built: any number of threads may search it at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.hpp"
#include "core/result.hpp"

namespace velmora {

// One searched table: three text columns per row, plus a label that is shown but never matched
// (the knowledge base's category name).
class KnowledgeTable {
 public:
  static constexpr size_t kColumns = 3;

  struct RowData {
    int64_t id = 0;
    std::array<std::optional<std::string>, kColumns> columns;  // NULL never matches
    std::optional<std::string> label;
  };

  // The score of each column: for the whole normalised message (phrase) and per keyword.
  struct Weights {
    std::array<int, kColumns> phrase;
    std::array<int, kColumns> keyword;
  };

  // A row the search returned; views into the table.
  struct Hit {
    int64_t id = 0;
    int score = 0;
    std::array<std::optional<std::string_view>, kColumns> columns;
    std::optional<std::string_view> label;
  };

  KnowledgeTable() = default;
  // Rows in any order; ids are unique. Fails when the text passes 4 GiB.
  static Result<KnowledgeTable> build(std::vector<RowData> rows);

  // The rows of "ORDER BY score DESC, id DESC LIMIT `limit`" among those with a score above 0.
  // The phrase counts only when `normalised` is at least 4 bytes long (as in the statements).
  std::vector<Hit> search(std::string_view normalised, const std::vector<std::string>& keywords,
                          const Weights& weights, size_t limit) const;

  size_t rowCount() const { return ids_.size(); }
  // Bytes of the rows' text as loaded, and bytes this table holds (text, index, row records).
  size_t textBytes() const { return text_.size(); }
  size_t memoryBytes() const;

 private:
  struct Cell {
    uint32_t offset = 0;
    uint32_t size = kNull;
    static constexpr uint32_t kNull = UINT32_MAX;
  };
  struct Scratch;

  std::optional<std::string_view> cell(const Cell& c) const;
  // Calls visit(word) for each word of the index that contains `part`.
  template <typename Visit>
  void forWordsContaining(std::string_view part, Visit&& visit) const;
  void addKeywordTerm(std::string_view pattern, const std::array<int, kColumns>& weights, Scratch& s) const;
  void addPhraseTerm(std::string_view phrase, const std::array<int, kColumns>& weights, Scratch& s) const;

  // Rows in ascending id order.
  std::vector<int64_t> ids_;
  std::vector<std::array<Cell, kColumns + 1>> cells_;  // the columns, then the label
  std::string text_;                                    // every cell's text, back to back
  // The word index: words_ holds each distinct folded word followed by '\0'; wordStart_[w] is
  // where word w begins (one extra entry: the end); the columns holding word w are
  // postings_[postingStart_[w] .. postingStart_[w + 1]), each row << 2 | column, ascending.
  std::string words_;
  std::vector<uint32_t> wordStart_;
  // The words holding each pair of letters or digits (36 x 36 pairs): bigramStart_[b] ..
  // bigramStart_[b + 1] in bigramWords_, ascending. A part of two or more characters is looked
  // for only in the words of its rarest pair.
  std::vector<uint32_t> bigramStart_;
  std::vector<uint32_t> bigramWords_;
  std::vector<uint32_t> postingStart_;
  std::vector<uint32_t> postings_;
};

// What the change probe reads: row counts, greatest ids and update times of the three tables
// and the server's own last-change time of each. Equal probes mean the tables did not change,
// except within the second of `unsettled`.
struct KnowledgeProbe {
  std::vector<std::optional<std::string>> values;
  // A table changed within the server's current second: a later change in the same second
  // would leave the probe as it is, so the next check rebuilds regardless.
  bool unsettled = false;
  bool operator==(const KnowledgeProbe& o) const { return values == o.values; }
};

// Which of the three tables carry an updated_at column. The panel's tables are known to have
// only the columns the statements read (knowledge_categories only id and name), so the probe
// reads updated_at only where the server lists one.
struct KnowledgeProbeColumns {
  bool faqsUpdatedAt = false;
  bool knowledgeBasesUpdatedAt = false;
  bool categoriesUpdatedAt = false;
};

// The updated_at columns of faqs, knowledge_bases and knowledge_categories in the current
// database, from information_schema.COLUMNS.
Result<KnowledgeProbeColumns> lookUpKnowledgeProbeColumns(Database& db);

// Row counts and greatest ids of the three tables, the server's last-change times, and the
// greatest updated_at of the tables `columns` names (a NULL in its place for the others, so
// probes stay comparable). Without `columns`: no updated_at at all.
Result<KnowledgeProbe> probeKnowledgeTables(Database& db, const KnowledgeProbeColumns& columns = {});

// Both tables as the two statements see them: the active FAQs of the company (and the shared
// ones) when companyId > 0, every active FAQ otherwise; every active knowledge-base row with its
// category name.
struct KnowledgeIndex {
  KnowledgeTable faqs;
  KnowledgeTable knowledge;
  KnowledgeProbe probe;  // read before the rows

  size_t textBytes() const { return faqs.textBytes() + knowledge.textBytes(); }
  size_t memoryBytes() const { return faqs.memoryBytes() + knowledge.memoryBytes(); }
};

// Reads the rows and builds the index; `probe` was read just before, so a change that lands
// while the rows are read shows up as a different probe at the next check.
Result<std::shared_ptr<const KnowledgeIndex>> loadKnowledgeIndex(Database& db, int64_t companyId,
                                                                 KnowledgeProbe probe);

// The weights of the FAQ statement (question, answer, category) and of the knowledge-base
// statement (keywords, title, content), and their row limits.
inline constexpr KnowledgeTable::Weights kFAQWeights{{25, 15, 0}, {10, 4, 3}};
inline constexpr KnowledgeTable::Weights kKBWeights{{25, 20, 15}, {10, 6, 2}};
inline constexpr size_t kFAQLimit = 3;
inline constexpr size_t kKBLimit = 4;

}  // namespace velmora
