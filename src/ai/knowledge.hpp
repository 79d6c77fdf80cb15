// Knowledge lookup before the model is asked: the guest's question is normalised, reduced to
// at most six keywords and matched in SQL against the panel's FAQ table and knowledge base with
// a weighted score (one CASE term per column and keyword, plus a bonus for the whole phrase).
// The best rows become one text block: the official data of the system prompt and the fallback
// answer when the gateway fails. Every value reaches the database as a bound parameter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/knowledge_refresher.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"

namespace velmora {

// Lower case, only a-z, 0-9 and single spaces, no space at either end. Every other character
// (punctuation, line breaks, accented and non-Latin letters, emoji) separates words.
std::string bersihkanTeksKB(std::string_view text);

// True for the frequent question words, pronouns, forms of address and particles that are
// left out of the search (stopwordsKBPencarian).
bool isStopwordKB(std::string_view word);

// Keywords of a normalised message: distinct words of at least 2 characters that are not
// stopwords, in message order; when there are none, the distinct words of at least 2
// characters including stopwords. At most 6.
std::vector<std::string> kataKunciKB(std::string_view normalised);

inline constexpr size_t kMaxKataKunciKB = 6;

// A scored statement and its values in placeholder order.
struct ScoredQuery {
  std::string sql;
  SqlParams params;
  bool empty() const { return sql.empty(); }
};

// The FAQ statement (rows of the configured company and shared rows when companyId > 0, all
// active rows otherwise) and the knowledge-base statement (never company-scoped). Phrase terms
// are added only when the normalised message is at least 4 bytes long. Empty when there would
// be no match condition.
ScoredQuery buildFAQQuery(const std::string& normalised, const std::vector<std::string>& keywords, int64_t companyId);
ScoredQuery buildKBQuery(const std::string& normalised, const std::vector<std::string>& keywords);

// The search service. Thread-safe (the pool serialises connections; the index is immutable).
class KnowledgeSearch {
 public:
  // db may be null (no database connection): every search then finds nothing. With an index
  // (KNOWLEDGE_SEARCH=index) the two tables are searched in memory whenever the refresher holds
  // one, with the statements' results; without one the statements run.
  KnowledgeSearch(Database* db, const Lifecycle& lifecycle, Logger& log, int64_t companyId,
                  const KnowledgeIndexRefresher* index = nullptr);

  // The FAQ block followed by the knowledge-base block, trimmed; empty when nothing matched or
  // the search did not run (no database, shutting down, queries failed).
  std::string cariDiKnowledgeBase(std::string_view pesan);

  // Up to 3 FAQ rows as "Q(<category>): <question>\nA: <answer>\n\n". A failing query logs
  // "[WARN] Gagal query faqs: <error>" and gives empty text.
  std::string cariDiFAQ(const std::string& normalised, const std::vector<std::string>& keywords);
  // Up to 4 knowledge-base rows as "[<category or Umum>] <title>:\n<content>\n\n". A failing
  // query logs "[WARN] Gagal query knowledge_bases: <error>" and gives empty text.
  std::string cariDiKB(const std::string& normalised, const std::vector<std::string>& keywords);

 private:
  Database* db_;
  const Lifecycle& lifecycle_;
  Logger& log_;
  const int64_t companyId_;
  const KnowledgeIndexRefresher* index_;  // null: always the statements
};

}  // namespace velmora
