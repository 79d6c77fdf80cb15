// The answer shapes of the admin API: the envelope of every "/api/admin/" route
// ({"success", "data" | "error", "meta"}), plain JSON objects for the monitoring routes, and
// the plain-text errors of the routes that answer in text. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>

#include "admin/json_out.hpp"
#include "core/clock.hpp"

namespace velmora::admin {

inline constexpr const char* kApiVersion = "1.0.0";

// "req_" + 16 lowercase hex digits from 8 bytes of the OS random source; "req_<unix ns>" when
// that source fails.
std::string generateRequestID(const Clock& clock);

// {"timestamp" (RFC 3339 local, to the second), "version", "api_version", "request_id"}.
Json newDashAPIMeta(const Clock& clock);

// Success envelope around `data`, status 200 (201 for creates).
void writeDashSuccess(httplib::Response& res, const Clock& clock, Json data, int status = 200);
// Error envelope: {"code", "message", "detail", "field"}; "detail" and "field" (the request field a
// refusal is about) are left out when empty.
void writeDashError(httplib::Response& res, const Clock& clock, int status, std::string_view code,
                    std::string_view message, std::string_view detail = {}, std::string_view field = {});

// A JSON body (one value and a line feed) with "Content-Type: application/json".
void writeJson(httplib::Response& res, int status, const Json& body);
// The plain-text error form: the message and a line feed, "text/plain; charset=utf-8".
void writePlainError(httplib::Response& res, int status, std::string_view message);

}  // namespace velmora::admin
