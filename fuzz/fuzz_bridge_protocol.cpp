// The sidecar protocol on arbitrary lines: a line is a JSON record; message records become
// events or errors, key writes are decoded, base64 round-trips, stored credentials are read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "whatsapp/bridge_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bridge = velmora::wa::bridge;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (velmora::base64Encode(line).size() % 4 != 0) std::abort();
  auto decoded = velmora::base64Decode(velmora::base64Encode(line));
  if (!decoded || *decoded != line) std::abort();
  (void)velmora::base64Decode(line);
  (void)bridge::ownJIDFromCreds(std::string(line));
  auto rec = nlohmann::json::parse(line, nullptr, false);
  if (rec.is_discarded()) return 0;
  if (rec.is_object()) {
    auto evt = bridge::parseMessageEvent(rec);
    if (evt && evt->Message.ImageMessage) (void)bridge::mediaRefToJson(evt->Message.ImageMessage->Media);
    if (evt && evt->Message.DocumentMessage) (void)bridge::mediaRefToJson(evt->Message.DocumentMessage->Media);
    if (rec.contains("data")) (void)bridge::parseKeyWrites(rec["data"]);
  }
  (void)bridge::parseKeyWrites(rec);
  if (rec.is_number_integer()) (void)bridge::closeAction(rec.get<int>(), false);
  return 0;
}
