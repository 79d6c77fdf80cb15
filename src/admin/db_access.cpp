/*
 * Decides whether the database can be used, answers requests when it cannot or when a statement
 * fails, and offers helpers for id lookups and search patterns.
 */
#include "admin/db_access.hpp"

#include "admin/envelope.hpp"

namespace velmora::admin {

bool dbReady(const Database* db) { return db != nullptr && !db->isClosed(); }

bool answerDbUnavailable(const Database* db, const Clock& clock, httplib::Response& res) {
  if (dbReady(db)) return false;
  writeDashError(res, clock, 503, "DB_UNAVAILABLE", "Database Master Data tidak tersedia.");
  return true;
}

void answerDbError(Logger& log, const Clock& clock, httplib::Response& res, std::string_view message,
                   const Error& error) {
  log.line("[ADMIN-API][ERROR] {} Database: {}", message, error.message);
  writeDashError(res, clock, 500, "DB_ERROR", message, kDbErrorDetail);
}

int64_t findId(Database& db, std::string_view sql, const SqlParams& params) {
  auto row = db.queryOne(sql, params);
  // Covers a failed query, no matching row and a row without columns, in that order, so nothing is
  // dereferenced too early.
  if (!row || !*row || (*row)->size() == 0) return 0;
  return (*row)->integer(size_t{0}, 0);
}

std::string likeContains(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    // "!" is escaped too, or it would act on the character after it: "50%_a!" becomes
    // "%50!%!_a!!%".
    if (c == '%' || c == '_' || c == '!') pattern += '!';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

}  // namespace velmora::admin
