// The outside routines of a change of owner, bound to the WhatsApp reply sender: chat
// addresses arrive in their text form ("628111@s.whatsapp.net", "1234@lid") and are parsed
// here; the department contacts come from a lookup main passes in (the AI subsystem's
// getContact over the published panel configuration).
#pragma once

#include <functional>
#include <string>

#include "core/logger.hpp"
#include "state/ownership.hpp"
#include "whatsapp/reply.hpp"

namespace velmora {

// sender and log must outlive the returned callables. An address that does not parse is
// logged as a failed send ("[ERROR] Gagal kirim ke <address>: <error>") and nothing is sent.
OwnershipMessaging ownershipMessagingVia(wa::ReplySender& sender, Logger& log,
                                         std::function<std::string(const std::string& key)> getContact);

}  // namespace velmora
