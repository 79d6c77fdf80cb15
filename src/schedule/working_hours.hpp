// Working hours of the bot: the panel can limit the bot to operating hours (days of the week,
// an opening and a closing time, one of the three Indonesian time zones). Outside those hours
// the bot does not converse; guests are queued and get an offline notice instead.
//
// The decision itself (evaluateJamKerja) is a pure function of the schedule settings and the
// current time, so it can be checked for any zone and day without a database. JamKerjaBot reads
// the settings from the panel's `settings` table on every call (nothing is cached, so a change
// in the panel applies to the next message) and never fails: an unreadable setting takes its
// default.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"

namespace velmora {

// Setting keys of the schedule.
inline constexpr const char* kSettingScheduleEnabled = "bot_schedule_enabled";
inline constexpr const char* kSettingScheduleTimezone = "bot_schedule_timezone";
inline constexpr const char* kSettingScheduleDays = "bot_schedule_days";
inline constexpr const char* kSettingScheduleOpenTime = "bot_schedule_open_time";
inline constexpr const char* kSettingScheduleCloseTime = "bot_schedule_close_time";
inline constexpr const char* kSettingScheduleAutoReply = "bot_schedule_auto_reply_offline";
inline constexpr const char* kSettingScheduleOfflineMessage = "bot_schedule_offline_message";
inline constexpr const char* kSettingScheduleHistoryCount = "bot_schedule_history_context_count";
inline constexpr const char* kSettingScheduleDispatchEnabled = "bot_schedule_queue_dispatch_enabled";

inline constexpr const char* kDefaultJamBuka = "09:00";
inline constexpr const char* kDefaultJamTutup = "16:00";
inline constexpr int kDefaultJumlahPesanRiwayat = 5;

// The offline notice used when the panel sets none. Placeholders: {nama}, {jam_buka},
// {jam_tutup}, {timezone}.
inline constexpr const char* kDefaultPesanOffline =
    "Halo Kak {nama}, terima kasih telah menghubungi Le Velmora Hotel & Convention.\n\n"
    "Mohon maaf, saat ini layanan chat kami sedang berada di luar jam operasional (Buka pukul {jam_buka} - "
    "{jam_tutup} {timezone}).\n\n"
    "Pesan Anda telah kami catat dengan baik dan akan segera dibalas oleh tim kami saat jam buka kembali pukul "
    "{jam_buka} pagi. Terima kasih atas pengertiannya! 🙏✨";

// One of the three Indonesian zones: fixed offsets, no daylight saving.
struct ZonaJadwal {
  std::string nama;      // "WIB", "WITA" or "WIT"
  int offsetSeconds = 0;  // east of UTC
};

// "Asia/Jayapura" -> WIT (UTC+9), "Asia/Makassar" -> WITA (UTC+8), anything else -> WIB (UTC+7).
ZonaJadwal zonaDariPengaturan(std::string_view timezoneSetting);

// Hours and minutes of "HH:MM" (a seconds part is ignored, no range check); (defH, defM) when
// the text does not have two integer parts separated by ":".
std::pair<int, int> parseTimeHM(std::string_view timeStr, int defH, int defM);

// The schedule settings as stored, each absent when the row is missing, NULL or blank. The
// values are already trimmed, except the offline template which is kept as written.
struct JadwalSettings {
  std::optional<std::string> enabled;
  std::optional<std::string> timezone;
  std::optional<std::string> days;
  std::optional<std::string> openTime;
  std::optional<std::string> closeTime;
  std::optional<std::string> autoReplyOffline;
  std::optional<std::string> offlineMessage;
};

// Result of the working-hours check.
struct StatusJamKerja {
  bool isOffline = false;
  std::string pesanOffline;     // the filled-in offline notice; empty while online
  std::string namaTimezone = "WIB";
  std::string jamBuka = kDefaultJamBuka;    // the opening text as set (or the default)
  std::string jamTutup = kDefaultJamTutup;  // the closing text as set (or the default)
  bool shouldAutoReply = false;

  bool operator==(const StatusJamKerja&) const = default;
};

// The working-hours decision for `now`. rawNama is the guest's display name ("Kak" in the
// notice when empty). Online with the fixed defaults when the schedule is not enabled ("1").
StatusJamKerja evaluateJamKerja(const JadwalSettings& settings, TimePoint now, const std::string& rawNama);

// Reads one `settings` value: nullopt when the row is missing, NULL or blank after trimming, or
// when the query fails. `trim` = false keeps the value exactly as stored (when not blank).
std::optional<std::string> bacaSetting(Database& db, std::string_view key, bool trim = true);

// The working-hours check against the panel's settings. Thread-safe (every call reads afresh).
class JamKerjaBot {
 public:
  JamKerjaBot(Database& db, const Lifecycle& lifecycle, const Clock& clock)
      : db_(db), lifecycle_(lifecycle), clock_(clock) {}

  // cekStatusJamKerjaBot: whether the bot is offline now, with the notice for rawNama. While
  // shutting down or without a database connection the bot counts as online.
  StatusJamKerja cekStatusJamKerjaBot(const std::string& rawNama);

  // bot_schedule_history_context_count when it is an integer above 0, else 5.
  int getJumlahPesanRiwayatConfig();

  // False only when bot_schedule_queue_dispatch_enabled is "0".
  bool dispatchAntrianAktif();

 private:
  bool tersedia() const { return !lifecycle_.isShuttingDown() && !db_.isClosed(); }

  Database& db_;
  const Lifecycle& lifecycle_;
  const Clock& clock_;
};

}  // namespace velmora
