/*
 * Keeps the identifiers of guests' unread messages and marks them read once the guest is answered
 * or staff take over. Receiving only records; the other two paths take the guest's whole list out
 * under mu_ and send it after releasing the lock. unread_ and guestOrder_ hold the same guests, so
 * they must change together.
 */
#include "whatsapp/read_receipts.hpp"

#include <algorithm>

namespace velmora::wa {

void ReadReceipts::rememberLocked(const std::string& guest, const MessageInfo& info) {
  if (info.ID.empty() || info.IsFromMe) return;
  auto [it, fresh] = unread_.try_emplace(guest);
  if (fresh) {
    // The new guest goes to the back and evictions come from the front, so the entry behind `it`
    // survives while kMaxGuests is at least 1.
    guestOrder_.push_back(guest);
    // The guest remembered longest goes first; its messages stay unmarked.
    while (guestOrder_.size() > kMaxGuests) {
      unread_.erase(guestOrder_.front());
      guestOrder_.pop_front();
    }
  }
  auto& list = it->second;
  // A message delivered again is remembered once.
  if (std::any_of(list.begin(), list.end(), [&](const Unread& u) { return u.ID == info.ID; })) return;
  list.push_back(Unread{info.Chat, info.ID});
  if (list.size() > kMaxPerGuest) list.pop_front();
}

std::vector<std::pair<JID, std::vector<std::string>>> ReadReceipts::takeLocked(const std::string& guest) {
  std::vector<std::pair<JID, std::vector<std::string>>> out;
  auto it = unread_.find(guest);
  if (it == unread_.end()) return out;
  for (const Unread& u : it->second) {
    // One mark covers one chat: messages 1, 2, 3 from chats A, B, A become A with 1 and 3, then B
    // with 2.
    auto chat = std::find_if(out.begin(), out.end(), [&](const auto& c) { return c.first.toString() == u.Chat.toString(); });
    if (chat == out.end()) chat = out.insert(out.end(), {u.Chat, {}});
    chat->second.push_back(u.ID);
  }
  unread_.erase(it);
  if (auto pos = std::find(guestOrder_.begin(), guestOrder_.end(), guest); pos != guestOrder_.end()) guestOrder_.erase(pos);
  return out;
}

void ReadReceipts::received(const std::string& guest, const MessageInfo& info) {
  if (!enabled_) return;
  MutexLock lock(mu_);
  rememberLocked(guest, info);
}

void ReadReceipts::answered(const std::string& guest, const std::vector<MessageEvent>& messages) {
  if (!enabled_ || messages.empty()) return;
  std::vector<std::pair<JID, std::vector<std::string>>> chats;
  {
    MutexLock lock(mu_);
    // Adds messages not in the list, such as ones dropped by a limit; those still listed are
    // skipped by ID.
    for (const auto& evt : messages) rememberLocked(guest, evt.Info);
    chats = takeLocked(guest);
  }
  mark(guest, chats);
}

void ReadReceipts::takenByStaff(const std::string& guest) {
  if (!enabled_) return;
  std::vector<std::pair<JID, std::vector<std::string>>> chats;
  {
    MutexLock lock(mu_);
    chats = takeLocked(guest);
  }
  mark(guest, chats);
}

void ReadReceipts::mark(const std::string& guest, const std::vector<std::pair<JID, std::vector<std::string>>>& chats) {
  // Outside the lock: the backend's call may wait for the sidecar.
  for (const auto& [chat, ids] : chats) {
    // The identifiers have already left the list, so a failed mark is logged and not retried here.
    if (Status s = client_.markRead(chat, ids); !s)
      log_.line("[WARN] Tanda dibaca untuk {} pesan tamu {} tidak terkirim: {}", ids.size(), guest, s.error().message);
  }
}

}  // namespace velmora::wa
