// Notices to the hotel's web panel about conversations that need people: an escalation
// reminder (a guest writing while the bot is paused), a general handoff (a handoff rule or
// intent), a payment confirmation (restaurant reservation) and a complaint. Each notice is one
// JSON POST; its first attempt runs on a task of its own so a guest's reply never waits for the
// panel.
//
// Bodies: JSON objects of text values, keys in ascending order, compact, with full escaping
// ('"', '\\', control characters, and '<', '>', '&', U+2028, U+2029 as \u escapes; invalid
// UTF-8 as U+FFFD). Headers: Content-Type "application/json" and X-Velmora-Delivery, an id
// repeated on every attempt so the panel can drop repeats. A notice caused by a guest message
// derives its id from the guest, the message id and the kind (webhookDeliveryId), so the same
// message handled again after a crash repeats the id; other notices get a random one.
//
// Delivery: every notice is written to the durable outbox (webhook_outbox.hpp) before it is
// sent. A 2xx answer delivers it; a 4xx other than 408/429 drops it (the panel refused that
// body); anything else is tried again after growing pauses until the give-up age. Notices of one
// guest and one kind reach the panel in the order they were started, except that a notice failing
// for longer than the head-of-line bound stops holding back the later ones of its kind (it keeps
// being retried on its own). Different guests, and different kinds of one guest, never wait for
// each other, not even for a panel address that hangs until the time-out: retries run side by
// side, one at a time per guest and kind and at most kWorkerAttemptsPerKind at a time per kind.
// What is left in the outbox when the process ends is sent by the next one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/logger.hpp"
#include "core/metrics.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "pipeline/webhook_outbox.hpp"
#include "state/memory.hpp"
#include "state/turn_chat.hpp"

namespace velmora {

// What the handoff task needs of the chat sessions.
class HandoffSessions {
 public:
  virtual ~HandoffSessions() = default;
  // A copy of the guest's session turns; none when the guest has no session.
  virtual std::optional<std::vector<TurnChat>> snapshot(const std::string& nomorWA) = 0;
  // The guest's stored history (last turns, oldest first).
  virtual Result<std::vector<TurnChat>> loadStoredTurns(const std::string& nomorWA) = 0;
  // Pauses the bot for the guest when the guest has a session; nothing otherwise.
  virtual void pause(const std::string& nomorWA, int64_t minutes, const std::string& message) = 0;
};

// HandoffSessions over the process-wide chat session store.
class SesiChatHandoffSessions : public HandoffSessions {
 public:
  explicit SesiChatHandoffSessions(SesiChatStore& store) : store_(store) {}
  std::optional<std::vector<TurnChat>> snapshot(const std::string& nomorWA) override {
    return store_.snapshot(nomorWA);
  }
  Result<std::vector<TurnChat>> loadStoredTurns(const std::string& nomorWA) override {
    return store_.loadRiwayatChatDariDB(nomorWA);
  }
  void pause(const std::string& nomorWA, int64_t minutes, const std::string& message) override {
    store_.pause(nomorWA, minutes, message);
  }

 private:
  SesiChatStore& store_;
};

struct WebhookSettings {
  std::string localPanelBaseUrl = "http://127.0.0.1:8000";  // PANEL_WEBHOOK_BASE_URL
  std::string panelBaseUrl;                                 // LaravelAPIBaseURL (intent handoff only)
  int64_t companyId = 0;                                    // COMPANY_ID, sent as decimal text
  std::chrono::milliseconds timeout{10000};                 // per request
  // WEBHOOK_RETRY_MAX_AGE: a notice still not delivered this long after it was made is given up.
  Duration retryMaxAge = std::chrono::hours(24);
  // The pause after the first failed attempt; it doubles after each further one, up to the cap.
  Duration retryFirstPause = std::chrono::seconds(2);
  Duration retryMaxPause = std::chrono::minutes(5);
  // WEBHOOK_HEAD_OF_LINE_MAX: a notice whose attempts have been failing for this long no longer
  // holds back the later notices of its guest and kind; they are sent, and it is retried on its
  // own schedule until delivered, refused or given up.
  Duration headOfLineBound = std::chrono::seconds(30);
};

// The handoff task's inputs (a handoff rule or the built-in payment confirmation).
struct HandoffNotice {
  std::string nomorWA;
  std::string profileName;  // the guest profile's name; empty when not known yet
  std::string messageText;  // the guest's message that triggered the handoff
  std::string ruleName;
  std::string actionType;   // "restaurant_reservation": payment confirmation; else general handoff
  std::string trigger;      // the matched trigger; empty for the built-in option
  int64_t pauseMinutes = 30;
  std::string pauseMessage;
  std::string causeId = {};  // the id of the guest message that caused the handoff; empty: none
};

// A JSON object of text values in ascending key order with the escaping described above.
std::string encodeWebhookBody(const std::map<std::string, std::string>& fields);

// The payment-confirmation fields found for a handoff: the newest guest turn holding a
// recognised reservation form, else the current message when it is one.
std::map<std::string, std::string> paymentConfirmationBody(const HandoffNotice& notice,
                                                           const std::vector<TurnChat>& turns, int64_t companyId);

// Sender of the panel webhooks. The start* functions make the notice's first attempt on a task
// of its own and return at once; tasks are not counted in the process's active workers. The
// send* / run* functions do the same work on the calling thread (what each task runs). A notice
// whose first attempt fails stays in the outbox; a worker thread of this object sends it again
// (see the header comment for the rules), waiting through the injected clock. The worker only
// picks what is due: each attempt it starts runs on a thread of its own, so an attempt that
// hangs until the time-out holds back only the later attempts of its own guest and kind (and,
// when kWorkerAttemptsPerKind of them hang, the kind's other retries), never another kind.
//
// causeId, the last argument of each start* function (HandoffNotice::causeId for the handoff),
// is the id of the guest message that caused the notice; with one, the delivery id is derived
// from it, and a notice whose id is still pending here (the same message handled twice) is not
// queued a second time: a line says so and only the first one is sent. Without one (empty), the
// delivery id is random.
//
// A notice that has to wait behind an earlier notice of the same guest and kind is not sent by
// its task: the worker sends it once the earlier one is settled or has been failing for the
// head-of-line bound, and the first-attempt line is logged then. While such an earlier notice
// is still failing, the worker tries it again each time a later one of its guest and kind falls
// due, just before that one, so when the panel comes back after an outage they still arrive in
// the order they were started (unless the panel comes back between those two attempts).
// The log lines of a first attempt are the same whoever makes it; later attempts log
// "[WEBHOOK] Kirim ulang <kind> untuk <nomor> (percobaan <n>): <Status: s | error>", giving up
// logs "[WEBHOOK] Menyerah mengirim <kind> untuk <nomor> setelah <age>: <last outcome>" and a
// refused notice "[WEBHOOK] Panel menolak <kind> untuk <nomor> (Status: <s>); tidak dikirim ulang".
//
// Lifetime: the object must outlive nothing it started. stop() (and the destructor) cancels
// every request in flight, waits for the tasks and the worker to finish and refuses new notices,
// so no thread touches freed state while the process shuts down; what is still pending stays in
// the outbox file. Destroy it before the session store, logger and clock it references. One
// PanelWebhooks per outbox file at a time. Thread-safe.
class PanelWebhooks {
 public:
  // A private in-memory outbox and the real clock: failed notices are sent again while this
  // object lives, but nothing survives a restart.
  PanelWebhooks(WebhookSettings settings, HandoffSessions& sessions, Logger& log);
  // The outbox in the SQLite file `outboxPath` (LOCAL_STATE_DB); what an earlier process left
  // there is sent again. An empty path (or ":memory:") gives a private in-memory outbox. When the
  // file cannot be opened, a warning line is logged and an in-memory outbox is used instead.
  PanelWebhooks(WebhookSettings settings, HandoffSessions& sessions, Logger& log, Clock& clock,
                const std::string& outboxPath);
  ~PanelWebhooks();
  PanelWebhooks(const PanelWebhooks&) = delete;
  PanelWebhooks& operator=(const PanelWebhooks&) = delete;

  // Escalation reminder: {"message", "phone_number"} to <local panel>/api/webhook/escalation-reminder,
  // line feeds in the message replaced by blanks. The first attempt logs nothing.
  void startEscalationReminder(std::string nomorWA, std::string pesan, std::string causeId = {});
  void sendEscalationReminder(const std::string& nomorWA, const std::string& pesan, std::stop_token stop = {});

  // Intent handoff: to <panel base>/api/webhook/general-handoff with rule_name "<intent> (<dept>)".
  // The first attempt logs "[WEBHOOK] Intent Handoff notification sent for <n>. Status: <s>" on any response.
  void startIntentHandoff(std::string nomorWA, std::string profileName, std::string intentName,
                          std::string department, std::string keyword, std::string causeId = {});
  void sendIntentHandoff(const std::string& nomorWA, const std::string& profileName, const std::string& intentName,
                         const std::string& department, const std::string& keyword, std::stop_token stop = {});

  // Handoff task: a payment confirmation for "restaurant_reservation" (form searched in the
  // session turns, else the stored history, else the message itself), a general handoff
  // otherwise; then, whatever the outcome of the first attempt, the guest's session is paused.
  // When the notice waits behind an earlier one of the same guest and kind, or repeats one still
  // pending, the pause comes at once.
  void startHandoff(HandoffNotice notice);
  void runHandoff(const HandoffNotice& notice, std::stop_token stop = {});

  // Complaint: {"complaint_text", "original_wa", "phone_number", "reply_text", "wa_name"} to
  // <local panel>/api/webhook/complaint. The first attempt logs the status or
  // "[WEBHOOK KOMPLAIN] Gagal kirim webhook: <err>".
  void startComplaint(std::string nomorWA, std::string namaTamu, std::string teks, std::string reply,
                      std::string causeId = {});
  void sendComplaint(const std::string& nomorWA, const std::string& namaTamu, const std::string& teks,
                     const std::string& reply, std::stop_token stop = {});

  // Waits until every notice started so far has had its first attempt and no retry is due, except
  // for notices queued behind an earlier notice of their guest and kind that waits for a retry
  // and is still within the head-of-line bound (tests, orderly shutdown). Retries due later may
  // still be pending.
  void waitIdle();
  // Waits, at most `limit` of real time, until no notice is pending: each was delivered,
  // refused or given up. True when none is left.
  bool waitDelivered(std::chrono::milliseconds limit);
  // Notices not yet delivered, refused or given up, including those being built or sent.
  size_t pendingCount() const;
  // Cancels requests in flight, waits for the tasks and the worker and refuses later starts.
  // Pending notices stay in the outbox. Idempotent.
  void stop();

  // velmora_webhook_attempts_total{kind,outcome} (outcome: delivered, refused, failed; a failed
  // attempt is tried again unless the notice is given up), velmora_webhooks_given_up_total{kind}
  // and the velmora_webhooks_pending gauge.
  void writeMetrics(MetricsText& out) const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins and removes the tasks that have finished (their `done` set).
  static void joinFinished(std::list<Task>& tasks);
  // A notice's place in the queue of its guest and kind, taken when the notice is started.
  struct Ticket {
    int64_t seq = 0;
    std::string nomorWA;
    std::string kind;
    std::string deliveryId;
    bool repeat = false;  // the same notice (same derived id) is already pending: not sent again
  };
  struct Pending {
    OutboxEntry entry;
    bool ready = false;     // false while its task is still building the body
    bool stored = false;    // the row is in the outbox file
    bool inFlight = false;  // an attempt is under way
    bool byWorker = false;  // that attempt was started by the worker (it counts in workerAttempts_)
    TimePoint lastTriedAt;  // when its last failed attempt ended in this process (the epoch: none)
  };
  // Notices keep their order only within one guest and kind.
  struct QueueKey {
    std::string nomorWA;
    std::string kind;
    auto operator<=>(const QueueKey&) const = default;
  };
  struct Queue {
    // By seq. A notice may be sent once every notice before it has been failing for the
    // head-of-line bound (see passedOver).
    std::deque<Pending> items;
  };

  PanelWebhooks(WebhookSettings settings, HandoffSessions& sessions, Logger& log, std::unique_ptr<Clock> ownClock,
                Clock* clock, const std::string& outboxPath);
  void openOutbox(const std::string& file);

  Ticket reserve(const std::string& nomorWA, std::string_view kind, std::string_view causeId);
  // What the public functions of each kind do once the notice has its ticket.
  void escalationReminder(const Ticket& t, const std::string& pesan, std::stop_token stop);
  void intentHandoff(const Ticket& t, const std::string& profileName, const std::string& intentName,
                     const std::string& department, const std::string& keyword, std::stop_token stop);
  void handoff(const Ticket& t, const HandoffNotice& notice, std::stop_token stop);
  void complaint(const Ticket& t, const std::string& namaTamu, const std::string& teks, const std::string& reply,
                 std::stop_token stop);
  void spawn(const std::string& nomorWA, std::string_view kind, std::string_view causeId,
             std::function<void(const Ticket&, std::stop_token)> fn);
  // Stores the notice, then makes its first attempt when nothing before it in its queue holds it
  // back; otherwise leaves it to the worker. A repeated notice is only logged.
  void deliver(const Ticket& ticket, std::string label, std::string_view target, std::string path, std::string body,
               std::stop_token stop);
  void logRepeat(const Ticket& t);
  // One attempt for a notice marked in flight; settles it and clears the marks.
  void attempt(OutboxEntry entry, bool stored, std::stop_token stop);
  void settle(OutboxEntry entry, bool stored, const Result<HttpResponse>& result);
  void logFirstAttempt(const OutboxEntry& entry, const Result<HttpResponse>& result);
  void retryLoop(std::stop_token stop);
  // True when a notice has been failing for the head-of-line bound: it no longer holds back the
  // notices behind it.
  bool passedOver(const Pending& p, TimePoint now) const;
  // True when no notice free to be sent is being sent, being built, or due for an attempt (its
  // first or a retry).
  bool nothingDueLocked() const REQUIRES(mu_);
  void wakeLocked() REQUIRES(mu_);
  Result<HttpResponse> post(const OutboxEntry& entry, std::stop_token stop);

  const WebhookSettings settings_;
  HandoffSessions& sessions_;
  Logger& log_;
  const std::unique_ptr<Clock> ownClock_;  // the real clock when none was passed
  Clock& clock_;
  HttpClient http_;
  std::unique_ptr<WebhookOutbox> outbox_;  // set in the constructor; null only when even memory failed

  mutable Mutex mu_;
  CondVar changed_;  // a notice settled, was queued or became due
  // By guest and kind; a guest and kind without pending notices has none.
  std::map<QueueKey, Queue> queues_ GUARDED_BY(mu_);
  size_t pending_ GUARDED_BY(mu_) = 0;
  int64_t nextSeq_ GUARDED_BY(mu_) = 1;
  uint64_t wakeGen_ GUARDED_BY(mu_) = 0;                   // bumped whenever the worker should look again
  std::stop_source* sleepWake_ GUARDED_BY(mu_) = nullptr;  // interrupts the worker's current sleep
  bool workerRunning_ GUARDED_BY(mu_) = true;              // false once stop() has ended the worker

  Mutex tasksMu_;
  std::list<Task> tasks_ GUARDED_BY(tasksMu_);
  bool stopped_ GUARDED_BY(tasksMu_) = false;

  // Attempts by kind of notice and outcome (delivered, refused, failed, given up); see kinds in
  // the .cpp. Relaxed atomics, no lock.
  static constexpr size_t kKinds = 5;
  static constexpr size_t kOutcomes = 4;
  std::array<std::array<Counter, kOutcomes>, kKinds> attempts_;

  // Attempts the worker may have under way per kind of notice. Each kind is one panel address, so
  // a hanging address holds at most these slots and never another kind's; two rather than one so
  // that a single guest's notice the panel hangs on leaves the kind's other guests a slot. The
  // worker thus has at most 10 attempts under way (first attempts on tasks are not counted).
  static constexpr int kWorkerAttemptsPerKind = 2;
  // The worker's attempts under way, by kind (as attempts_).
  std::array<int, kKinds> workerAttempts_ GUARDED_BY(mu_) = {};

  std::jthread worker_;      // last: started once everything above exists
};

}  // namespace velmora
