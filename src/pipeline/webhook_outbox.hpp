// The durable outbox of panel webhooks: one row per webhook not yet delivered or given up, in
// the table `webhook_outbox` of the process's local SQLite file (LOCAL_STATE_DB). The file is
// shared with other tables of the process; this class opens its own connection (WAL journal,
// full sync, 5 s busy time-out), creates only its own table and never touches the others.
// It only stores rows; when to send, retry or drop them is PanelWebhooks' business.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"

struct sqlite3;

namespace velmora {

// One webhook waiting for delivery.
struct OutboxEntry {
  int64_t seq = 0;          // enqueue order, kept across restarts; per guest and kind, lower goes first
  std::string deliveryId;   // sent as X-Velmora-Delivery on every attempt
  std::string nomorWA;      // the guest the webhook is about (with the kind, its ordering key)
  std::string kind;         // "payment_confirmation", "general_handoff", ...
  std::string label;        // what the log lines name besides the guest (a handoff rule's name)
  std::string target;       // which configured base URL receives it: "local_panel" or "panel"
  std::string path;         // appended to that base URL, e.g. "/api/webhook/complaint"
  std::string body;         // the JSON text, sent as it is
  TimePoint createdAt;      // the give-up age counts from here
  int attempts = 0;         // attempts made so far
  TimePoint nextAttemptAt;  // not sent again before this
  std::string lastError;    // outcome of the last attempt, for people reading the file
  TimePoint failingSince;   // when its first attempt failed (the epoch while none has); once this
                            // is older than the head-of-line bound, later webhooks pass it
};

class WebhookOutbox {
 public:
  // Opens `path` (creating the file and the table when absent) and limits the file to its
  // owner: bodies carry guests' names and phone numbers. ":memory:" gives a private outbox that
  // lives as long as this object (nothing survives a restart). A table written by an earlier
  // version gets the columns it lacks; its rows load as they are.
  static Result<std::unique_ptr<WebhookOutbox>> open(const std::string& path);
  ~WebhookOutbox();
  WebhookOutbox(const WebhookOutbox&) = delete;
  WebhookOutbox& operator=(const WebhookOutbox&) = delete;

  // Every stored row, by seq. A failed row without a failingSince (written by an earlier
  // version, which kept none) gets its createdAt, the earliest its first attempt can have failed.
  Result<std::vector<OutboxEntry>> loadPending();
  // Stores a new row; seq and deliveryId must be unused.
  Status add(const OutboxEntry& entry);
  // Records a failed attempt of the row `entry.seq`: its attempts, nextAttemptAt, failingSince
  // and lastError.
  Status recordAttempt(const OutboxEntry& entry);
  // Forgets a row (delivered, refused or given up). A missing row is not an error.
  Status remove(int64_t seq);

 private:
  explicit WebhookOutbox(sqlite3* db) : db_(db) {}

  Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);
};

}  // namespace velmora
