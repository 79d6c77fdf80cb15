/*
 * Builds the JSON envelope of the admin answers: a success flag, then data or an error, then a
 * meta block made anew for each answer. Both envelope writers end in writeJson, which encodes the
 * body and sets the status; the plain-text error goes round the envelope.
 */
#include "admin/envelope.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "core/time_format.hpp"

namespace velmora::admin {

std::string generateRequestID(const Clock& clock) {
  unsigned char bytes[8];
  // Normally the id is "req_" and 16 hex digits from 8 random bytes. If the random source fails,
  // the clock's nanoseconds stand in, so an answer still gets an id, though two calls at the same
  // clock reading would share it.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
    return fmt::format("req_{}", ns);
  }
  std::string id = "req_";
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

Json newDashAPIMeta(const Clock& clock) {
  Json meta = Json::object();
  meta["timestamp"] = formatRFC3339Local(clock.now());
  meta["version"] = kApiVersion;
  meta["api_version"] = kApiVersion;
  meta["request_id"] = generateRequestID(clock);
  return meta;
}

void writeDashSuccess(httplib::Response& res, const Clock& clock, Json data, int status) {
  Json env = Json::object();
  env["success"] = true;
  env["data"] = std::move(data);
  env["meta"] = newDashAPIMeta(clock);
  writeJson(res, status, env);
}

void writeDashError(httplib::Response& res, const Clock& clock, int status, std::string_view code,
                    std::string_view message, std::string_view detail, std::string_view field) {
  Json err = Json::object();
  err["code"] = std::string(code);
  err["message"] = std::string(message);
  // Empty detail and field are left out altogether, so clients must treat both keys as optional.
  if (!detail.empty()) err["detail"] = std::string(detail);
  if (!field.empty()) err["field"] = std::string(field);
  Json env = Json::object();
  env["success"] = false;
  env["error"] = std::move(err);
  env["meta"] = newDashAPIMeta(clock);
  writeJson(res, status, env);
}

void writeJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(encodeJson(body), "application/json");
}

void writePlainError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  // Stops browsers from guessing a type other than plain text for the message.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

}  // namespace velmora::admin
