// The WhatsApp connection status, the QR code and the phone-number pairing code on offer, for
// the admin API's status endpoint and the monitoring page. Written by the QR reader, the event handler and the log-out endpoint; read by HTTP
// handlers at any time. Every read returns a whole value. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/mutex.hpp"

namespace velmora::wa {

inline constexpr std::string_view kWAStatusStarting = "STARTING";
inline constexpr std::string_view kWAStatusWaitingQR = "WAITING_QR";
inline constexpr std::string_view kWAStatusConnected = "CONNECTED";
inline constexpr std::string_view kWAStatusDisconnected = "DISCONNECTED";

// The device's alert for staff (staff_alerts.hpp) as the admin API's status and the monitoring
// page show it.
struct ConnectionAlert {
  std::string kind;       // "logged_out", "disconnected"; empty: none was raised
  TimePoint since{};      // when the cause began (the log-out, the disconnection)
  TimePoint raisedAt{};   // when the alert was raised
  bool cleared = false;   // the connection is back since
  TimePoint clearedAt{};  // when it came back
};

class WAStatus {
 public:
  // CurrentWAStatus: "STARTING" until something else is reported.
  std::string CurrentWAStatus() const {
    MutexLock lock(mu_);
    return status_;
  }
  // CurrentWAQRCode: the most recent pairing code offered, empty otherwise.
  std::string CurrentWAQRCode() const {
    MutexLock lock(mu_);
    return qrCode_;
  }
  // The code to type on the phone ("Link with phone number instead"), shown as "ABCD-EFGH";
  // empty when none was asked for or pairing is over.
  std::string CurrentWAPairingCode() const {
    MutexLock lock(mu_);
    return pairingCode_;
  }
  // Both values read together.
  std::pair<std::string, std::string> snapshot() const {
    MutexLock lock(mu_);
    return {status_, qrCode_};
  }

  void setStatus(std::string_view status) {
    MutexLock lock(mu_);
    status_ = status;
  }
  void setQRCode(std::string code) {
    MutexLock lock(mu_);
    qrCode_ = std::move(code);
  }
  void setPairingCode(std::string code) {
    MutexLock lock(mu_);
    pairingCode_ = std::move(code);
  }
  // Sets the status and clears both pairing codes in one step (pairing success, operator
  // log-out).
  void setStatusClearQR(std::string_view status) {
    MutexLock lock(mu_);
    status_ = status;
    qrCode_.clear();
    pairingCode_.clear();
  }

  // The last alert raised about the device, kept after it cleared.
  ConnectionAlert alert() const {
    MutexLock lock(mu_);
    return alert_;
  }
  void setAlert(ConnectionAlert alert) {
    MutexLock lock(mu_);
    alert_ = std::move(alert);
  }

 private:
  mutable Mutex mu_;
  std::string status_ GUARDED_BY(mu_){kWAStatusStarting};
  ConnectionAlert alert_ GUARDED_BY(mu_);
  std::string qrCode_ GUARDED_BY(mu_);
  std::string pairingCode_ GUARDED_BY(mu_);
};

}  // namespace velmora::wa
