// One turn of a guest conversation as the bot remembers it: who spoke and what was said.
// The same shape is used for the in-memory context window of a chat session and for rows
// read back from the stored chat history.
#pragma once

#include <string>

namespace velmora {

// Roles of a turn: the guest, the bot, and staff replying from the hotel's own account.
inline constexpr const char* kRoleUser = "user";
inline constexpr const char* kRoleModel = "model";
inline constexpr const char* kRoleGuestServices = "guest_services";

struct TurnChat {
  std::string Role;  // "user", "model" or "guest_services"
  std::string Teks;  // the message text

  bool operator==(const TurnChat&) const = default;
};

}  // namespace velmora
