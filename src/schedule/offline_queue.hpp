// The offline queue in bot_offline_queues: guests who wrote outside working hours, one
// "pending" row per number, answered by the dispatcher once the hotel opens. Rows move
// pending -> processing -> completed (or back to pending after a failed send); rows without a
// number or whose conversation staff own end "cancelled". The table is not scoped by company.
//
// Also answers whether an offline notice already went to a guest recently, so a guest who
// writes several messages at night gets the notice once.
//
// Thread-safe: plain statements on the shared pool. The queue upsert is a lookup followed by an
// insert or update; the message intake handles one message per sender at a time, which keeps
// one pending row per number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/result.hpp"
#include "schedule/queue_chats.hpp"
#include "state/crm_repository.hpp"

namespace velmora {

// How long a sent offline notice suppresses the next one.
inline constexpr Duration kJendelaPesanOffline = std::chrono::hours(4);

// A row left in "processing" for longer than this belongs to a pass that never finished.
inline constexpr Duration kBatasAntrianTertahan = std::chrono::minutes(15);

// One pending queue row.
struct QueueItem {
  int64_t ID = 0;
  std::string PhoneNumber;
  std::string SenderName;  // empty when NULL
  std::string OriginalWA;  // empty when NULL
  int64_t MessageCount = 0;
  // The chat the guest wrote from, kept in the local chat store when the guest was queued;
  // empty when it has none (no store, a row queued elsewhere or before it was kept).
  std::string Chat;
};

class OfflineQueue {
 public:
  // chats: where the chat each queued guest wrote from is kept (the local state file); null:
  // not kept, the dispatcher answers the address it derives from the row.
  OfflineQueue(Database& db, const Lifecycle& lifecycle, const Clock& clock, CrmRepository& crm,
               QueueChatStore* chats = nullptr)
      : db_(db), lifecycle_(lifecycle), clock_(clock), crm_(crm), chats_(chats) {}

  // Adds the guest to the queue (a new pending row with one message) or counts one more message
  // on the guest's pending row (an empty senderName keeps the stored name). original_wa holds
  // the guest's number, as the panel expects. chatAddress, the chat the guest wrote from
  // ("…@s.whatsapp.net" or "…@lid"), goes to the local chat store for the dispatcher; empty:
  // nothing is kept. Does nothing while shutting down or without a database connection.
  // Returns the first error (the statement's, then the chat store's).
  Status tambahAtauUpdateAntrianOffline(const std::string& nomorWA, const std::string& senderName,
                                        const std::string& chatAddress = "");

  // Whether a bot message recognised as an offline notice ("luar jam operasional" or "sedang
  // offline") was stored for the guest within the last 4 hours. False on any failure, so in
  // doubt the guest gets the notice again.
  bool sudahKirimPesanOfflineBaru(const std::string& nomorWA);

  // How many guests wait in the queue ("pending" rows).
  Result<int64_t> jumlahPending();

  // Up to `limit` pending rows, lowest id first, each with the chat kept for its number. Rows
  // without a readable id are skipped.
  Result<std::vector<QueueItem>> ambilAntrianPending(int limit = 10);

  // Status changes; their outcome is returned but the dispatcher ignores it.
  Status tandaiCancelled(int64_t id);
  Status tandaiProcessing(int64_t id);
  Status tandaiCompleted(int64_t id);
  Status tandaiCompletedDenganBalasan(int64_t id, const std::string& reply);
  Status kembalikanKePending(int64_t id);

  // Returns rows stuck in "processing" to "pending" so their guests are answered after all:
  // every such row when olderThan is none (at dispatcher start, when no pass of this process is
  // running), else those last updated more than olderThan ago. Returns how many rows moved.
  Result<int64_t> pulihkanAntrianTertahan(std::optional<Duration> olderThan);

 private:
  bool tersedia() const { return !lifecycle_.isShuttingDown() && !db_.isClosed(); }
  Status setStatus(const char* sql, int64_t id);

  Database& db_;
  const Lifecycle& lifecycle_;
  const Clock& clock_;
  CrmRepository& crm_;
  QueueChatStore* const chats_;
};

}  // namespace velmora
