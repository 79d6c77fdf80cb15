// The database checks the route groups share: whether the database can be used, the 503 answer
// when it cannot, and the id of a live row.
#pragma once

#include <cstdint>
#include <string_view>

#include <httplib.h>

#include "core/clock.hpp"
#include "core/database.hpp"

namespace velmora::admin {

// Whether `db` is given and connected.
bool dbReady(const Database* db);

// 503 DB_UNAVAILABLE when the database is not connected; true when it was answered.
bool answerDbUnavailable(const Database* db, const Clock& clock, httplib::Response& res);

// The id of a live row found by a one-column query; 0 when none or on failure.
int64_t findId(Database& db, std::string_view sql, const SqlParams& params);

}  // namespace velmora::admin
