#include "admin/db_access.hpp"

#include "admin/envelope.hpp"

namespace velmora::admin {

bool dbReady(const Database* db) { return db != nullptr && !db->isClosed(); }

bool answerDbUnavailable(const Database* db, const Clock& clock, httplib::Response& res) {
  if (dbReady(db)) return false;
  writeDashError(res, clock, 503, "DB_UNAVAILABLE", "Database Master Data tidak tersedia.");
  return true;
}

int64_t findId(Database& db, std::string_view sql, const SqlParams& params) {
  auto row = db.queryOne(sql, params);
  if (!row || !*row || (*row)->size() == 0) return 0;
  return (*row)->integer(size_t{0}, 0);
}

}  // namespace velmora::admin
