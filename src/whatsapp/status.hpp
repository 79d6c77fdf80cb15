// The WhatsApp connection status, the QR code and the phone-number pairing code on offer, for
// the admin API's status endpoint and the monitoring page. Written by the QR reader, the event handler and the log-out endpoint; read by HTTP
// handlers at any time. Every read returns a whole value. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::wa {

inline constexpr std::string_view kWAStatusStarting = "STARTING";
inline constexpr std::string_view kWAStatusWaitingQR = "WAITING_QR";
inline constexpr std::string_view kWAStatusConnected = "CONNECTED";
inline constexpr std::string_view kWAStatusDisconnected = "DISCONNECTED";

class WAStatus {
 public:
  // CurrentWAStatus: "STARTING" until something else is reported.
  std::string CurrentWAStatus() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  // CurrentWAQRCode: the most recent pairing code offered, empty otherwise.
  std::string CurrentWAQRCode() const {
    std::lock_guard lock(mu_);
    return qrCode_;
  }
  // The code to type on the phone ("Link with phone number instead"), shown as "ABCD-EFGH";
  // empty when none was asked for or pairing is over.
  std::string CurrentWAPairingCode() const {
    std::lock_guard lock(mu_);
    return pairingCode_;
  }
  // Both values read together.
  std::pair<std::string, std::string> snapshot() const {
    std::lock_guard lock(mu_);
    return {status_, qrCode_};
  }

  void setStatus(std::string_view status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  void setQRCode(std::string code) {
    std::lock_guard lock(mu_);
    qrCode_ = std::move(code);
  }
  void setPairingCode(std::string code) {
    std::lock_guard lock(mu_);
    pairingCode_ = std::move(code);
  }
  // Sets the status and clears both pairing codes in one step (pairing success, operator
  // log-out).
  void setStatusClearQR(std::string_view status) {
    std::lock_guard lock(mu_);
    status_ = status;
    qrCode_.clear();
    pairingCode_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string status_{kWAStatusStarting};  // guarded by mu_
  std::string qrCode_;                     // guarded by mu_
  std::string pairingCode_;                // guarded by mu_
};

}  // namespace velmora::wa
