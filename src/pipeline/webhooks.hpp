// Notices to the hotel's web panel about conversations that need people: an escalation
// reminder (a guest writing while the bot is paused), a general handoff (a handoff rule or
// intent), a payment confirmation (restaurant reservation) and a complaint. Each notice is one
// JSON POST sent from a task of its own so a guest's reply never waits for the panel.
//
// Bodies: JSON objects of text values, keys in ascending order, compact, with full escaping
// ('"', '\\', control characters, and '<', '>', '&', U+2028, U+2029 as \u escapes; invalid
// UTF-8 as U+FFFD). Header Content-Type "application/json" only. No retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.hpp"
#include "core/logger.hpp"
#include "core/result.hpp"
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
};

// A JSON object of text values in ascending key order with the escaping described above.
std::string encodeWebhookBody(const std::map<std::string, std::string>& fields);

// The payment-confirmation fields found for a handoff: the newest guest turn holding a
// recognised reservation form, else the current message when it is one.
std::map<std::string, std::string> paymentConfirmationBody(const HandoffNotice& notice,
                                                           const std::vector<TurnChat>& turns, int64_t companyId);

// Sender of the panel webhooks. The start* functions run the notice on a task of its own and
// return at once; tasks are not counted in the process's active workers. The send* / run*
// functions do the same work on the calling thread (what each task runs).
//
// Lifetime: the object must outlive nothing it started. stop() (and the destructor) cancels
// every request in flight, waits for the tasks to finish and refuses new ones, so a task never
// touches freed state while the process shuts down. Destroy it before the session store,
// logger and clock it references. Thread-safe.
class PanelWebhooks {
 public:
  PanelWebhooks(WebhookSettings settings, HandoffSessions& sessions, Logger& log);
  ~PanelWebhooks();
  PanelWebhooks(const PanelWebhooks&) = delete;
  PanelWebhooks& operator=(const PanelWebhooks&) = delete;

  // Escalation reminder: {"message", "phone_number"} to <local panel>/api/webhook/escalation-reminder,
  // line feeds in the message replaced by blanks. Nothing is logged.
  void startEscalationReminder(std::string nomorWA, std::string pesan);
  void sendEscalationReminder(const std::string& nomorWA, const std::string& pesan, std::stop_token stop = {});

  // Intent handoff: to <panel base>/api/webhook/general-handoff with rule_name "<intent> (<dept>)".
  // Logs "[WEBHOOK] Intent Handoff notification sent for <n>. Status: <s>" on any response.
  void startIntentHandoff(std::string nomorWA, std::string profileName, std::string intentName,
                          std::string department, std::string keyword);
  void sendIntentHandoff(const std::string& nomorWA, const std::string& profileName, const std::string& intentName,
                         const std::string& department, const std::string& keyword, std::stop_token stop = {});

  // Handoff task: a payment confirmation for "restaurant_reservation" (form searched in the
  // session turns, else the stored history, else the message itself), a general handoff
  // otherwise; then, whatever the outcome, the guest's session is paused.
  void startHandoff(HandoffNotice notice);
  void runHandoff(const HandoffNotice& notice, std::stop_token stop = {});

  // Complaint: {"complaint_text", "original_wa", "phone_number", "reply_text", "wa_name"} to
  // <local panel>/api/webhook/complaint. Logs the status or "[WEBHOOK KOMPLAIN] Gagal kirim webhook: <err>".
  void startComplaint(std::string nomorWA, std::string namaTamu, std::string teks, std::string reply);
  void sendComplaint(const std::string& nomorWA, const std::string& namaTamu, const std::string& teks,
                     const std::string& reply, std::stop_token stop = {});

  // Waits until every task started so far has finished (tests, orderly shutdown).
  void waitIdle();
  // Cancels requests in flight, waits for the tasks and refuses later starts. Idempotent.
  void stop();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void spawn(std::function<void(std::stop_token)> fn);
  Result<HttpResponse> post(const std::string& url, const std::map<std::string, std::string>& body,
                            std::stop_token stop);

  const WebhookSettings settings_;
  HandoffSessions& sessions_;
  Logger& log_;
  HttpClient http_;

  std::mutex tasksMu_;       // guards the two members below
  std::list<Task> tasks_;
  bool stopped_ = false;
};

}  // namespace velmora
