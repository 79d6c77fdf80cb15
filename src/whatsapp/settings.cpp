#include "whatsapp/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time_format.hpp"

namespace velmora::wa {

namespace {

// The raw value of an environment variable; nullopt when unset or empty.
std::optional<std::string_view> rawEnv(const char* key) {
  const char* raw = std::getenv(key);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  return std::string_view(raw);
}

void warnInvalid(Logger* log, const char* key, std::string_view raw, const std::string& fallback) {
  if (log) log->stdlog("[WARN] Nilai tidak valid untuk {}: {}. Menggunakan default: {}", key, quoteGo(raw), fallback);
}

// A decimal number within [min, max] (whole text, "C" notation); otherwise the fallback.
double envNumberIn(const char* key, double fallback, double min, double max, Logger* log) {
  auto raw = rawEnv(key);
  if (!raw) return fallback;
  double v = 0;
  auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  if (ec != std::errc() || end != raw->data() + raw->size() || !std::isfinite(v) || v < min || v > max) {
    warnInvalid(log, key, *raw, fmt::format("{}", fallback));
    return fallback;
  }
  return v;
}

SendPacingSettings loadSendPacing(Logger* log) {
  SendPacingSettings p;
  p.Enabled = true;
  if (auto raw = rawEnv("WA_SEND_PACING")) {
    // An unreadable value is the one that yields whichever fallback it is given; it keeps pacing on.
    p.Enabled = getEnvAsBool("WA_SEND_PACING", true);
    if (p.Enabled != getEnvAsBool("WA_SEND_PACING", false)) warnInvalid(log, "WA_SEND_PACING", *raw, "1");
  }
  // A rate below one message a minute is a typo rather than a pace; above 1000 it paces nothing.
  p.RatePerSecond = envNumberIn("WA_SEND_RATE", p.RatePerSecond, 1.0 / 60, 1000, log);
  p.Jitter = envNumberIn("WA_SEND_JITTER", p.Jitter, 0, 1, log);
  if (auto raw = rawEnv("WA_SEND_CHAT_GAP")) {
    auto gap = parseDuration(*raw);
    // Up to a minute: a longer gap would hold a guest's multi-part answer for minutes.
    if (gap && *gap >= Duration::zero() && *gap <= std::chrono::minutes(1))
      p.ChatGap = *gap;
    else
      warnInvalid(log, "WA_SEND_CHAT_GAP", *raw, formatDuration(p.ChatGap));
  }
  return p;
}

// A positive duration of at most `max`; otherwise the fallback with a warning.
Duration envDurationUpTo(const char* key, Duration fallback, Duration max, Logger* log) {
  auto raw = rawEnv(key);
  if (!raw) return fallback;
  auto d = parseDuration(*raw);
  if (d && *d > Duration::zero() && *d <= max) return *d;
  warnInvalid(log, key, *raw, formatDuration(fallback));
  return fallback;
}

}  // namespace

WhatsAppSettings loadWhatsAppSettings(const Config& cfg, Logger* log) {
  WhatsAppSettings s;
  s.Backend = cfg.WABackend.empty() ? std::string("whatsapp") : cfg.WABackend;
  std::string mediaBase = cfg.MediaDir.empty() ? std::string("storage/app/public") : cfg.MediaDir;
  while (mediaBase.size() > 1 && mediaBase.back() == '/') mediaBase.pop_back();
  s.MediaDir = getEnv("WA_MEDIA_DIR", mediaBase + "/wa_media");
  int64_t cap = getEnvAsInt("WA_MEDIA_MAX_BYTES", static_cast<int64_t>(s.MediaMaxBytes));
  if (cap > 0) s.MediaMaxBytes = static_cast<uint64_t>(cap);
  s.PanelBaseURL = cfg.LaravelAPIBaseURL;
  s.CompanyID = cfg.CompanyID;
  s.NewcomerWindow = cfg.GuestNewcomerWindow;
  s.SimHost = getEnv("WA_SIM_HOST", s.SimHost);
  int64_t port = getEnvAsInt("WA_SIM_PORT", s.SimPort);
  if (port >= 0 && port <= 65535) s.SimPort = static_cast<int>(port);
  s.SimOwnNumber = getEnv("WA_SIM_OWN_NUMBER", s.SimOwnNumber);
  s.SimPairing = getEnvAsBool("WA_SIM_PAIRING", false);
  s.PairingPhone = std::string(trimSpace(getEnv("WA_PAIRING_PHONE", "")));
  s.SendPacing = loadSendPacing(log);
  s.ReadReceipts = getEnvAsBool("WA_READ_RECEIPTS", true);
  s.NumberLock = getEnvAsBool("WA_NUMBER_LOCK", true);
  s.DisconnectAlertAfter = envDurationUpTo("WA_DISCONNECT_ALERT_AFTER", s.DisconnectAlertAfter, std::chrono::hours(24), log);
  s.UnreadableAlertAfter = envDurationUpTo("WA_UNREADABLE_ALERT_AFTER", s.UnreadableAlertAfter, std::chrono::hours(1), log);
  return s;
}

Status checkPairingPhone(std::string_view phone) {
  if (phone.empty()) return ok();
  const bool digitsOnly = phone.find_first_not_of("0123456789") == std::string_view::npos;
  if (digitsOnly && phone.size() >= 8 && phone.size() <= 15 && phone.front() != '0') return ok();
  return fail(fmt::format(
      "WA_PAIRING_PHONE tidak valid: {} (tulis nomor akun WhatsApp hotel dengan kode negara, hanya angka, "
      "tanpa +, spasi atau 0 di depan; contoh 6281234567890)",
      quoteGo(phone)));
}

}  // namespace velmora::wa
