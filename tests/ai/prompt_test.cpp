/*
 * Compares the texts built for the assistant with exact strings: the greeting for the hour, the
 * system prompt, the department messages, the contact lookup and the booking link. Time is passed
 * in as a fixed UTC instant and settings as a DynamicAiConfig, so no clock, database or network is
 * involved. The one outside influence is the host's time zone, which HostZone swaps for a while:
 * the greeting must ignore it and the booking link must follow it.
 */
#include "ai/prompt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/time_format.hpp"

namespace velmora {
namespace {

// Expects a UTC literal that parseTimestamp accepts, since the result is dereferenced directly.
TimePoint at(const char* utc) { return *parseTimestamp(utc); }

// Runs the test body with the host's zone set to a POSIX TZ rule, then restores it.
class HostZone {
 public:
  // The old value is copied before setenv, because the pointer from getenv may not survive that
  // call. tzset makes the C library read the new rule.
  explicit HostZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // TZ belongs to the whole process, so a zone left behind would shift the local times of later
  // tests. A variable that was unset is removed again, not set to an empty text.
  ~HostZone() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  // Tells an unset TZ from one that was set but empty; old_ looks the same in both cases.
  bool had_ = false;
};

// The cases sit on both sides of the changes at 5, 11, 15 and 18 o'clock, the last minute before
// and the first minute after. 22:00 UTC plus 7 hours is 29, that is 05:00 on the next day, so the
// sum also has to wrap past midnight.
TEST(PromptTest, GreetingFollowsTheWIBHourWhateverTheHostZone) {
  struct Case {
    const char* utc;
    const char* greeting;
  };
  // WIB = UTC+7.
  const Case cases[] = {
      {"2026-01-01 03:59:00", "Selamat Pagi"},   // 10:59
      {"2026-01-01 04:00:00", "Selamat Siang"},  // 11:00
      {"2026-01-01 07:59:00", "Selamat Siang"},  // 14:59
      {"2026-01-01 08:00:00", "Selamat Sore"},   // 15:00
      {"2026-01-01 10:59:00", "Selamat Sore"},   // 17:59
      {"2026-01-01 11:00:00", "Selamat Malam"},  // 18:00
      {"2025-12-31 21:59:00", "Selamat Malam"},  // 04:59
      {"2025-12-31 22:00:00", "Selamat Pagi"},   // 05:00
  };
  // The sign in a POSIX rule is reversed: EST5EDT lies five hours behind UTC and ABC-13 thirteen
  // hours ahead. The zones thus cover both sides of WIB.
  for (const char* tz : {"UTC0", "EST5EDT", "ABC-13"}) {
    HostZone zone(tz);
    for (const auto& c : cases) EXPECT_EQ(sapaanWaktuWIB(at(c.utc)), c.greeting) << c.utc << " in " << tz;
  }
}

TEST(PromptTest, FullConfigurationGivesTheExactPrompt) {
  DynamicAiConfig cfg;
  cfg.ActivePrompt.SystemPrompt = "Kamu adalah Vela, asisten Le Velmora.";
  // Filled by position: tone, language policy, emoji policy.
  cfg.Personality = {"ramah", "Bahasa Indonesia", "secukupnya"};
  cfg.Rules.RuleList = {"Jawab singkat.", "Sebut harga dalam Rupiah.", "Tawarkan bantuan lanjut."};
  cfg.Rules.SummaryStrategy = "poin-poin";
  cfg.Rules.MaxWordCount = 120;
  // Filled by position: guest name, guest context, label and text of the main source, label and
  // text of the fallback source, and the extra instruction that closes the prompt.
  PromptInputs in{"Bapak/Ibu Rina", "Tamu VIP.", "✅ Knowledge Base Lokal", "Q(Kamar): Harga?\nA: 500 ribu.", "web",
                  "cadangan", "Jawab dalam bahasa Inggris."};
  // The whole text is compared, so a changed blank line or a lost line break fails too. The rules
  // are numbered from 1, and the fixed rules follow them as dashes.
  const std::string expected =
      "Kamu adalah Vela, asisten Le Velmora.\n\n\n"
      "🕐 WAKTU SEKARANG: 09:05 WIB. Sapaan waktu yang WAJIB digunakan saat ini adalah \"Selamat Pagi\".\n"
      "Nama Tamu: Bapak/Ibu Rina\n"
      "Konteks Tamu: Tamu VIP.\n"
      "\n"
      "===== DATA RESMI HOTEL =====\n"
      "SUMBER: ✅ Knowledge Base Lokal\n"
      "Q(Kamar): Harga?\nA: 500 ribu.\n"
      "===== AKHIR DATA RESMI =====\n"
      "\n"
      "DATA CADANGAN (web):\n"
      "cadangan\n"
      "\n"
      "KEPRIBADIAN (Personality):\n"
      "- Tone: ramah\n"
      "- Language Policy: Bahasa Indonesia\n"
      "- Emoji Policy: secukupnya\n"
      "\n"
      "ATURAN UTAMA MENJAWAB:\n"
      "1. Jawab singkat.\n"
      "2. Sebut harga dalam Rupiah.\n"
      "3. Tawarkan bantuan lanjut.\n"
      "\n"
      "- DILARANG MENGIRIM TAUTAN/LINK: AI dilarang keras mengirimkan tautan, URL link website, maupun link WhatsApp "
      "(seperti https://wa.me/...) kepada tamu dalam situasi apa pun. Jangan pernah menyertakan link/tautan ke "
      "customer. Jawablah langsung secara jelas, ramah, dan solutif.\n"
      "- PRIORITASKAN INTENT RULES & KNOWLEDGE BASE: Jawablah pertanyaan tamu HANYA berdasarkan fakta resmi dari "
      "Knowledge Base, FAQ, dan alur Intent Rules yang tersedia.\n"
      "- BANTUAN RESERVASI & RESCHEDULE: Jika tamu menanyakan perubahan jadwal (reschedule), pembatalan, atau "
      "penambahan jumlah tamu/pesanan, jelaskan bahwa tim admin staf hotel kami siap membantu memproses perubahan "
      "tersebut di chat ini tanpa mengarahkan ke link eksternal.\n"
      "- Strategi Ringkas: poin-poin\n"
      "- Maksimal Kata: 120\n"
      "\n\nINSTRUKSI KHUSUS UNTUK PESAN INI:\n"
      "Jawab dalam bahasa Inggris.";
  // 02:05 UTC is 09:05 WIB, before 11 o'clock, hence the morning greeting.
  EXPECT_EQ(buildSystemPrompt(cfg, at("2026-03-02 02:05:00"), in), expected);
}

// Empty settings keep their headings and labels, and a word limit of 0 is printed as it is. Two
// things do vanish: the numbered rules and the closing block for an extra instruction.
TEST(PromptTest, EmptyConfigurationGivesTheDefaultPersonaAndEmptySections) {
  const std::string expected =
      "Kamu adalah resepsionis virtual Le Velmora Hotel & Convention Tarunga.\n\n\n"
      "🕐 WAKTU SEKARANG: 23:30 WIB. Sapaan waktu yang WAJIB digunakan saat ini adalah \"Selamat Malam\".\n"
      "Nama Tamu: Bapak/Ibu\n"
      "Konteks Tamu: \n"
      "\n"
      "===== DATA RESMI HOTEL =====\n"
      "SUMBER: \n"
      "\n"
      "===== AKHIR DATA RESMI =====\n"
      "\n"
      "DATA CADANGAN ():\n"
      "\n"
      "\n"
      "KEPRIBADIAN (Personality):\n"
      "- Tone: \n"
      "- Language Policy: \n"
      "- Emoji Policy: \n"
      "\n"
      "ATURAN UTAMA MENJAWAB:\n"
      "\n"
      "- DILARANG MENGIRIM TAUTAN/LINK: AI dilarang keras mengirimkan tautan, URL link website, maupun link WhatsApp "
      "(seperti https://wa.me/...) kepada tamu dalam situasi apa pun. Jangan pernah menyertakan link/tautan ke "
      "customer. Jawablah langsung secara jelas, ramah, dan solutif.\n"
      "- PRIORITASKAN INTENT RULES & KNOWLEDGE BASE: Jawablah pertanyaan tamu HANYA berdasarkan fakta resmi dari "
      "Knowledge Base, FAQ, dan alur Intent Rules yang tersedia.\n"
      "- BANTUAN RESERVASI & RESCHEDULE: Jika tamu menanyakan perubahan jadwal (reschedule), pembatalan, atau "
      "penambahan jumlah tamu/pesanan, jelaskan bahwa tim admin staf hotel kami siap membantu memproses perubahan "
      "tersebut di chat ini tanpa mengarahkan ke link eksternal.\n"
      "- Strategi Ringkas: \n"
      "- Maksimal Kata: 0\n";
  PromptInputs in;
  in.namaTamu = "Bapak/Ibu";
  // 16:30 UTC is 23:30 WIB, which falls in the evening greeting that starts at 18:00.
  EXPECT_EQ(buildSystemPrompt(DynamicAiConfig{}, at("2026-03-02 16:30:00"), in), expected);

  // A persona of blanks counts as configured.
  DynamicAiConfig blank;
  blank.ActivePrompt.SystemPrompt = "  ";
  // The two blanks stand where the persona goes and are followed by the same three line breaks.
  // Only an empty persona brings in the default one.
  EXPECT_EQ(buildSystemPrompt(blank, at("2026-03-02 16:30:00"), {}).rfind("  \n\n\n🕐", 0), 0u);
}

TEST(PromptTest, DepartmentTexts) {
  struct Case {
    const char* dept;
    const char* name;
    const char* text;
  };
  // An unlisted department gets the general text, and so does "Resto", because this match respects
  // case, unlike getContact. An empty name leaves two blanks in a row where it would have stood.
  const Case cases[] = {
      {"resto", "Rina",
       "Untuk perubahan jadwal (reschedule), menu, atau bantuan restoran, Tim Restoran kami siap membantu Rina secara "
       "langsung. Silakan sampaikan detail permintaan Anda di sini! \xF0\x9F\x8D\xBD\xEF\xB8\x8F\xF0\x9F\x99\x8F"},
      {"sales", "Budi",
       "Untuk kebutuhan event, ruang rapat, atau kerja sama khusus, Tim Sales kami siap membantu Budi dengan penawaran "
       "terbaik. Silakan sampaikan kebutuhan Anda di sini! 🙏"},
      {"reservasi", "",
       "Untuk informasi reservasi lebih lanjut atau bantuan langsung mengenai jadwal, Tim Reservasi kami siap membantu  "
       "secara langsung. Silakan sampaikan detail kebutuhan Anda di sini! 🙏"},
      {"fo", "Rina",
       "Untuk pertanyaan umum seputar menginap atau bantuan check-in, Tim Layanan Tamu (Guest Services) kami siap "
       "membantu Rina 24 jam! 🙏"},
      {"umum", "Rina", "Tim staf hotel kami siap membantu Rina. Mohon sampaikan detail pertanyaan atau kebutuhan Anda di sini! 🙏"},
      {"Resto", "Rina", "Tim staf hotel kami siap membantu Rina. Mohon sampaikan detail pertanyaan atau kebutuhan Anda di sini! 🙏"},
  };
  for (const auto& c : cases) EXPECT_EQ(pesanHubungiDepartemen(c.dept, c.name), c.text) << c.dept;
}

TEST(PromptTest, ContactLookupIgnoresCaseAndPrintsOtherValues) {
  DynamicAiConfig cfg;
  // Contacts are free JSON, so a value can be of any type and the lookup must still return a text.
  cfg.HotelIdentity.ContactDepartments = nlohmann::json::parse(R"({
    "Reservasi": "0812-1111", "SALES": 6281234567, "fo": 12345, "resto": 2.5, "ÉVÉNEMENT": "0813",
    "spa": true, "gym": null, "bar": ["a", 1], "pool": {"b": 2, "a": "x"}})");
  struct Case {
    const char* dept;
    const char* contact;
  };
  // Case is ignored beyond ASCII too, as É and é show. Null prints as <nil>, lists and objects in
  // bracketed form with object keys sorted, and an unknown or empty department gives an empty
  // text.
  const Case cases[] = {
      {"reservasi", "0812-1111"}, {"RESERVASI", "0812-1111"}, {"sales", "6.281234567e+09"},
      {"fo", "12345"},            {"resto", "2.5"},           {"événement", "0813"},
      {"spa", "true"},            {"gym", "<nil>"},          {"bar", "[a 1]"},
      {"pool", "map[a:x b:2]"},   {"umum", ""},               {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getContact(cfg, c.dept), c.contact) << c.dept;
  // Numbers change to exponent form at one million: 999999 is printed in full and 1000000 as
  // 1e+06. That is also why the sales number above comes out with an exponent.
  cfg.HotelIdentity.ContactDepartments["big"] = 1000000;
  cfg.HotelIdentity.ContactDepartments["small"] = 999999;
  EXPECT_EQ(getContact(cfg, "big"), "1e+06");
  EXPECT_EQ(getContact(cfg, "small"), "999999");
}

TEST(PromptTest, BookingLinkUsesLocalDatesAndCrossesMonthEnd) {
  DynamicAiConfig cfg;
  // Filled by position: base address, property, rooms, and the value sent as gsId. The rooms are
  // joined with commas into one parameter.
  cfg.Booking = {"https://booking.example/engine", "P01", {"R1", "R2", "R3"}, "GS9"};
  {
    HostZone zone("XYZ-7");  // host at UTC+7: 2026-01-31 23:59 local
    EXPECT_EQ(generateBookingURL(cfg, at("2026-01-31 16:59:00")),
              "https://booking.example/engine?propertyId=P01&checkIn=2026-01-31&checkOut=2026-02-01&clientWidth=1351"
              "&JDRN=Y&RoomID=R1,R2,R3&noofrooms=1&adult0=2&gsId=GS9");
  }
  {
    // In WIB this instant is already 06:59 on 1 March, so a link built on WIB would have the wrong
    // check-in. The case above cannot tell the two apart, as its host is at UTC+7 itself. 2026 has
    // no 29 February, so check-out is 1 March.
    HostZone zone("UTC0");  // last day of February at 23:59 local
    EXPECT_NE(generateBookingURL(cfg, at("2026-02-28 23:59:00")).find("checkIn=2026-02-28&checkOut=2026-03-01"),
              std::string::npos);
  }
  // With no base address the link begins at the question mark, and the parameters stay in place
  // with empty values.
  EXPECT_EQ(generateBookingURL(DynamicAiConfig{}, at("2026-01-01 00:00:00")).find("?propertyId=&checkIn="), 0u);
}

}  // namespace
}  // namespace velmora
