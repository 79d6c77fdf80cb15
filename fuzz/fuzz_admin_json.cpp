// The admin API's request decoding: a body must be one JSON object, typed members are read with
// the panel clients' rules, and what the API writes back is valid JSON with no raw markup.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "admin/json_out.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::admin;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto obj = decodeJsonObject(body);
  if (!obj) return 0;
  if (!obj->is_object()) std::abort();
  std::string s;
  int64_t i = 0;
  double d = 0;
  std::optional<int64_t> oi;
  for (const char* key : {"name", "id", "page", "price", "capacity", "url", "message", "company_id"}) {
    (void)readString(*obj, key, s);
    (void)readInt(*obj, key, i);
    (void)readNumber(*obj, key, d);
    (void)readOptionalInt(*obj, key, oi);
  }
  std::string out = encodeJson(*obj);
  if (out.find('<') != std::string::npos || out.find('>') != std::string::npos) std::abort();
  auto back = Json::parse(out, nullptr, false);
  if (back.is_discarded() || !back.is_object()) std::abort();
  return 0;
}
