// JSON as the admin API writes and reads it. Answers are one JSON value and a line feed, with
// "<", ">" and "&" inside strings written as \u003c, \u003e and \u0026 so a body can never be
// taken for markup. Records keep the field order they are built in (ordered_json); free-form
// objects are built as plain nlohmann::json, whose keys are sorted, and keep that order here.
// Request bodies are decoded with the rules of the panel's clients: unknown keys are ignored,
// a missing key or null keeps the zero value, and a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "admin/admin_hooks.hpp"
#include "core/result.hpp"

namespace velmora::admin {

using Json = nlohmann::ordered_json;

// The text of one answer: the value, then "\n". Invalid UTF-8 is written as U+FFFD; whole
// floating-point numbers carry no ".0" (75 rather than 75.0).
std::string encodeJson(const Json& value);

// A free-form object built from `members`: its keys in ascending byte order.
Json sortedObject(std::map<std::string, Json> members);
// The device's alert as {"kind", "since", "raised_at", "cleared", "cleared_at"}; null when none
// was raised (empty kind).
Json deviceAlertJson(const DeviceAlert& alert);

// Parses a request body that must hold a JSON object. The error text names what was wrong.
Result<Json> decodeJsonObject(std::string_view body);

// Typed members of a decoded object. A missing member or null leaves `out` unchanged; a value
// of another type is an error naming the key.
Status readString(const Json& obj, const char* key, std::string& out);
Status readInt(const Json& obj, const char* key, int64_t& out);
Status readNumber(const Json& obj, const char* key, double& out);
// An integer or null; absent and null both give nullopt.
Status readOptionalInt(const Json& obj, const char* key, std::optional<int64_t>& out);

}  // namespace velmora::admin
