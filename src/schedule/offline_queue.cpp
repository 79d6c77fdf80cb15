/*
 * Turns queue operations into SQL on bot_offline_queues, with times taken from the injected clock.
 * On intake, a guest's pending row is looked up, then inserted or updated, and the chat address
 * goes to the optional chat store. For dispatch, pending rows are read in batches, paired with
 * their stored chats, and moved by id between statuses. Failed statements on the queue table come
 * back as errors.
 */
#include "schedule/offline_queue.hpp"

#include "core/time_format.hpp"

namespace velmora {

namespace {

// Matches pending rows only, so a guest who writes again once the earlier row is processing or
// completed gets a new row.
constexpr const char* kSelectPendingByPhone =
    "SELECT id FROM bot_offline_queues WHERE phone_number = ? AND status = 'pending' LIMIT 1";
constexpr const char* kInsertQueue =
    "\n\t\t\tINSERT INTO bot_offline_queues (phone_number, sender_name, original_wa, status, message_count, "
    "last_message_at, created_at, updated_at)\n\t\t\tVALUES (?, ?, ?, 'pending', 1, ?, ?, ?)";
// NULLIF turns an empty name into NULL and COALESCE then falls back to the stored one, so a
// message without a name does not erase it.
constexpr const char* kUpdateQueue =
    "\n\t\t\tUPDATE bot_offline_queues \n\t\t\tSET message_count = message_count + 1, last_message_at = ?, "
    "sender_name = COALESCE(NULLIF(?, ''), sender_name), original_wa = ?, updated_at = ?\n\t\t\tWHERE id = ?";

constexpr const char* kCountRecentNotices =
    "\n\t\tSELECT COUNT(*) FROM crm_customer_histories \n\t\tWHERE crm_lead_id = ? AND role = 'model' \n\t\t  "
    "AND (message LIKE '%luar jam operasional%' OR message LIKE '%sedang offline%')\n\t\t  AND created_at >= ?";

// Column order matters: ambilAntrianPending reads these by position, so this query and the one
// with a bound limit must change together.
constexpr const char* kSelectPendingBatch =
    "\n\t\tSELECT id, phone_number, sender_name, original_wa, message_count \n\t\tFROM bot_offline_queues \n\t\t"
    "WHERE status = 'pending' \n\t\tORDER BY id ASC LIMIT 10";
constexpr const char* kSelectPendingBatchLimit =
    "\n\t\tSELECT id, phone_number, sender_name, original_wa, message_count \n\t\tFROM bot_offline_queues \n\t\t"
    "WHERE status = 'pending' \n\t\tORDER BY id ASC LIMIT ?";

constexpr const char* kSetCancelled = "UPDATE bot_offline_queues SET status = 'cancelled', updated_at = ? WHERE id = ?";
constexpr const char* kSetProcessing =
    "UPDATE bot_offline_queues SET status = 'processing', updated_at = ? WHERE id = ?";
constexpr const char* kSetPending = "UPDATE bot_offline_queues SET status = 'pending', updated_at = ? WHERE id = ?";
constexpr const char* kSetCompleted =
    "UPDATE bot_offline_queues SET status = 'completed', dispatched_at = ?, updated_at = ? WHERE id = ?";
constexpr const char* kSetCompletedReply =
    "UPDATE bot_offline_queues SET status = 'completed', last_reply = ?, dispatched_at = ?, updated_at = ? "
    "WHERE id = ?";

constexpr const char* kRecoverAll =
    "UPDATE bot_offline_queues SET status = 'pending', updated_at = ? WHERE status = 'processing'";
// In SQL a NULL updated_at is never less than the cutoff, so without the IS NULL test such a row
// would stay in processing.
constexpr const char* kRecoverOlder =
    "UPDATE bot_offline_queues SET status = 'pending', updated_at = ? "
    "WHERE status = 'processing' AND (updated_at IS NULL OR updated_at < ?)";

}  // namespace

Status OfflineQueue::tambahAtauUpdateAntrianOffline(const std::string& nomorWA, const std::string& senderName,
                                                     const std::string& chatAddress) {
  // Skipping counts as success, so an ok result does not prove that a row was written.
  if (!tersedia()) return ok();
  auto existing = db_.queryOne(kSelectPendingByPhone, {nomorWA});
  if (!existing) return tl::unexpected(existing.error());
  const std::string now = nowMySQL(clock_);
  // The panel reads original_wa as the guest's number; the chat to answer stays in this
  // process's own state.
  auto written = !existing->has_value()
                     ? db_.exec(kInsertQueue, {nomorWA, senderName, nomorWA, now, now, now})
                     : db_.exec(kUpdateQueue, {now, senderName, nomorWA, now, (*existing)->integer(0)});
  if (!written) return tl::unexpected(written.error());
  // Runs after the row is written, so an error from here still leaves the guest queued.
  if (chats_ && !chatAddress.empty()) return chats_->remember(nomorWA, chatAddress);
  return ok();
}

bool OfflineQueue::sudahKirimPesanOfflineBaru(const std::string& nomorWA) {
  if (!tersedia()) return false;
  auto id = crm_.getCrmLeadID(nomorWA);
  if (!id) return false;
  // The window slides with the clock: at 23:30 a notice stored at 19:30 or later still counts, one
  // from 19:29 does not.
  const std::string since = mysqlTimestamp(clock_.now() - kJendelaPesanOffline);
  auto count = db_.queryInt(kCountRecentNotices, {*id, since});
  return count && *count > 0;
}

Result<int64_t> OfflineQueue::jumlahPending() {
  return db_.queryInt("SELECT COUNT(*) FROM bot_offline_queues WHERE status = 'pending'");
}

Result<std::vector<QueueItem>> OfflineQueue::ambilAntrianPending(int limit) {
  auto rows = limit == 10 ? db_.query(kSelectPendingBatch) : db_.query(kSelectPendingBatchLimit, {limit});
  if (!rows) return tl::unexpected(rows.error());
  std::vector<QueueItem> items;
  for (const Row& r : *rows) {
    // Positions 0 to 4 are read below, so a shorter row is dropped first.
    if (r.size() < 5 || r.isNull(0)) continue;
    const int64_t id = r.integer(0, -1);
    if (id <= 0) continue;  // unreadable row
    QueueItem item{id, r.text(1), r.text(2), r.text(3), r.integer(4), {}};
    // A chat that cannot be read leaves the dispatcher to derive the address from the row.
    if (chats_ && !item.PhoneNumber.empty())
      if (auto chat = chats_->chatFor(item.PhoneNumber); chat && *chat) item.Chat = **chat;
    items.push_back(std::move(item));
  }
  return items;
}

// Only for statements whose placeholders are the time and then the id, in that order. The row's
// current status is not checked, and an id that matches nothing still returns ok.
Status OfflineQueue::setStatus(const char* sql, int64_t id) {
  const std::string now = nowMySQL(clock_);
  auto res = db_.exec(sql, {now, id});
  if (!res) return tl::unexpected(res.error());
  return ok();
}

Status OfflineQueue::tandaiCancelled(int64_t id) { return setStatus(kSetCancelled, id); }
// The updated_at written here is what pulihkanAntrianTertahan later measures a stuck row's age
// from.
Status OfflineQueue::tandaiProcessing(int64_t id) { return setStatus(kSetProcessing, id); }
Status OfflineQueue::kembalikanKePending(int64_t id) { return setStatus(kSetPending, id); }

Status OfflineQueue::tandaiCompleted(int64_t id) {
  const std::string now = nowMySQL(clock_);
  auto res = db_.exec(kSetCompleted, {now, now, id});
  if (!res) return tl::unexpected(res.error());
  return ok();
}

Status OfflineQueue::tandaiCompletedDenganBalasan(int64_t id, const std::string& reply) {
  const std::string now = nowMySQL(clock_);
  auto res = db_.exec(kSetCompletedReply, {reply, now, now, id});
  if (!res) return tl::unexpected(res.error());
  return ok();
}

// Both times come from one clock reading. With olderThan at 15 minutes and the clock at 08:20:00,
// rows last updated before 08:05:00 move and one updated exactly then stays.
Result<int64_t> OfflineQueue::pulihkanAntrianTertahan(std::optional<Duration> olderThan) {
  const TimePoint now = clock_.now();
  auto res = olderThan ? db_.exec(kRecoverOlder, {mysqlTimestamp(now), mysqlTimestamp(now - *olderThan)})
                       : db_.exec(kRecoverAll, {mysqlTimestamp(now)});
  if (!res) return tl::unexpected(res.error());
  return static_cast<int64_t>(res->affectedRows);
}

}  // namespace velmora
