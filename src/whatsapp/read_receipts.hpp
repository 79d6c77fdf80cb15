// Read receipts for guests: a guest sees the blue ticks once the hotel has read the message.
// The assistant counts as having read a guest's messages when its answer to them was delivered,
// and staff when they take the guest's chat with a command (a reply staff type on the hotel's
// phone is marked read by the phone itself). Messages the assistant stays silent on (the chat
// is with staff) are remembered per guest, bounded, until one of the two happens.
//
// Marking read is a courtesy: a failure is logged and changes nothing else, and with the
// setting off (WA_READ_RECEIPTS=0) nothing is marked. Thread-safe.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "whatsapp/client.hpp"

namespace velmora::wa {

class ReadReceipts {
 public:
  // Remembered at most: this many guests, and per guest this many messages (the newest).
  static constexpr size_t kMaxGuests = 4096;
  static constexpr size_t kMaxPerGuest = 64;

  ReadReceipts(Client& client, Logger& log, bool enabled) : client_(client), log_(log), enabled_(enabled) {}

  bool enabled() const { return enabled_; }

  // A message of `guest` (the pipeline's guest number) was taken up: remembered until read.
  void received(const std::string& guest, const MessageInfo& info);
  // The answer to `messages` was delivered: they and every message of the guest remembered
  // before them are marked read, one call per chat.
  void answered(const std::string& guest, const std::vector<MessageEvent>& messages);
  // Staff took the guest's chat: every remembered message of the guest is marked read.
  void takenByStaff(const std::string& guest);

 private:
  struct Unread {
    JID Chat;
    std::string ID;
  };
  // Takes the guest's remembered messages out, grouped by chat in their order.
  std::vector<std::pair<JID, std::vector<std::string>>> takeLocked(const std::string& guest) REQUIRES(mu_);
  void rememberLocked(const std::string& guest, const MessageInfo& info) REQUIRES(mu_);
  void mark(const std::string& guest, const std::vector<std::pair<JID, std::vector<std::string>>>& chats);

  Client& client_;
  Logger& log_;
  const bool enabled_;
  Mutex mu_;
  std::map<std::string, std::deque<Unread>> unread_ GUARDED_BY(mu_);
  std::deque<std::string> guestOrder_ GUARDED_BY(mu_);  // guests in the order first remembered
};

}  // namespace velmora::wa
