// WhatsApp addresses. An address has a user part, a device part and a server part; its text
// form is "user@server", or "user:device@server" for one device of an account. The user part
// of a guest's address (the phone number on the phone-number server) keys every per-guest
// structure of the assistant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::wa {

// Accounts addressed by phone number.
inline constexpr std::string_view kDefaultUserServer = "s.whatsapp.net";
// Linked-identity accounts (the guest's number is hidden behind an identity).
inline constexpr std::string_view kHiddenUserServer = "lid";
// Group chats.
inline constexpr std::string_view kGroupServer = "g.us";
// Broadcast lists and the status-broadcast chat ("status@broadcast").
inline constexpr std::string_view kBroadcastServer = "broadcast";

struct JID {
  std::string User;
  uint16_t Device = 0;
  std::string Server;

  // "user@server", "user:device@server" when Device > 0, or just "server" when User is empty.
  std::string toString() const;
  // The account without its device part (Device = 0).
  JID toNonAD() const { return JID{User, 0, Server}; }
  bool isEmpty() const { return Server.empty(); }
  // True for "status@broadcast", the chat of status updates.
  bool isStatusBroadcast() const { return User == "status" && Server == kBroadcastServer; }
  bool isGroup() const { return Server == kGroupServer; }
  // True for a one-to-one chat with a person: addressed by phone number or by linked identity.
  // Groups, broadcast lists, status updates and channels ("newsletter") are not.
  bool isPersonChat() const { return !User.empty() && (Server == kDefaultUserServer || Server == kHiddenUserServer); }

  friend bool operator==(const JID&, const JID&) = default;
};

// An account address on a server: newJID("6281234567890", "s.whatsapp.net").
inline JID newJID(std::string user, std::string_view server) { return JID{std::move(user), 0, std::string(server)}; }

// Parses the text form: "user@server", "user:device@server", "user.agent:device@server" (the
// agent part is dropped) or a bare server name ("s.whatsapp.net"). Errors on an empty text,
// an empty server, or a device part that is not a number in 0..65535.
Result<JID> parseJID(std::string_view text);

}  // namespace velmora::wa
