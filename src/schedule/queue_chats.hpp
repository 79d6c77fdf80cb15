// The chat each guest queued outside working hours wrote from, kept in the process's own local
// state file (LOCAL_STATE_DB, table `offline_queue_chats`).
//
// bot_offline_queues.original_wa holds the guest's number, which is what the panel shows. The
// chat to answer is "<number>@s.whatsapp.net" for most guests, but a guest addressed by linked
// identity ("…@lid") wrote from that chat, and when the library knows no phone number for the
// identity the number is the identity's own digits, which no rule tells apart from a phone
// number. The queue therefore keeps the chat here when it queues the guest, and the dispatcher
// answers it at opening time.
//
// An entry lives as long as its guest keeps writing at night; one not refreshed for
// kSimpanChatAntrian is dropped on the next write. Thread-safe (one connection, serialised).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"

struct sqlite3;

namespace velmora {

// How long a queued guest's chat is kept after the guest's last message outside working hours.
inline constexpr Duration kSimpanChatAntrian = std::chrono::hours(24 * 30);

class QueueChatStore {
 public:
  // Opens (creating) the table in `path`, a file private to its owner; ":memory:" keeps the
  // chats for the life of the process only.
  static Result<std::unique_ptr<QueueChatStore>> open(const std::string& path, const Clock& clock);
  ~QueueChatStore();
  QueueChatStore(const QueueChatStore&) = delete;
  QueueChatStore& operator=(const QueueChatStore&) = delete;

  // Keeps `chat` ("…@s.whatsapp.net" or "…@lid") as the chat to answer the guest nomorWA in,
  // replacing an earlier one, and drops entries older than kSimpanChatAntrian.
  Status remember(const std::string& nomorWA, const std::string& chat);
  // The chat kept for nomorWA; nullopt when there is none.
  Result<std::optional<std::string>> chatFor(const std::string& nomorWA);

 private:
  QueueChatStore(sqlite3* db, const Clock& clock) : db_(db), clock_(clock) {}

  Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);
  const Clock& clock_;
};

}  // namespace velmora
