/*
 * Turns the panel's AI configuration plus per-message values into text: the system prompt,
 * department referrals, department contacts and the booking link. The free functions do the work
 * from their arguments, and the PromptBuilder methods at the end pass them the current
 * configuration and, where needed, the clock's time. Two notions of local time are in use: the
 * greeting and clock in the prompt use a fixed UTC+7 offset, while the booking dates follow the
 * host's zone.
 */
#include "ai/prompt.hpp"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "ai/unicode.hpp"
#include "core/time_format.hpp"

namespace velmora {

namespace {

// A fixed offset is enough because WIB has no daylight saving time.
constexpr int kWIBOffsetSeconds = 7 * 3600;

// Shortest decimal form of a number; exponent notation when the exponent is below -4 or at
// least 6 (so 6281234567 reads "6.281234567e+09": phone numbers must be configured as text).
std::string shortestNumber(double d) {
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  // to_chars writes no terminating NUL, so the end pointer sets the length.
  std::string s(sci, r.ptr);
  auto e = s.find('e');
  // The exponent keeps its sign and stoi reads it: 150000 is "1.5e+05", giving 5 and the fixed
  // form "150000", while 1234567 is "1.234567e+06", giving 6 and staying in exponent form.
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) return s;
  // The range check above leaves zero and magnitudes from 0.0001 to below one million, so the
  // fixed form fits easily in 64 characters.
  char fixed[64];
  auto f = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  return std::string(fixed, f.ptr);
}

// The default text form of a decoded JSON value.
std::string valueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers go through double as well, so 5 and 5.0 both read "5".
      return shortestNumber(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      // Elements are separated by one space and nested values recurse, so ["a",[1,2]] reads "[a [1
      // 2]]".
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + valueText(v[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // keys already in ascending order
        // Pairs are joined as key:value, so {"a":1,"b":true} reads "map[a:1 b:true]".
        out += (first ? "" : " ") + it.key() + ":" + valueText(it.value());
        first = false;
      }
      return out + "]";
    }
    default:
      return {};
  }
}

// Numbers the rules from 1, each on its own line; an empty list gives empty text, leaving a blank
// line under the prompt's rules heading.
std::string daftarAturan(const std::vector<std::string>& rules) {
  std::string out;
  for (size_t i = 0; i < rules.size(); ++i) out += fmt::format("{}. {}\n", i + 1, rules[i]);
  return out;
}

// Local calendar date of t plus `days` days (calendar days, so a DST change does not shift it).
std::string localDatePlusDays(TimePoint t, int days) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The day may run past the end of the month; mktime normalises it, so 31 January plus one
  // becomes 32 January and then 1 February.
  tm.tm_mday += days;
  tm.tm_hour = 12;  // noon: clear of any DST gap when normalising
  // A negative value makes mktime work out whether daylight saving applies on the new date,
  // instead of reusing the flag of the starting day.
  tm.tm_isdst = -1;
  std::time_t norm = std::mktime(&tm);
  std::tm out{};
  localtime_r(&norm, &out);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &out);
  return buf;
}

}  // namespace

std::string sapaanWaktuWIB(TimePoint now) {
  // Shifting the instant and then formatting it as UTC yields the WIB clock without touching the
  // host's zone: 23:30 UTC becomes 06:30, hour 6, "Selamat Pagi".
  const auto wib = now + std::chrono::seconds(kWIBOffsetSeconds);
  const int hour = std::stoi(formatUTC(wib, "%H"));
  if (hour >= 5 && hour <= 10) return "Selamat Pagi";
  if (hour >= 11 && hour <= 14) return "Selamat Siang";
  if (hour >= 15 && hour <= 17) return "Selamat Sore";
  // Reached for hours 18 to 23 and 0 to 4, the range that wraps around midnight.
  return "Selamat Malam";
}

std::string buildSystemPrompt(const DynamicAiConfig& config, TimePoint now, const PromptInputs& in) {
  // The clock text and the greeting come from the same `now`, so the prompt cannot show one hour
  // and greet for another.
  const std::string jam = formatUTC(now + std::chrono::seconds(kWIBOffsetSeconds), "%H:%M");
  const std::string waktu =
      fmt::format("🕐 WAKTU SEKARANG: {} WIB. Sapaan waktu yang WAJIB digunakan saat ini adalah \"{}\".", jam,
                  sapaanWaktuWIB(now));

  std::string prompt = config.ActivePrompt.SystemPrompt.empty() ? kDefaultPersona : config.ActivePrompt.SystemPrompt;
  prompt += "\n\n";
  // The placeholders are filled by position, so a new one needs its argument at the same place in
  // the list below. Braces inside inserted values are not read as placeholders, because only the
  // literal is parsed as a format.
  prompt += fmt::format(
      "\n"
      "{}\n"
      "Nama Tamu: {}\n"
      "Konteks Tamu: {}\n"
      "\n"
      "===== DATA RESMI HOTEL =====\n"
      "SUMBER: {}\n"
      "{}\n"
      "===== AKHIR DATA RESMI =====\n"
      "\n"
      "DATA CADANGAN ({}):\n"
      "{}\n"
      "\n"
      "KEPRIBADIAN (Personality):\n"
      "- Tone: {}\n"
      "- Language Policy: {}\n"
      "- Emoji Policy: {}\n"
      "\n"
      "ATURAN UTAMA MENJAWAB:\n"
      "{}\n"
      "- DILARANG MENGIRIM TAUTAN/LINK: AI dilarang keras mengirimkan tautan, URL link website, maupun link "
      "WhatsApp (seperti https://wa.me/...) kepada tamu dalam situasi apa pun. Jangan pernah menyertakan "
      "link/tautan ke customer. Jawablah langsung secara jelas, ramah, dan solutif.\n"
      "- PRIORITASKAN INTENT RULES & KNOWLEDGE BASE: Jawablah pertanyaan tamu HANYA berdasarkan fakta resmi dari "
      "Knowledge Base, FAQ, dan alur Intent Rules yang tersedia.\n"
      "- BANTUAN RESERVASI & RESCHEDULE: Jika tamu menanyakan perubahan jadwal (reschedule), pembatalan, atau "
      "penambahan jumlah tamu/pesanan, jelaskan bahwa tim admin staf hotel kami siap membantu memproses perubahan "
      "tersebut di chat ini tanpa mengarahkan ke link eksternal.\n"
      "- Strategi Ringkas: {}\n"
      "- Maksimal Kata: {}\n",
      waktu, in.namaTamu, in.konteksTamu, in.labelSumber, in.dataResmi, in.labelCadangan, in.dataCadangan,
      config.Personality.Tone, config.Personality.LanguagePolicy, config.Personality.EmojiPolicy,
      daftarAturan(config.Rules.RuleList), config.Rules.SummaryStrategy, config.Rules.MaxWordCount);
  // Appended after everything else, and skipped when empty so that the heading does not stand
  // without instructions.
  if (!in.instruksiKhusus.empty()) {
    prompt += "\n\nINSTRUKSI KHUSUS UNTUK PESAN INI:\n";
    prompt += in.instruksiKhusus;
  }
  return prompt;
}

std::string pesanHubungiDepartemen(std::string_view departemen, std::string_view namaPanggil) {
  if (departemen == "resto")
    return fmt::format(
        "Untuk perubahan jadwal (reschedule), menu, atau bantuan restoran, Tim Restoran kami siap membantu {} secara "
        "langsung. Silakan sampaikan detail permintaan Anda di sini! \U0001F37D\uFE0F\U0001F64F",
        namaPanggil);
  if (departemen == "sales")
    return fmt::format(
        "Untuk kebutuhan event, ruang rapat, atau kerja sama khusus, Tim Sales kami siap membantu {} dengan penawaran "
        "terbaik. Silakan sampaikan kebutuhan Anda di sini! \U0001F64F",
        namaPanggil);
  if (departemen == "reservasi")
    return fmt::format(
        "Untuk informasi reservasi lebih lanjut atau bantuan langsung mengenai jadwal, Tim Reservasi kami siap "
        "membantu {} secara langsung. Silakan sampaikan detail kebutuhan Anda di sini! \U0001F64F",
        namaPanggil);
  if (departemen == "fo")
    return fmt::format(
        "Untuk pertanyaan umum seputar menginap atau bantuan check-in, Tim Layanan Tamu (Guest Services) kami siap "
        "membantu {} 24 jam! \U0001F64F",
        namaPanggil);
  // An empty key or one in other letter case, such as "Resto", also ends here.
  return fmt::format(
      "Tim staf hotel kami siap membantu {}. Mohon sampaikan detail pertanyaan atau kebutuhan Anda di sini! "
      "\U0001F64F",
      namaPanggil);
}

std::string getContact(const DynamicAiConfig& config, std::string_view dept) {
  const auto& departments = config.HotelIdentity.ContactDepartments;
  // A configuration without a department object, for instance a JSON null, counts as having no
  // contact.
  if (!departments.is_object()) return {};
  const std::string wanted = unicode::caseFold(dept);
  // Both sides are case-folded, so "FO" finds "fo". If two keys differ only in case, the first in
  // iteration order wins.
  for (auto it = departments.begin(); it != departments.end(); ++it)
    if (unicode::caseFold(it.key()) == wanted) return valueText(it.value());
  return {};
}

std::string generateBookingURL(const DynamicAiConfig& config, TimePoint now) {
  const auto& b = config.Booking;
  std::string rooms;
  // The comma goes before every id but the first: ids 12 and 15 give "12,15", and an empty list
  // leaves RoomID without a value.
  for (size_t i = 0; i < b.RoomIds.size(); ++i) rooms += (i ? "," : "") + b.RoomIds[i];
  // Both dates derive from the same `now`, so check-out stays one calendar day after check-in even
  // when the call happens around midnight.
  return fmt::format(
      "{}?propertyId={}&checkIn={}&checkOut={}&clientWidth=1351&JDRN=Y&RoomID={}&noofrooms=1&adult0=2&gsId={}",
      b.BaseUrl, b.PropertyId, localDatePlusDays(now, 0), localDatePlusDays(now, 1), rooms, b.GsId);
}

std::string PromptBuilder::buildSystemPrompt(const PromptInputs& in) const {
  // The namespace qualification is needed: inside the class the plain name finds this member and
  // hides the free function.
  return velmora::buildSystemPrompt(*config_.current(), clock_.now(), in);
}

std::string PromptBuilder::getContact(std::string_view dept) const {
  return velmora::getContact(*config_.current(), dept);
}

std::string PromptBuilder::generateBookingURL() const {
  return velmora::generateBookingURL(*config_.current(), clock_.now());
}

}  // namespace velmora
