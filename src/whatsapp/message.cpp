#include "whatsapp/message.hpp"

namespace velmora::wa {

namespace {

// The other party of a one-to-one chat: the writer of a guest's message, the chat itself for
// one typed on the hotel's account.
const JID& counterpart(const MessageInfo& info) { return info.IsFromMe ? info.Chat : info.Sender; }

bool knownPhoneAlt(const MessageInfo& info) {
  return info.SenderAlt.Server == kDefaultUserServer && !info.SenderAlt.User.empty();
}

}  // namespace

const char* mediaTypeName(MediaType type) {
  switch (type) {
    case MediaType::Document: return "document";
    case MediaType::Video: return "video";
    case MediaType::Audio: return "audio";
    case MediaType::Image: break;
  }
  return "image";
}

std::string personNumber(const MessageInfo& info) {
  const JID& who = counterpart(info);
  if (who.Server == kHiddenUserServer && knownPhoneAlt(info)) return info.SenderAlt.User;
  return who.User;
}

bool numberIsHidden(const MessageInfo& info) {
  return counterpart(info).Server == kHiddenUserServer && !knownPhoneAlt(info);
}

}  // namespace velmora::wa
