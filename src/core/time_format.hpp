// Time and duration text in the forms the panel, the logs and the admin API share:
// MySQL timestamps in UTC, RFC 3339, and the hours-minutes-seconds duration notation
// ("24h0m0s", "1m30s", "45.25s", "1.5µs") with its parser ("90s", "1h30m", "250ms").
#pragma once

#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace velmora {

// strftime-style formatting in the machine's local zone / in UTC.
std::string formatLocal(TimePoint t, const char* pattern);
std::string formatUTC(TimePoint t, const char* pattern);

// "YYYY-MM-DD HH:MM:SS" in UTC: the form of every timestamp the system writes to the panel.
std::string mysqlTimestamp(TimePoint t);
inline std::string nowMySQL(const Clock& clock) { return mysqlTimestamp(clock.now()); }

// RFC 3339 with seconds: "2025-01-31T10:00:00Z" in UTC, or with the local offset
// ("2025-01-31T17:00:00+07:00"; "Z" when the local offset is zero).
std::string formatRFC3339UTC(TimePoint t);
std::string formatRFC3339Local(TimePoint t);
// As above with the given fixed offset in seconds east of UTC.
std::string formatRFC3339Offset(TimePoint t, int offsetSeconds);

// Parses "YYYY-MM-DD HH:MM:SS" (taken as UTC) or RFC 3339 (with Z, an offset, and an
// optional fraction). Error on anything else.
Result<TimePoint> parseTimestamp(std::string_view text);

// Duration notation: 0 -> "0s"; below a second "1ns", "1.5µs", "45.25ms"; else "1h2m3.5s"
// with leading zero units left out ("3m0s", "24h0m0s").
std::string formatDuration(Duration d);

// Parses a signed sequence of decimal numbers with optional fractions and units
// (ns, us, µs, ms, s, m, h), e.g. "90s", "1h30m", "-1.5h"; a bare "0" is valid.
// Errors read like `time: invalid duration "x"` or `time: missing unit in duration "5"`.
Result<Duration> parseDuration(std::string_view text);

// A string in double quotes with Go-style escapes (\" \\ \n \t \xNN for bytes that are not UTF-8).
std::string quoteGo(std::string_view text);

}  // namespace velmora
