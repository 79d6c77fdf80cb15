#include "pipeline/webhooks.hpp"

#include <fmt/format.h>

#include "pipeline/reservation_form.hpp"

namespace velmora {

namespace {

constexpr const char* kRestaurantReservation = "restaurant_reservation";
// Response bodies are never read; a cap keeps a misbehaving panel from filling memory.
constexpr size_t kMaxResponseBytes = 64 * 1024;

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte character: copy it when well-formed, else write U+FFFD for the stray byte.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      valid = b >= (k == 1 ? lo : 0x80) && b <= (k == 1 ? hi : 0xBF);
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const std::string_view ch = s.substr(i, len);
    if (ch == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (ch == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += ch;
    }
    i += len;
  }
}

std::string replaceLineFeeds(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

}  // namespace

std::string encodeWebhookBody(const std::map<std::string, std::string>& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ',';
    first = false;
    out += '"';
    appendEscaped(out, key);
    out += "\":\"";
    appendEscaped(out, value);
    out += '"';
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
    : settings_(std::move(settings)), sessions_(sessions), log_(log), http_(settings_.timeout) {}

PanelWebhooks::~PanelWebhooks() { stop(); }

void PanelWebhooks::spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(tasksMu_);
  if (stopped_) return;
  // Join the tasks that have finished so the list only holds live ones.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([fn = std::move(fn), done](std::stop_token stop) {
    fn(stop);
    done->store(true, std::memory_order_release);
  });
  tasks_.push_back(Task{std::move(thread), std::move(done)});
}

void PanelWebhooks::waitIdle() {
  std::list<Task> running;
  {
    std::lock_guard lock(tasksMu_);
    running.swap(tasks_);
  }
  for (Task& t : running) t.thread.join();
}

void PanelWebhooks::stop() {
  std::list<Task> running;
  {
    std::lock_guard lock(tasksMu_);
    stopped_ = true;
    running.swap(tasks_);
  }
  for (Task& t : running) t.thread.request_stop();
  for (Task& t : running) t.thread.join();
}

Result<HttpResponse> PanelWebhooks::post(const std::string& url, const std::map<std::string, std::string>& body,
                                         std::stop_token stop) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = encodeWebhookBody(body);
  req.timeout = settings_.timeout;
  req.maxBodyBytes = kMaxResponseBytes;
  return http_.send(req, stop);
}

void PanelWebhooks::startEscalationReminder(std::string nomorWA, std::string pesan) {
  spawn([this, nomorWA = std::move(nomorWA), pesan = std::move(pesan)](std::stop_token stop) {
    sendEscalationReminder(nomorWA, pesan, stop);
  });
}

void PanelWebhooks::sendEscalationReminder(const std::string& nomorWA, const std::string& pesan,
                                           std::stop_token stop) {
  (void)post(settings_.localPanelBaseUrl + "/api/webhook/escalation-reminder",
             {{"phone_number", nomorWA}, {"message", replaceLineFeeds(pesan)}}, stop);
}

void PanelWebhooks::startIntentHandoff(std::string nomorWA, std::string profileName, std::string intentName,
                                       std::string department, std::string keyword) {
  spawn([this, nomorWA = std::move(nomorWA), profileName = std::move(profileName), intentName = std::move(intentName),
         department = std::move(department), keyword = std::move(keyword)](std::stop_token stop) {
    sendIntentHandoff(nomorWA, profileName, intentName, department, keyword, stop);
  });
}

void PanelWebhooks::sendIntentHandoff(const std::string& nomorWA, const std::string& profileName,
                                      const std::string& intentName, const std::string& department,
                                      const std::string& keyword, std::stop_token stop) {
  auto resp = post(settings_.panelBaseUrl + "/api/webhook/general-handoff",
                   {{"company_id", std::to_string(settings_.companyId)},
                    {"phone_number", nomorWA},
                    {"rule_name", fmt::format("{} ({})", intentName, department)},
                    {"trigger", keyword},
                    {"original_wa", nomorWA},
                    {"wa_name", profileName}},
                   stop);
  if (resp) log_.line("[WEBHOOK] Intent Handoff notification sent for {}. Status: {}", nomorWA, resp->status);
}

void PanelWebhooks::startHandoff(HandoffNotice notice) {
  spawn([this, notice = std::move(notice)](std::stop_token stop) { runHandoff(notice, stop); });
}

void PanelWebhooks::runHandoff(const HandoffNotice& notice, std::stop_token stop) {
  if (notice.actionType == kRestaurantReservation) {
    std::vector<TurnChat> turns;
    if (auto snap = sessions_.snapshot(notice.nomorWA); snap && !snap->empty()) {
      turns = std::move(*snap);
    } else if (auto stored = sessions_.loadStoredTurns(notice.nomorWA)) {
      turns = std::move(*stored);
    }
    auto resp = post(settings_.localPanelBaseUrl + "/api/webhook/payment-confirmation",
                     paymentConfirmationBody(notice, turns, settings_.companyId), stop);
    if (resp) log_.line("[WEBHOOK] Payment confirmation sent for {}. Status: {}", notice.nomorWA, resp->status);
  } else {
    auto resp = post(settings_.localPanelBaseUrl + "/api/webhook/general-handoff",
                     {{"company_id", std::to_string(settings_.companyId)},
                      {"phone_number", notice.nomorWA},
                      {"rule_name", notice.ruleName},
                      {"trigger", notice.trigger},
                      {"original_wa", notice.nomorWA},
                      {"wa_name", notice.profileName}},
                     stop);
    if (resp)
      log_.line("[WEBHOOK] General handoff sent for {} ({}). Status: {}", notice.nomorWA, notice.ruleName,
                resp->status);
  }
  // The pause follows the notice whatever its outcome.
  sessions_.pause(notice.nomorWA, notice.pauseMinutes, notice.pauseMessage);
}

void PanelWebhooks::startComplaint(std::string nomorWA, std::string namaTamu, std::string teks, std::string reply) {
  spawn([this, nomorWA = std::move(nomorWA), namaTamu = std::move(namaTamu), teks = std::move(teks),
         reply = std::move(reply)](std::stop_token stop) { sendComplaint(nomorWA, namaTamu, teks, reply, stop); });
}

void PanelWebhooks::sendComplaint(const std::string& nomorWA, const std::string& namaTamu, const std::string& teks,
                                  const std::string& reply, std::stop_token stop) {
  auto resp = post(settings_.localPanelBaseUrl + "/api/webhook/complaint",
                   {{"phone_number", nomorWA},
                    {"original_wa", nomorWA},
                    {"wa_name", namaTamu},
                    {"complaint_text", teks},
                    {"reply_text", reply}},
                   stop);
  if (!resp) {
    log_.line("[WEBHOOK KOMPLAIN] Gagal kirim webhook: {}", resp.error().message);
    return;
  }
  log_.line("[WEBHOOK KOMPLAIN] Berhasil dikirim untuk {}. Status: {}", nomorWA, resp->status);
}

}  // namespace velmora
