/*
 * Builds the two callables that OwnershipTable uses to reach the outside: one parses the text
 * address before handing the message to the reply sender, the other is the caller's contact
 * lookup, moved in unchanged.
 */
#include "state/ownership_messaging.hpp"

#include "whatsapp/jid.hpp"

namespace velmora {

OwnershipMessaging ownershipMessagingVia(wa::ReplySender& sender, Logger& log,
                                         std::function<std::string(const std::string& key)> getContact) {
  OwnershipMessaging m;
  m.sendReplyJID = [&sender, &log](const std::string& chatJID, const std::string& text) {
    auto to = wa::parseJID(chatJID);
    if (!to) {
      log.line("[ERROR] Gagal kirim ke {}: {}", chatJID, to.error().message);
      return;
    }
    sender.sendReplyJID(*to, text);
  };
  m.getContact = std::move(getContact);
  return m;
}

}  // namespace velmora
