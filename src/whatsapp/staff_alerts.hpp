// What staff must know about to act on WhatsApp's own failures: a reply the server refused (the
// guest did not get it), a guest message nobody could read (the guest sees it delivered and
// waits), the hotel's device logged out, or the connection down for longer than a while. Each
// raises one log line naming the guest or the device, a counter, and a row in the panel's
// `notifications` table, which the panel's dashboard lists, so someone can call the guest or
// link the device again.
//
// The device's own state is also kept as the current alert (ConnectionAlert in WAStatus), which
// the admin API's WhatsApp status and the monitoring page show, including when it cleared.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <string>

#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/metrics.hpp"
#include "core/mutex.hpp"
#include "core/repeating_task.hpp"
#include "whatsapp/status.hpp"

namespace velmora::wa {

class StaffAlerts {
 public:
  enum class Kind { SendRefused, Unreadable, LoggedOut, Disconnected };
  static constexpr size_t kKinds = 4;

  // companyId > 0: rows carry it (COMPANY_ID). disconnectAlertAfter: how long the connection
  // may be down before staff are told (WA_DISCONNECT_ALERT_AFTER).
  // unreadableAlertAfter: how long an undecryptable message may wait for a readable copy.
  StaffAlerts(Database& db, Logger& log, Clock& clock, WAStatus& status, int64_t companyId,
              Duration disconnectAlertAfter, Duration unreadableAlertAfter);
  ~StaffAlerts();

  // A message to `guest` the server refused with `code`.
  void sendRefused(const std::string& guest, int code);
  // Message `messageId` from `guest` could not be decrypted: the library has asked the guest's
  // phone for a readable copy. Unless that copy arrives (readable) within unreadableAlertAfter,
  // check() raises the alert. At most kPendingLimit wait at once (the oldest is raised at once
  // when more come).
  void undecryptable(const std::string& guest, const std::string& messageId);
  // A message arrived readable: if it was waited for, it no longer is.
  void readable(const std::string& messageId);
  static constexpr size_t kPendingLimit = 10000;

  // The connection's events: a log-out raises at once; a disconnection only once it lasted
  // disconnectAlertAfter (checkDisconnection); a connection clears the current alert.
  void connected();
  void disconnected();
  void loggedOut();
  // Raises the disconnection alert when the connection has been down long enough (at most one
  // alert per disconnection), and the unreadable alerts whose wait is over.
  void check();
  // Runs check() every tenth of the shorter wait (at least 100 ms, at most 15 s, in real time)
  // on a counted background thread until stopWatching() or the application's stop.
  void startWatching(Lifecycle& lifecycle);
  void stopWatching();

  uint64_t raised(Kind kind) const { return raised_.value(kind); }
  void writeMetrics(MetricsText& out) const;

 private:
  void raise(Kind kind, const std::string& title, const std::string& message);
  void raiseUnreadable(const std::string& guest, const std::string& messageId);
  void checkDisconnection();
  Status insertNotification(const std::string& icon, const std::string& title, const std::string& message);

  Database& db_;
  Logger& log_;
  Clock& clock_;
  WAStatus& status_;
  const int64_t companyId_;
  const Duration disconnectAlertAfter_;
  const Duration unreadableAlertAfter_;
  CounterSet<Kind, kKinds> raised_;

  mutable Mutex mu_;
  bool down_ GUARDED_BY(mu_) = false;            // disconnected or logged out right now
  TimePoint downSince_ GUARDED_BY(mu_){};
  bool downAlerted_ GUARDED_BY(mu_) = false;     // this outage already raised its alert
  struct Unreadable {
    std::string guest;
    TimePoint due;
  };
  std::map<std::string, Unreadable> waiting_ GUARDED_BY(mu_);  // by message id
  RepeatingTask watcher_;  // last: stopped first, before what check() uses
};

}  // namespace velmora::wa
