#include "schedule/working_hours.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings_table.hpp"
#include "core/text.hpp"

namespace velmora {

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The active day numbers (1 Monday .. 7 Sunday). Without a usable list every day is active. A
// list that is not an array of strings (bare numbers, mixed entries) or is empty means every
// day; otherwise the entries that are integers are the active days.
std::set<long long> hariAktif(const std::optional<std::string>& days) {
  std::set<long long> all{1, 2, 3, 4, 5, 6, 7};
  if (!days) return all;
  nlohmann::json parsed = nlohmann::json::parse(*days, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array() || parsed.empty()) return all;
  std::vector<std::string> entries;
  for (const auto& e : parsed) {
    if (e.is_string()) {
      entries.push_back(e.get<std::string>());
    } else if (e.is_null()) {
      entries.emplace_back();  // a null entry reads as an empty text and matches no day
    } else {
      return all;  // not a list of strings
    }
  }
  std::set<long long> active;
  for (const auto& e : entries)
    if (auto n = parseDecimalInt(e)) active.insert(*n);
  return active;
}

}  // namespace

ZonaJadwal zonaDariPengaturan(std::string_view timezoneSetting) {
  if (timezoneSetting == "Asia/Jayapura") return {"WIT", 9 * 3600};
  if (timezoneSetting == "Asia/Makassar") return {"WITA", 8 * 3600};
  return {"WIB", 7 * 3600};
}

std::pair<int, int> parseTimeHM(std::string_view timeStr, int defH, int defM) {
  std::string_view s = trimSpace(timeStr);
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return {defH, defM};
  std::string_view hours = s.substr(0, colon);
  std::string_view rest = s.substr(colon + 1);
  std::string_view minutes = rest.substr(0, rest.find(':'));
  auto h = parseDecimalInt(hours);
  auto m = parseDecimalInt(minutes);
  if (!h || !m || *h < INT32_MIN || *h > INT32_MAX || *m < INT32_MIN || *m > INT32_MAX) return {defH, defM};
  return {static_cast<int>(*h), static_cast<int>(*m)};
}

StatusJamKerja evaluateJamKerja(const JadwalSettings& settings, TimePoint now, const std::string& rawNama) {
  if (settings.enabled.value_or("") != "1") return StatusJamKerja{};

  const ZonaJadwal zona = zonaDariPengaturan(settings.timezone.value_or("Asia/Jakarta"));
  const std::set<long long> activeDays = hariAktif(settings.days);

  // Local wall time of the zone: shift by the fixed offset, then read the calendar day and the
  // minute of the day (seconds ignored).
  using namespace std::chrono;
  const auto local = time_point_cast<seconds>(now) + seconds(zona.offsetSeconds);
  const auto day = floor<std::chrono::days>(local);
  const long long today = weekday(sys_days(day.time_since_epoch())).iso_encoding();  // Monday 1 .. Sunday 7
  const auto sinceMidnight = duration_cast<minutes>(local - day);
  const long long current = sinceMidnight.count();

  StatusJamKerja st;
  st.namaTimezone = zona.nama;
  st.jamBuka = settings.openTime.value_or(kDefaultJamBuka);
  st.jamTutup = settings.closeTime.value_or(kDefaultJamTutup);

  bool online = false;
  if (activeDays.count(today) > 0) {
    const auto [oh, om] = parseTimeHM(st.jamBuka, 9, 0);
    const auto [ch, cm] = parseTimeHM(st.jamTutup, 16, 0);
    const long long open = static_cast<long long>(oh) * 60 + om;
    const long long close = static_cast<long long>(ch) * 60 + cm;
    // No window across midnight: a closing time at or before the opening time means offline.
    online = open <= current && current < close;
  }
  if (online) return st;

  st.isOffline = true;
  st.shouldAutoReply = settings.autoReplyOffline.value_or("") != "0";
  std::string text = settings.offlineMessage.value_or(kDefaultPesanOffline);
  replaceAll(text, "{nama}", rawNama.empty() ? "Kak" : rawNama);
  replaceAll(text, "{jam_buka}", st.jamBuka);
  replaceAll(text, "{jam_tutup}", st.jamTutup);
  replaceAll(text, "{timezone}", st.namaTimezone);
  st.pesanOffline = std::move(text);
  return st;
}

std::optional<std::string> bacaSetting(Database& db, std::string_view key, bool trim) {
  auto stored = readSetting(db, key);
  if (!stored || !stored->has_value()) return std::nullopt;
  std::string value = std::move(**stored);
  std::string_view trimmed = trimSpace(value);
  if (trimmed.empty()) return std::nullopt;
  if (trim) return std::string(trimmed);
  return value;
}

StatusJamKerja JamKerjaBot::cekStatusJamKerjaBot(const std::string& rawNama) {
  if (!tersedia()) return StatusJamKerja{};
  JadwalSettings s;
  s.enabled = bacaSetting(db_, kSettingScheduleEnabled);
  if (s.enabled.value_or("") != "1") return StatusJamKerja{};
  s.timezone = bacaSetting(db_, kSettingScheduleTimezone);
  s.days = bacaSetting(db_, kSettingScheduleDays);
  s.openTime = bacaSetting(db_, kSettingScheduleOpenTime);
  s.closeTime = bacaSetting(db_, kSettingScheduleCloseTime);
  // The notice settings matter only while offline; they are read anyway so one check sees one
  // consistent moment of the panel.
  s.autoReplyOffline = bacaSetting(db_, kSettingScheduleAutoReply);
  s.offlineMessage = bacaSetting(db_, kSettingScheduleOfflineMessage, /*trim=*/false);
  return evaluateJamKerja(s, clock_.now(), rawNama);
}

int JamKerjaBot::getJumlahPesanRiwayatConfig() {
  if (!tersedia()) return kDefaultJumlahPesanRiwayat;
  auto v = bacaSetting(db_, kSettingScheduleHistoryCount);
  if (!v) return kDefaultJumlahPesanRiwayat;
  auto n = parseDecimalInt(*v);
  if (!n || *n <= 0 || *n > INT32_MAX) return kDefaultJumlahPesanRiwayat;
  return static_cast<int>(*n);
}

bool JamKerjaBot::dispatchAntrianAktif() {
  auto v = bacaSetting(db_, kSettingScheduleDispatchEnabled);
  return !(v && *v == "0");
}

}  // namespace velmora
