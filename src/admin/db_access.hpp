// The database checks the route groups share: whether the database can be used, the 503 answer
// when it cannot, the 500 answer of a failed statement, the id of a live row, and LIKE patterns
// of a search word.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/logger.hpp"
#include "core/result.hpp"

namespace velmora::admin {

// Whether `db` is given and connected.
bool dbReady(const Database* db);

// 503 DB_UNAVAILABLE when the database is not connected; true when it was answered.
bool answerDbUnavailable(const Database* db, const Clock& clock, httplib::Response& res);

// 500 DB_ERROR for a statement that failed: `message` (what could not be done) and a fixed detail.
// The database's own text names tables, columns and values; it goes to the console only, as
// "[ADMIN-API][ERROR] <message> Database: <error>".
void answerDbError(Logger& log, const Clock& clock, httplib::Response& res, std::string_view message,
                   const Error& error);
inline constexpr const char* kDbErrorDetail = "Terjadi kesalahan pada database; rinciannya dicatat di log server.";

// The id of a live row found by a one-column query; 0 when none or on failure.
int64_t findId(Database& db, std::string_view sql, const SqlParams& params);

// A LIKE pattern matching the values that contain `text` as it is written: "%" and "_" in it
// match only themselves. The statement must say `column LIKE ? ESCAPE '!'` (kLikeEscape); "!"
// means the same in every SQL mode, unlike the backslash.
std::string likeContains(std::string_view text);
inline constexpr const char* kLikeEscape = " ESCAPE '!'";

}  // namespace velmora::admin
