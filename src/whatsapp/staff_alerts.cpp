/*
 * Turns WhatsApp failures into staff alerts, each a log line, a counter increment and a
 * notification row. Refused replies and log-outs are raised at once, while disconnections and
 * undecryptable messages are only recorded, for check() to raise once their wait is over. The
 * outage flags and the waiting messages are shared between the event methods and the watcher
 * thread under `mu_`. Methods decide and update that state under the lock, then log and write to
 * the database after releasing it, so a slow insert does not hold up incoming events.
 */
#include "whatsapp/staff_alerts.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/time_format.hpp"

namespace velmora::wa {

namespace {

constexpr const char* kNotificationType = "whatsapp";

// These strings are the `kind` label of the metric as well as log text, so renaming one starts a
// new time series.
const char* kindName(StaffAlerts::Kind kind) {
  switch (kind) {
    case StaffAlerts::Kind::SendRefused: return "send_refused";
    case StaffAlerts::Kind::Unreadable: return "unreadable";
    case StaffAlerts::Kind::LoggedOut: return "logged_out";
    case StaffAlerts::Kind::Disconnected: return "disconnected";
  }
  return "";
}

}  // namespace

StaffAlerts::StaffAlerts(Database& db, Logger& log, Clock& clock, WAStatus& status, int64_t companyId,
                         Duration disconnectAlertAfter, Duration unreadableAlertAfter)
    : db_(db),
      log_(log),
      clock_(clock),
      status_(status),
      companyId_(companyId),
      disconnectAlertAfter_(disconnectAlertAfter),
      unreadableAlertAfter_(unreadableAlertAfter) {}

StaffAlerts::~StaffAlerts() { stopWatching(); }

void StaffAlerts::sendRefused(const std::string& guest, int code) {
  log_.line("[WARN] Balasan ke {} ditolak WhatsApp (kode {}); tamu tidak menerimanya, staf diberi tahu.", guest, code);
  raise(Kind::SendRefused, "Balasan WhatsApp ditolak",
        fmt::format("Balasan ke {} ditolak WhatsApp (kode {}); tamu tidak menerimanya. Hubungi tamu secara langsung.", guest,
                    code));
}

void StaffAlerts::undecryptable(const std::string& guest, const std::string& messageId) {
  // Copied out under the lock so that the alert can be raised after it is released.
  std::optional<std::pair<std::string, Unreadable>> overflow;
  {
    MutexLock lock(mu_);
    // A message already waiting adds no entry, so it must not push another one out.
    if (waiting_.count(messageId) == 0 && waiting_.size() >= kPendingLimit) {
      auto oldest = std::min_element(waiting_.begin(), waiting_.end(),
                                     [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
      overflow.emplace(*oldest);
      waiting_.erase(oldest);
    }
    // try_emplace leaves an existing entry alone: a second failure of the same message does not
    // postpone its deadline.
    waiting_.try_emplace(messageId, Unreadable{guest, clock_.now() + unreadableAlertAfter_});
  }
  if (overflow) raiseUnreadable(overflow->second.guest, overflow->first);
}

void StaffAlerts::readable(const std::string& messageId) {
  MutexLock lock(mu_);
  // Does nothing for an id that is not waiting, so it can be called for every readable message. An
  // alert already raised is not withdrawn.
  waiting_.erase(messageId);
}

void StaffAlerts::check() {
  checkDisconnection();
  std::vector<std::pair<std::string, std::string>> due;  // (message id, guest)
  {
    MutexLock lock(mu_);
    const TimePoint now = clock_.now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      // A message whose deadline is exactly now counts as due.
      if (it->second.due > now) {
        ++it;
        continue;
      }
      due.emplace_back(it->first, it->second.guest);
      // Removing the entry under the lock ensures that one wait raises one alert, even if check()
      // runs again before the insert below is done.
      it = waiting_.erase(it);
    }
  }
  for (const auto& [id, guest] : due) raiseUnreadable(guest, id);
}

void StaffAlerts::raiseUnreadable(const std::string& guest, const std::string& messageId) {
  // The message id appears only in the log; the notification staff see names just the guest.
  log_.line("[WARN] Pesan {} dari {} tidak dapat dibaca (gagal didekripsi, juga setelah diminta ulang); staf diberi tahu.",
            messageId, guest);
  raise(Kind::Unreadable, "Pesan tamu tidak terbaca",
        fmt::format("Pesan dari {} tidak dapat dibaca oleh asisten (gagal didekripsi). Hubungi tamu dan minta pesannya "
                    "dikirim ulang.",
                    guest));
}

void StaffAlerts::connected() {
  ConnectionAlert was;
  {
    MutexLock lock(mu_);
    down_ = false;
    downAlerted_ = false;
    was = status_.alert();
    // Without an open alert there is nothing to announce, so a short drop that never reached the
    // threshold leaves no "connected again" row. A repeated connect event stops here too, as the
    // alert is already cleared.
    if (was.kind.empty() || was.cleared) return;
    was.cleared = true;
    was.clearedAt = clock_.now();
    status_.setAlert(was);
  }
  log_.line("[INFO] WhatsApp terhubung kembali; peringatan {} selesai.", was.kind);
  // Inserted directly rather than through raise(), so that good news does not count as an alert in
  // the metric.
  if (Status s = insertNotification("check", "WhatsApp terhubung kembali",
                                    fmt::format("Asisten terhubung lagi ke WhatsApp sejak {}.", mysqlTimestamp(was.clearedAt)));
      !s)
    log_.line("[DB ERROR] Gagal menyimpan notifikasi: {}", s.error().message);
}

void StaffAlerts::disconnected() {
  MutexLock lock(mu_);
  // Repeated events keep the first start time: drops reported at 10:00 and 10:04 count from 10:00.
  // After a log-out this also keeps `downAlerted_` set.
  if (down_) return;
  down_ = true;
  downSince_ = clock_.now();
  downAlerted_ = false;
}

void StaffAlerts::loggedOut() {
  {
    MutexLock lock(mu_);
    // Must come before `down_` is set. If the connection was already down, the outage keeps its
    // earlier start.
    if (!down_) downSince_ = clock_.now();
    down_ = true;
    downAlerted_ = true;  // this alert stands for the outage; no disconnection alert follows
    status_.setAlert(ConnectionAlert{"logged_out", downSince_, clock_.now(), false, {}});
  }
  log_.line("[WARN] Perangkat WhatsApp asisten keluar dari akun hotel (logged out); staf diberi tahu.");
  raise(Kind::LoggedOut, "Perangkat WhatsApp keluar",
        "Perangkat asisten dikeluarkan dari akun WhatsApp hotel; pesan tamu tidak dijawab. Tautkan ulang lewat kode QR di "
        "halaman monitoring.");
}

void StaffAlerts::checkDisconnection() {
  TimePoint since;
  Duration down{};
  {
    MutexLock lock(mu_);
    if (!down_ || downAlerted_) return;
    down = clock_.now() - downSince_;
    if (down < disconnectAlertAfter_) return;
    // Set before the row is written, so a failed insert is logged but not tried again for this
    // outage.
    downAlerted_ = true;
    since = downSince_;
    status_.setAlert(ConnectionAlert{"disconnected", since, clock_.now(), false, {}});
  }
  log_.line("[WARN] WhatsApp terputus selama {} (sejak {}); staf diberi tahu.", formatDuration(down), mysqlTimestamp(since));
  raise(Kind::Disconnected, "WhatsApp terputus",
        fmt::format("Asisten tidak terhubung ke WhatsApp sejak {} ({}); pesan tamu belum terjawab.", mysqlTimestamp(since),
                    formatDuration(down)));
}

void StaffAlerts::startWatching(Lifecycle& lifecycle) {
  // With waits of 5 and 2 minutes this gives 12 s; a shorter wait of 10 minutes gives 60 s, cut to
  // 15 s. An alert can therefore come up to about one interval after its threshold.
  const Duration interval = std::clamp<Duration>(std::min(disconnectAlertAfter_, unreadableAlertAfter_) / 10,
                                                 std::chrono::milliseconds(100), std::chrono::seconds(15));
  watcher_.start(lifecycle, interval, [this] { check(); });
}

void StaffAlerts::stopWatching() { watcher_.stop(); }

void StaffAlerts::raise(Kind kind, const std::string& title, const std::string& message) {
  // Counted before the insert, so the metric includes alerts whose row could not be saved.
  raised_.add(kind);
  if (Status s = insertNotification("warning", title, message); !s)
    log_.line("[DB ERROR] Gagal menyimpan notifikasi {}: {}", kindName(kind), s.error().message);
}

Status StaffAlerts::insertNotification(const std::string& icon, const std::string& title, const std::string& message) {
  static constexpr const char* kScoped =
      "INSERT INTO notifications (company_id, type, icon, title, message, is_read, created_at) VALUES (?, ?, ?, ?, ?, 0, ?)";
  static constexpr const char* kUnscoped =
      "INSERT INTO notifications (type, icon, title, message, is_read, created_at) VALUES (?, ?, ?, ?, 0, ?)";
  CompanyScope scope{companyId_};
  SqlParams params;
  // Parameters are bound by position. The company id is the first of six placeholders in the
  // scoped statement and absent from the other, so this test and pick() below must agree.
  if (scope.scoped()) params.emplace_back(scope.id);
  params.emplace_back(std::string(kNotificationType));
  params.emplace_back(icon);
  params.emplace_back(title);
  params.emplace_back(message);
  params.emplace_back(nowMySQL(clock_));
  auto r = db_.exec(scope.pick(kScoped, kUnscoped), params);
  if (!r) return tl::unexpected(r.error());
  return ok();
}

void StaffAlerts::writeMetrics(MetricsText& out) const {
  out.family("velmora_whatsapp_staff_alerts_total", "counter",
             "Alerts raised for staff, by kind: a reply WhatsApp refused, a guest message that could not be read, the "
             "device logged out, the connection down too long.");
  // Each kind gets a sample, even one not raised yet. A new Kind must be added here, in kindName()
  // and in `kKinds`.
  for (Kind k : {Kind::SendRefused, Kind::Unreadable, Kind::LoggedOut, Kind::Disconnected})
    out.sample("velmora_whatsapp_staff_alerts_total", {{"kind", kindName(k)}}, raised_.value(k));
}

}  // namespace velmora::wa
