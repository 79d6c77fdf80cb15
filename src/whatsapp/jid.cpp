/*
 * Converts addresses between text and their parts. Parsing cuts at '@' first, then takes the
 * device after ':' and last drops the agent after '.', each step shortening the user part.
 */
#include "whatsapp/jid.hpp"

#include <charconv>

namespace velmora::wa {

std::string JID::toString() const {
  if (User.empty()) return Server;
  if (Device > 0) return User + ":" + std::to_string(Device) + "@" + Server;
  return User + "@" + Server;
}

Result<JID> parseJID(std::string_view text) {
  if (text.empty()) return fail("alamat WhatsApp kosong");
  auto at = text.find('@');
  if (at == std::string_view::npos) return JID{"", 0, std::string(text)};  // a bare server
  std::string_view user = text.substr(0, at);
  std::string_view server = text.substr(at + 1);
  if (server.empty() || server.find('@') != std::string_view::npos)
    return fail("alamat WhatsApp tidak valid: " + std::string(text));

  JID jid;
  jid.Server = std::string(server);
  if (auto colon = user.find(':'); colon != std::string_view::npos) {
    std::string_view device = user.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(device.data(), device.data() + device.size(), value);
    // from_chars stops at the first non-digit, so "12a" fails the end check. 65536 must be refused
    // here because the cast below would turn it into 0.
    if (device.empty() || ec != std::errc() || end != device.data() + device.size() || value > 65535)
      return fail("bagian device alamat WhatsApp tidak valid: " + std::string(text));
    jid.Device = static_cast<uint16_t>(value);
    user = user.substr(0, colon);
  }
  // "user.agent": the agent byte of older multi-device addresses carries no meaning here.
  if (auto dot = user.find('.'); dot != std::string_view::npos && jid.Server != kGroupServer) user = user.substr(0, dot);
  jid.User = std::string(user);
  return jid;
}

}  // namespace velmora::wa
