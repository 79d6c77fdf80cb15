#include "pipeline/webhooks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/json_text.hpp"
#include "core/time_format.hpp"
#include "pipeline/reservation_form.hpp"
#include "pipeline/webhook_delivery.hpp"

namespace velmora {

namespace {

constexpr const char* kRestaurantReservation = "restaurant_reservation";

// Kinds of notice as stored in the outbox; the log lines show them with blanks for '_'.
constexpr std::string_view kEscalationReminder = "escalation_reminder";
constexpr std::string_view kIntentHandoff = "intent_handoff";
constexpr std::string_view kGeneralHandoff = "general_handoff";
constexpr std::string_view kPaymentConfirmation = "payment_confirmation";
constexpr std::string_view kComplaint = "complaint";

// Which configured base URL receives a notice. The outbox keeps the name, not the address, so
// notices left from before a restart go to the panel the settings name now.
constexpr std::string_view kLocalPanel = "local_panel";  // PANEL_WEBHOOK_BASE_URL
constexpr std::string_view kPanel = "panel";             // LaravelAPIBaseURL

// The kinds in the order of PanelWebhooks::attempts_, and the outcomes of an attempt there.
constexpr std::string_view kKindsCounted[] = {kEscalationReminder, kIntentHandoff, kGeneralHandoff,
                                              kPaymentConfirmation, kComplaint};
constexpr const char* kAttemptOutcomes[] = {"delivered", "refused", "failed", "given_up"};
constexpr size_t kDelivered = 0, kRefused = 1, kFailed = 2, kGivenUp = 3;

// The index of a kind in kKindsCounted; an unknown kind (a row written by a later version) counts
// with the last one rather than not at all.
size_t kindIndex(std::string_view kind) {
  for (size_t i = 0; i < std::size(kKindsCounted); ++i)
    if (kKindsCounted[i] == kind) return i;
  return std::size(kKindsCounted) - 1;
}

constexpr const char* kDeliveryHeader = "X-Velmora-Delivery";
// Response bodies are never read; a cap keeps a misbehaving panel from filling memory.
constexpr size_t kMaxResponseBytes = 64 * 1024;

std::string replaceLineFeeds(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

std::string kindName(std::string_view kind) {
  std::string out(kind);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

// A handoff task's kind, known when it is started (its queue place is taken then).
std::string_view handoffKind(const HandoffNotice& notice) {
  return notice.actionType == kRestaurantReservation ? kPaymentConfirmation : kGeneralHandoff;
}

bool cancelled(const Result<HttpResponse>& result) {
  return !result && result.error().code == static_cast<int>(HttpFailure::Cancelled);
}

}  // namespace

std::string encodeWebhookBody(const std::map<std::string, std::string>& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    appendJsonString(out, value);
  }
  out += '}';
  return out;
}

std::map<std::string, std::string> paymentConfirmationBody(const HandoffNotice& notice,
                                                           const std::vector<TurnChat>& turns, int64_t companyId) {
  std::optional<FormReservasi> form;
  for (auto it = turns.rbegin(); it != turns.rend() && !form; ++it) {
    if (it->Role != kRoleUser) continue;
    FormReservasi candidate = ekstrakDataFormReservasi(it->Teks);
    if (candidate.isForm) form = std::move(candidate);
  }
  if (!form) {
    FormReservasi current = ekstrakDataFormReservasi(notice.messageText);
    if (current.isForm) form = std::move(current);
  }
  const FormReservasi found = form.value_or(FormReservasi{});
  const std::string phone = found.get("phone");
  const std::string name = found.get("nama");
  return {
      {"company_id", std::to_string(companyId)},
      {"phone_number", phone.empty() ? notice.nomorWA : phone},
      {"guest_name", name.empty() ? notice.profileName : name},
      {"original_wa", notice.nomorWA},
      {"wa_name", notice.profileName},
      {"promo", found.get("promo")},
      {"reservation_date", found.get("tanggal")},
      {"reservation_time", found.get("waktu")},
      {"guest_count", found.get("tamu")},
  };
}

PanelWebhooks::PanelWebhooks(WebhookSettings settings, HandoffSessions& sessions, Logger& log)
    : PanelWebhooks(std::move(settings), sessions, log, std::make_unique<RealClock>(), nullptr, ":memory:") {}

PanelWebhooks::PanelWebhooks(WebhookSettings settings, HandoffSessions& sessions, Logger& log, Clock& clock,
                             const std::string& outboxPath)
    : PanelWebhooks(std::move(settings), sessions, log, nullptr, &clock, outboxPath) {}

PanelWebhooks::PanelWebhooks(WebhookSettings settings, HandoffSessions& sessions, Logger& log,
                             std::unique_ptr<Clock> ownClock, Clock* clock, const std::string& outboxPath)
    : settings_(std::move(settings)),
      sessions_(sessions),
      log_(log),
      ownClock_(std::move(ownClock)),
      clock_(clock ? *clock : *ownClock_),
      http_(settings_.timeout) {
  openOutbox(outboxPath);
  worker_ = std::jthread([this](std::stop_token stop) { retryLoop(stop); });
}

PanelWebhooks::~PanelWebhooks() { stop(); }

void PanelWebhooks::openOutbox(const std::string& file) {
  // No file configured (tests that build their own settings): retries within this process only.
  const std::string path = file.empty() ? ":memory:" : file;
  auto opened = WebhookOutbox::open(path);
  if (!opened) {
    log_.line("[WARN] Outbox webhook {} tidak bisa dibuka: {}. Webhook yang gagal hanya dikirim ulang selama proses ini "
              "berjalan",
              path, opened.error().message);
    opened = WebhookOutbox::open(":memory:");
    if (!opened) return;
  }
  outbox_ = std::move(*opened);
  auto rows = outbox_->loadPending();
  if (!rows) {
    log_.line("[WARN] Gagal membaca outbox webhook: {}", rows.error().message);
    return;
  }
  MutexLock lock(mu_);
  for (OutboxEntry& e : *rows) {
    nextSeq_ = std::max(nextSeq_, e.seq + 1);
    QueueKey key{e.nomorWA, e.kind};
    Pending p;
    p.entry = std::move(e);
    p.ready = true;
    p.stored = true;
    queues_[std::move(key)].items.push_back(std::move(p));
    ++pending_;
  }
  if (pending_ > 0) log_.line("[WEBHOOK] {} webhook tersisa di outbox akan dikirim ulang", pending_);
}

PanelWebhooks::Ticket PanelWebhooks::reserve(const std::string& nomorWA, std::string_view kind,
                                             std::string_view causeId) {
  Ticket t{0, nomorWA, std::string(kind), webhookDeliveryId(nomorWA, causeId, kind)};
  MutexLock lock(mu_);
  Queue& q = queues_[QueueKey{nomorWA, t.kind}];
  // A derived id names one notice: the same message handled twice (the journal answering it again
  // after a crash) must not queue it twice. Only its own queue can hold it, since the guest and
  // the kind are part of the id.
  if (!causeId.empty()) {
    for (const Pending& p : q.items) {
      if (p.entry.deliveryId != t.deliveryId) continue;
      t.repeat = true;
      return t;
    }
  }
  t.seq = nextSeq_++;
  // The place in the queue is taken now, so the notices of a guest and kind keep the order they
  // were started in even when their tasks store them in another order.
  Pending p;
  p.entry.seq = t.seq;
  p.entry.nomorWA = nomorWA;
  p.entry.kind = t.kind;
  p.entry.deliveryId = t.deliveryId;
  q.items.push_back(std::move(p));
  ++pending_;
  return t;
}

void PanelWebhooks::joinFinished(std::list<Task>& tasks) {
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
}

void PanelWebhooks::spawn(const std::string& nomorWA, std::string_view kind, std::string_view causeId,
                          std::function<void(const Ticket&, std::stop_token)> fn) {
  MutexLock lock(tasksMu_);
  if (stopped_) return;
  joinFinished(tasks_);  // so the list only holds live ones
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([fn = std::move(fn), ticket = reserve(nomorWA, kind, causeId), done](std::stop_token stop) {
    fn(ticket, stop);
    done->store(true, std::memory_order_release);
  });
  tasks_.push_back(Task{std::move(thread), std::move(done)});
}

void PanelWebhooks::waitIdle() {
  std::list<Task> running;
  {
    MutexLock lock(tasksMu_);
    running.swap(tasks_);
  }
  for (Task& t : running) t.thread.join();
  // A notice that had to wait behind an earlier one of its guest and kind gets its first attempt
  // from the worker; wait for that too, unless the earlier one is itself waiting for a retry and
  // still holds it back. Retries already due are waited for as well.
  MutexLock lock(mu_);
  changed_.wait(mu_, [this]() REQUIRES(mu_) { return !workerRunning_ || nothingDueLocked(); });
}

bool PanelWebhooks::passedOver(const Pending& p, TimePoint now) const {
  return p.entry.attempts > 0 && now - p.entry.failingSince >= settings_.headOfLineBound;
}

bool PanelWebhooks::nothingDueLocked() const {
  const TimePoint now = clock_.now();
  for (const auto& [key, q] : queues_) {
    for (const Pending& p : q.items) {
      // Being sent, being built, or due (a first attempt is due at once).
      if (p.inFlight || !p.ready || p.entry.nextAttemptAt <= now) return false;
      if (!passedOver(p, now)) break;  // waits for a retry and holds back the rest
    }
  }
  return true;
}

bool PanelWebhooks::waitDelivered(std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  return changed_.waitFor(mu_, limit, [this]() REQUIRES(mu_) { return pending_ == 0; });
}

size_t PanelWebhooks::pendingCount() const {
  MutexLock lock(mu_);
  return pending_;
}

void PanelWebhooks::stop() {
  std::list<Task> running;
  {
    MutexLock lock(tasksMu_);
    stopped_ = true;
    running.swap(tasks_);
  }
  for (Task& t : running) t.thread.request_stop();
  for (Task& t : running) t.thread.join();
  // The worker last: a task's failed first attempt wakes it, which must find it still there.
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  MutexLock lock(mu_);
  workerRunning_ = false;  // nothing is sent any more: waitIdle must not wait for it
  changed_.notifyAll();
}

void PanelWebhooks::wakeLocked() {
  ++wakeGen_;
  if (sleepWake_) sleepWake_->request_stop();
  changed_.notifyAll();
}

Result<HttpResponse> PanelWebhooks::post(const OutboxEntry& entry, std::stop_token stop) {
  HttpRequest req;
  req.method = "POST";
  req.url = (entry.target == kPanel ? settings_.panelBaseUrl : settings_.localPanelBaseUrl) + entry.path;
  req.headers = {{"Content-Type", "application/json"}, {kDeliveryHeader, entry.deliveryId}};
  req.body = entry.body;
  req.timeout = settings_.timeout;
  req.maxBodyBytes = kMaxResponseBytes;
  return http_.send(req, stop);
}

void PanelWebhooks::deliver(const Ticket& ticket, std::string label, std::string_view target, std::string path,
                            std::string body, std::stop_token stop) {
  if (ticket.repeat) {
    logRepeat(ticket);
    return;
  }
  OutboxEntry e;
  e.seq = ticket.seq;
  e.deliveryId = ticket.deliveryId;
  e.nomorWA = ticket.nomorWA;
  e.kind = ticket.kind;
  e.label = std::move(label);
  e.target = std::string(target);
  e.path = std::move(path);
  e.body = std::move(body);
  e.createdAt = clock_.now();
  e.nextAttemptAt = e.createdAt;
  // Stored before the first attempt: a crash during the attempt leaves the row to send again
  // (the panel drops the repeat by its delivery id) rather than a notice that is lost.
  bool stored = false;
  if (outbox_) {
    if (Status s = outbox_->add(e); s) {
      stored = true;
    } else {
      log_.line("[WARN] Gagal menyimpan {} untuk {} ke outbox webhook: {}", kindName(e.kind), e.nomorWA,
                s.error().message);
    }
  }
  bool sendNow = true;
  {
    MutexLock lock(mu_);
    const TimePoint now = clock_.now();
    Queue& q = queues_[QueueKey{e.nomorWA, e.kind}];
    for (Pending& p : q.items) {
      if (p.entry.seq != e.seq) {
        // Only notices failing for the head-of-line bound let this one pass them.
        sendNow = sendNow && passedOver(p, now);
        continue;
      }
      p.entry = e;
      p.ready = true;
      p.stored = stored;
      p.inFlight = sendNow;
      break;
    }
    // An earlier notice of the guest and kind goes first; the worker sends this one after it.
    if (!sendNow) wakeLocked();
  }
  if (sendNow) attempt(std::move(e), stored, stop);
}

void PanelWebhooks::logRepeat(const Ticket& t) {
  log_.line("[WEBHOOK] Ulangan {} untuk {} tidak dikirim: webhook yang sama ({}) masih menunggu di outbox",
            kindName(t.kind), t.nomorWA, t.deliveryId);
}

void PanelWebhooks::attempt(OutboxEntry entry, bool stored, std::stop_token stop) {
  Result<HttpResponse> result = post(entry, stop);
  if (entry.attempts == 0) {
    logFirstAttempt(entry, result);
  } else {
    log_.line("[WEBHOOK] Kirim ulang {} untuk {} (percobaan {}): {}", kindName(entry.kind), entry.nomorWA,
              entry.attempts + 1, describeWebhookAttempt(result));
  }
  settle(std::move(entry), stored, result);
}

// The lines a first attempt printed before notices were sent again; kept word for word.
void PanelWebhooks::logFirstAttempt(const OutboxEntry& e, const Result<HttpResponse>& result) {
  if (e.kind == kComplaint) {
    if (!result) {
      log_.line("[WEBHOOK KOMPLAIN] Gagal kirim webhook: {}", result.error().message);
    } else {
      log_.line("[WEBHOOK KOMPLAIN] Berhasil dikirim untuk {}. Status: {}", e.nomorWA, result->status);
    }
    return;
  }
  if (!result) return;
  if (e.kind == kIntentHandoff) {
    log_.line("[WEBHOOK] Intent Handoff notification sent for {}. Status: {}", e.nomorWA, result->status);
  } else if (e.kind == kPaymentConfirmation) {
    log_.line("[WEBHOOK] Payment confirmation sent for {}. Status: {}", e.nomorWA, result->status);
  } else if (e.kind == kGeneralHandoff) {
    log_.line("[WEBHOOK] General handoff sent for {} ({}). Status: {}", e.nomorWA, e.label, result->status);
  }
}

void PanelWebhooks::settle(OutboxEntry e, bool stored, const Result<HttpResponse>& result) {
  const TimePoint now = clock_.now();
  bool done = true;
  size_t counted = kFailed;
  switch (classifyWebhookAttempt(result)) {
    case WebhookOutcome::Delivered:
      counted = kDelivered;
      break;
    case WebhookOutcome::Refused:
      counted = kRefused;
      log_.line("[WEBHOOK] Panel menolak {} untuk {} ({}); tidak dikirim ulang", kindName(e.kind), e.nomorWA,
                describeWebhookAttempt(result));
      break;
    case WebhookOutcome::Retry: {
      const Duration age = now - e.createdAt;
      // A request cut off by shutdown says nothing about the panel: the next process tries again.
      if (age >= settings_.retryMaxAge && !cancelled(result)) {
        attempts_[kindIndex(e.kind)][kGivenUp].add();
        log_.line("[WEBHOOK] Menyerah mengirim {} untuk {} setelah {}: {}", kindName(e.kind), e.nomorWA,
                  formatDuration(age), describeWebhookAttempt(result));
        break;
      }
      done = false;
      if (e.attempts == 0) e.failingSince = now;
      ++e.attempts;
      // The last try falls at the give-up age itself rather than up to one pause after it.
      e.nextAttemptAt = std::min(now + webhookRetryPause(e.attempts, settings_.retryFirstPause, settings_.retryMaxPause),
                                 e.createdAt + settings_.retryMaxAge);
      e.lastError = describeWebhookAttempt(result);
      if (stored) {
        if (Status s = outbox_->recordAttempt(e); !s)
          log_.line("[WARN] Gagal mencatat percobaan webhook di outbox: {}", s.error().message);
      }
      break;
    }
  }
  attempts_[kindIndex(e.kind)][counted].add();
  if (done && stored) {
    // A row left behind is sent once more by the next process; its delivery id lets the panel drop it.
    if (Status s = outbox_->remove(e.seq); !s)
      log_.line("[WARN] Gagal menghapus webhook dari outbox: {}", s.error().message);
  }
  MutexLock lock(mu_);
  auto qit = queues_.find(QueueKey{e.nomorWA, e.kind});
  if (qit == queues_.end()) return;  // cannot happen: a notice stays queued until settled here
  Queue& q = qit->second;
  for (auto it = q.items.begin(); it != q.items.end(); ++it) {
    if (it->entry.seq != e.seq) continue;
    if (it->byWorker) --workerAttempts_[kindIndex(e.kind)];
    if (done) {
      q.items.erase(it);
      --pending_;
    } else {
      it->entry = std::move(e);
      it->inFlight = false;
      it->byWorker = false;
      it->lastTriedAt = now;
    }
    break;
  }
  if (q.items.empty()) queues_.erase(qit);
  wakeLocked();
}

void PanelWebhooks::retryLoop(std::stop_token stop) {
  // The attempts this loop started, each on a thread of its own, so one that hangs until the
  // time-out holds back no other guest and kind. Only this thread touches the list. Each attempt
  // is handed the worker's stop token: stop() cancels them with the worker.
  std::list<Task> running;
  while (!stop.stop_requested()) {
    joinFinished(running);
    std::optional<OutboxEntry> due;
    bool dueStored = false;
    std::optional<TimePoint> earliest;
    TimePoint now;
    uint64_t gen;
    {
      MutexLock lock(mu_);
      gen = wakeGen_;
      now = clock_.now();
      Pending* pick = nullptr;
      TimePoint pickDueAt;
      const auto sooner = [&earliest](TimePoint at) {
        if (!earliest || at < *earliest) earliest = at;
      };
      for (auto& [key, q] : queues_) {
        // One attempt of the worker per guest and kind at a time, so within one guest and kind
        // the attempts come one after the other exactly as when a single thread made them all;
        // and at most kWorkerAttemptsPerKind per kind. The attempt's end wakes this loop.
        if (workerAttempts_[kindIndex(key.kind)] >= kWorkerAttemptsPerKind ||
            std::any_of(q.items.begin(), q.items.end(), [](const Pending& p) { return p.inFlight && p.byWorker; }))
          continue;
        // The notices free to be sent: the first one, and each one after a notice failing for
        // the head-of-line bound.
        size_t freeCount = 0;
        std::optional<TimePoint> dueAt;  // when the earliest due one became due
        for (const Pending& p : q.items) {
          ++freeCount;
          if (p.ready && !p.inFlight) {
            const TimePoint at = p.entry.nextAttemptAt;
            if (at <= now) {
              if (!dueAt || at < *dueAt) dueAt = at;
            } else {
              sooner(at);
            }
          }
          if (!passedOver(p, now)) {
            // It holds back the rest until it has been failing for the bound.
            if (p.entry.attempts > 0 && freeCount < q.items.size())
              sooner(p.entry.failingSince + settings_.headOfLineBound);
            break;
          }
        }
        if (!dueAt || (pick && pickDueAt <= *dueAt)) continue;
        // A free notice passed over earlier goes before a due one behind it, due or not, unless
        // it was tried since then: the panel may be back for this guest and kind, and the
        // notices then still arrive in the order they were started. Trying it once per due time
        // of the later one means the later one always goes next.
        for (size_t i = 0; i < freeCount; ++i) {
          Pending& p = q.items[i];
          if (!p.ready || p.inFlight) continue;
          if (p.entry.nextAttemptAt <= now || p.lastTriedAt < *dueAt) {
            pick = &p;
            pickDueAt = *dueAt;
            break;
          }
        }
      }
      if (pick) {
        pick->inFlight = true;
        pick->byWorker = true;
        ++workerAttempts_[kindIndex(pick->entry.kind)];
        due = pick->entry;
        dueStored = pick->stored;
      } else if (!earliest) {
        // Nothing waits for a time: sleep until a notice is queued or fails.
        changed_.wait(mu_, stop, [&]() REQUIRES(mu_) { return wakeGen_ != gen; });
        continue;
      }
    }
    if (due) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::jthread thread([this, entry = std::move(*due), dueStored, stop, done]() mutable {
        attempt(std::move(entry), dueStored, stop);
        done->store(true, std::memory_order_release);
      });
      running.push_back(Task{std::move(thread), std::move(done)});
      continue;  // look for the next due notice at once
    }
    std::stop_source wake;
    {
      MutexLock lock(mu_);
      if (wakeGen_ != gen) continue;  // something changed while looking: look again
      sleepWake_ = &wake;
    }
    {
      std::stop_callback onStop(stop, [&wake] { wake.request_stop(); });
      (void)clock_.sleepFor(*earliest - now, wake.get_token());
    }
    MutexLock lock(mu_);
    sleepWake_ = nullptr;
  }
  // Stopping: the attempts under way saw the same stop token and end at once.
  for (Task& t : running) t.thread.join();
}

void PanelWebhooks::startEscalationReminder(std::string nomorWA, std::string pesan, std::string causeId) {
  spawn(nomorWA, kEscalationReminder, causeId, [this, pesan = std::move(pesan)](const Ticket& t, std::stop_token stop) {
    escalationReminder(t, pesan, stop);
  });
}

void PanelWebhooks::sendEscalationReminder(const std::string& nomorWA, const std::string& pesan,
                                           std::stop_token stop) {
  escalationReminder(reserve(nomorWA, kEscalationReminder, {}), pesan, stop);
}

void PanelWebhooks::escalationReminder(const Ticket& t, const std::string& pesan, std::stop_token stop) {
  deliver(t, "", kLocalPanel, "/api/webhook/escalation-reminder",
          encodeWebhookBody({{"phone_number", t.nomorWA}, {"message", replaceLineFeeds(pesan)}}), stop);
}

void PanelWebhooks::startIntentHandoff(std::string nomorWA, std::string profileName, std::string intentName,
                                       std::string department, std::string keyword, std::string causeId) {
  spawn(nomorWA, kIntentHandoff, causeId,
        [this, profileName = std::move(profileName), intentName = std::move(intentName),
         department = std::move(department), keyword = std::move(keyword)](const Ticket& t, std::stop_token stop) {
          intentHandoff(t, profileName, intentName, department, keyword, stop);
        });
}

void PanelWebhooks::sendIntentHandoff(const std::string& nomorWA, const std::string& profileName,
                                      const std::string& intentName, const std::string& department,
                                      const std::string& keyword, std::stop_token stop) {
  intentHandoff(reserve(nomorWA, kIntentHandoff, {}), profileName, intentName, department, keyword, stop);
}

void PanelWebhooks::intentHandoff(const Ticket& t, const std::string& profileName, const std::string& intentName,
                                  const std::string& department, const std::string& keyword, std::stop_token stop) {
  deliver(t, "", kPanel, "/api/webhook/general-handoff",
          encodeWebhookBody({{"company_id", std::to_string(settings_.companyId)},
                             {"phone_number", t.nomorWA},
                             {"rule_name", fmt::format("{} ({})", intentName, department)},
                             {"trigger", keyword},
                             {"original_wa", t.nomorWA},
                             {"wa_name", profileName}}),
          stop);
}

void PanelWebhooks::startHandoff(HandoffNotice notice) {
  // Copied first: the task takes the notice itself.
  const std::string nomorWA = notice.nomorWA;
  const std::string causeId = notice.causeId;
  const std::string_view kind = handoffKind(notice);
  spawn(nomorWA, kind, causeId,
        [this, notice = std::move(notice)](const Ticket& t, std::stop_token stop) { handoff(t, notice, stop); });
}

void PanelWebhooks::runHandoff(const HandoffNotice& notice, std::stop_token stop) {
  handoff(reserve(notice.nomorWA, handoffKind(notice), notice.causeId), notice, stop);
}

void PanelWebhooks::handoff(const Ticket& t, const HandoffNotice& notice, std::stop_token stop) {
  if (t.repeat) {
    logRepeat(t);  // before the session or the history is read for a body nobody sends
  } else if (t.kind == kPaymentConfirmation) {
    std::vector<TurnChat> turns;
    if (auto snap = sessions_.snapshot(notice.nomorWA); snap && !snap->empty()) {
      turns = std::move(*snap);
    } else if (auto stored = sessions_.loadStoredTurns(notice.nomorWA)) {
      turns = std::move(*stored);
    }
    deliver(t, "", kLocalPanel, "/api/webhook/payment-confirmation",
            encodeWebhookBody(paymentConfirmationBody(notice, turns, settings_.companyId)), stop);
  } else {
    deliver(t, notice.ruleName, kLocalPanel, "/api/webhook/general-handoff",
            encodeWebhookBody({{"company_id", std::to_string(settings_.companyId)},
                               {"phone_number", notice.nomorWA},
                               {"rule_name", notice.ruleName},
                               {"trigger", notice.trigger},
                               {"original_wa", notice.nomorWA},
                               {"wa_name", notice.profileName}}),
            stop);
  }
  // The pause follows the first attempt whatever its outcome (at once when the notice waits
  // behind an earlier one of the guest and kind, or repeats one still pending).
  sessions_.pause(notice.nomorWA, notice.pauseMinutes, notice.pauseMessage);
}

void PanelWebhooks::startComplaint(std::string nomorWA, std::string namaTamu, std::string teks, std::string reply,
                                   std::string causeId) {
  spawn(nomorWA, kComplaint, causeId,
        [this, namaTamu = std::move(namaTamu), teks = std::move(teks), reply = std::move(reply)](
            const Ticket& t, std::stop_token stop) { complaint(t, namaTamu, teks, reply, stop); });
}

void PanelWebhooks::sendComplaint(const std::string& nomorWA, const std::string& namaTamu, const std::string& teks,
                                  const std::string& reply, std::stop_token stop) {
  complaint(reserve(nomorWA, kComplaint, {}), namaTamu, teks, reply, stop);
}

void PanelWebhooks::complaint(const Ticket& t, const std::string& namaTamu, const std::string& teks,
                              const std::string& reply, std::stop_token stop) {
  deliver(t, "", kLocalPanel, "/api/webhook/complaint",
          encodeWebhookBody({{"phone_number", t.nomorWA},
                             {"original_wa", t.nomorWA},
                             {"wa_name", namaTamu},
                             {"complaint_text", teks},
                             {"reply_text", reply}}),
          stop);
}

void PanelWebhooks::writeMetrics(MetricsText& out) const {
  out.family("velmora_webhook_attempts_total", "counter",
             "Attempts to send a panel webhook, by kind and outcome: delivered, refused by the panel (not sent "
             "again) or failed (sent again later unless given up).");
  for (size_t k = 0; k < kKinds; ++k)
    for (size_t o : {kDelivered, kRefused, kFailed})
      out.sample("velmora_webhook_attempts_total", {{"kind", kKindsCounted[k]}, {"outcome", kAttemptOutcomes[o]}},
                 attempts_[k][o].value());
  out.family("velmora_webhooks_given_up_total", "counter",
             "Panel webhooks given up undelivered after the retry age, by kind.");
  for (size_t k = 0; k < kKinds; ++k)
    out.sample("velmora_webhooks_given_up_total", {{"kind", kKindsCounted[k]}}, attempts_[k][kGivenUp].value());
  out.family("velmora_webhooks_pending", "gauge", "Panel webhooks not yet delivered, refused or given up.");
  out.sample("velmora_webhooks_pending", static_cast<uint64_t>(pendingCount()));
}

}  // namespace velmora
