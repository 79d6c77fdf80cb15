/*
 * Writes JSON values out as answer text and reads typed members back from request bodies. Writing
 * is a recursive walk: encodeJson hands the tree to writeValue, which appends every piece to one
 * string. Reading starts with decodeJsonObject, whose object is then passed to the read functions
 * one key at a time. Bad input comes back as a returned error, since parsing is set not to throw.
 */
#include "admin/json_out.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/json_text.hpp"

namespace velmora::admin {

namespace {

// Without a precision argument to_chars gives the shortest text that reads back as the same
// double, which fits the 64 bytes in both formats, so r.ec needs no test.
void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such numbers; never produced by the handlers
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Very small and very large values go out with an exponent (1e21 as "1e+21") instead of long
  // runs of zeros. Zero is excluded because it is below 1e-6 and would otherwise print as "0e+00".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  else r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void writeValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: writeDouble(out, v.get<double>()); break;
    case Json::value_t::string: appendJsonString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Members go out in the container's own order, so whoever builds the object decides the
      // order of the text.
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, k);
        out.push_back(':');
        writeValue(out, e);
      }
      out.push_back('}');
      break;
    }
    default: out += "null"; break;  // binary and discarded values are never built here
  }
}

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

Status typeError(const Json& v, const char* key, const char* want) {
  return fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", typeName(v), key, want));
}

}  // namespace

std::string encodeJson(const Json& value) {
  std::string out;
  writeValue(out, value);
  out.push_back('\n');
  return out;
}

Json sortedObject(std::map<std::string, Json> members) {
  Json j = Json::object();
  // The map iterates in ascending key order and Json appends new keys at its end, which is how the
  // sorting survives.
  for (auto& [k, v] : members) j[k] = std::move(v);
  return j;
}

Json deviceAlertJson(const DeviceAlert& alert) {
  if (alert.kind.empty()) return nullptr;
  // The order written here is not the order sent: sortedObject puts cleared and cleared_at first,
  // then kind, raised_at and since.
  return sortedObject({{"kind", alert.kind},
                       {"since", alert.since},
                       {"raised_at", alert.raisedAt},
                       {"cleared", alert.cleared},
                       {"cleared_at", alert.cleared ? Json(alert.clearedAt) : Json(nullptr)}});
}

Result<Json> decodeJsonObject(std::string_view body) {
  // A blank body gets its own error text, ahead of the parser's general one.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("EOF");
  Json parsed = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return fail("invalid character in JSON body");
  if (!parsed.is_object()) return fail(fmt::format("json: cannot unmarshal {} into object", typeName(parsed)));
  return parsed;
}

Status readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_string()) return typeError(*it, key, "string");
  out = it->get<std::string>();
  return ok();
}

Status readInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return ok();
  }
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return typeError(*it, key, "int");
    out = static_cast<int64_t>(u);
    return ok();
  }
  // Numbers with a fraction or an exponent parse as floats and end here, so 5.0 is refused
  // although its value is whole.
  return typeError(*it, key, "int");
}

Status readNumber(const Json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_number()) return typeError(*it, key, "float64");
  out = it->get<double>();
  return ok();
}

Status readOptionalInt(const Json& obj, const char* key, std::optional<int64_t>& out) {
  // Unlike the other readers, this one clears the caller's value first, so absent, null and a
  // wrong type all leave nullopt.
  out.reset();
  auto it = obj.find(key);
  // This lookup can't be left to readInt, which succeeds on an absent key without touching v; the
  // result would then be 0 instead of nullopt.
  if (it == obj.end() || it->is_null()) return ok();
  int64_t v = 0;
  if (auto s = readInt(obj, key, v); !s) return s;
  out = v;
  return ok();
}

}  // namespace velmora::admin
