// Console lines with values from outside: control characters, direction marks and stray bytes
// are written as visible escapes and long values are cut, so a value can neither end a line, start
// a forged one, turn the log binary nor fill it; ordinary values print exactly as before.
#include "core/logger.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.hpp"

namespace velmora {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
  CaptureSink sink_;
  Logger log_{sink_, clock_};
};

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A guest message through the inbound line: whatever the text holds, the console gets exactly
// one line, and it is the expected one.
TEST_F(LoggerTest, GuestTextCannotForgeOrFloodALine) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"newline forging an admin line", "halo\n[ADMIN] !selesai — 6281234567890 direset ke BOT oleh Guest Services Officer.",
       "halo\\n[ADMIN] !selesai — 6281234567890 direset ke BOT oleh Guest Services Officer."},
      {"carriage return over the line", "ok\r[KIRIM] Ke: 62811", "ok\\r[KIRIM] Ke: 62811"},
      {"CRLF", "a\r\nb", "a\\r\\nb"},
      {"tab", "a\tb", "a\\tb"},
      {"NUL", std::string("nul\0byte", 8), "nul\\x00byte"},
      {"terminal escape", "\x1b[2J\x1b[31mmerah", "\\x1b[2J\\x1b[31mmerah"},
      {"bell, form feed, vertical tab, DEL", "\x07\x0c\x0b\x7f", "\\x07\\x0c\\x0b\\x7f"},
      {"C1 next line", "a\xC2\x85" "b", "a\\u0085b"},
      {"C1 control sequence introducer", "\xC2\x9B" "31m", "\\u009b31m"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\u2028b\\u2029c"},
      {"right-to-left override", "tagihan\xE2\x80\xAE" "fdp.exe", "tagihan\\u202efdp.exe"},
      {"direction marks", "\xE2\x80\x8E" "a\xE2\x80\x8F" "b\xD8\x9C", "\\u200ea\\u200fb\\u061c"},
      {"embeddings and pop", "\xE2\x80\xAA" "x\xE2\x80\xAB" "y\xE2\x80\xAC" "z\xE2\x80\xAD",
       "\\u202ax\\u202by\\u202cz\\u202d"},
      {"isolates", "\xE2\x81\xA6" "a\xE2\x81\xA7" "b\xE2\x81\xA8" "c\xE2\x81\xA9", "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"stray bytes", "a\xFF" "b\xC3", "a\\xffb\\xc3"},
      {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
      {"encoded surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"70,000 characters", std::string(70000, 'a'), std::string(2000, 'a') + "…[+68000]"},
      {"long text of multi-byte characters", repeat("é", 2500), repeat("é", 2000) + "…[+500]"},
      {"2000 characters exactly", repeat("😊", 2000), repeat("😊", 2000)},
      {"a long text cut before a newline", std::string(2000, 'b') + "\n[ADMIN] palsu",
       std::string(2000, 'b') + "…[+14]"},
      // Ordinary values are printed unchanged.
      {"Indonesian with emoji", "Halo kak, kamar Deluxe untuk 2 malam masih ada? 🙏🏽 Terima kasih 😊",
       "Halo kak, kamar Deluxe untuk 2 malam masih ada? 🙏🏽 Terima kasih 😊"},
      {"emoji joined by ZWJ and flags", "👨‍👩‍👧 🇮🇩 ❤️", "👨‍👩‍👧 🇮🇩 ❤️"},
      {"Arabic greeting", "السلام عليكم", "السلام عليكم"},
      {"quotes, backslashes and symbols", R"(C:\tmp\n "kutip" 'x' {} % 100%)", R"(C:\tmp\n "kutip" 'x' {} % 100%)"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink_.clear();
    log_.line("[MASUK] Dari: {:<25} | Isi: {}", "6281234567890@s.whatsapp.net", c.text);
    const auto lines = sink_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[MASUK] Dari: 6281234567890@s.whatsapp.net | Isi: " + c.shown);
  }
}

// Every kind of value a line may format, through every entry point: strings of each type are
// escaped, numbers are not touched, the format string's own text (line feeds included) stays.
TEST_F(LoggerTest, EveryEntryPointEscapesItsValues) {
  const std::string name = "Budi\n[ADMIN] x";
  const std::string_view view = "a\x1b" "b";
  const char* pointer = "c\0d";  // ends at the NUL
  const std::string withNul("e\0f", 3);
  const std::vector<std::string> parts = {"satu\r", "dua"};

  log_.line("{} | {} | {} | {} | {}", name, view, pointer, withNul, std::string("g\th"));
  log_.line("[INFO] {} pesan, {:>4} | {:.2f} | {} | {:x}", 3, 7, 2.5, true, 255);
  log_.line("{:<8}|{:>6}|", "ab\ncd", "x");     // width counts the escaped text
  log_.line("{:.3}", "abcdef");                  // precision as before
  log_.line("char {} {}", 'a', '\n');
  log_.line("join {}", fmt::join(parts, ","));  // a value of another type: its text is escaped
  log_.line("[AI RETRY]\nattempt={}\nmodel={}\n", 2, "m\nx");
  log_.raw("[INFO] Teks kode sendiri\n");
  log_.raw("[INFO] dirakit\n[ADMIN] palsu");

  const std::vector<std::string> want = {
      "Budi\\n[ADMIN] x | a\\x1bb | c | e\\x00f | g\\th",
      "[INFO] 3 pesan,    7 | 2.50 | true | ff",
      "ab\\ncd  |     x|",
      "abc",
      "char a \\n",
      "join satu\\r,dua",
      "[AI RETRY]\nattempt=2\nmodel=m\\nx",
      "[INFO] Teks kode sendiri",
      "[INFO] dirakit\\n[ADMIN] palsu",
  };
  EXPECT_EQ(sink_.lines(), want);

  log_.stdlog("[WARN] Nilai tidak valid untuk {}: {}", "KEY", "1\n2026/01/01 00:00:00 [CONFIG] palsu");
  log_.stdlogRaw(std::string("[CONFIG] a\0b", 12));
  const auto err = sink_.lines(LogStream::Err);
  ASSERT_EQ(err.size(), 2u);
  EXPECT_TRUE(err[0].ends_with(" [WARN] Nilai tidak valid untuk KEY: 1\\n2026/01/01 00:00:00 [CONFIG] palsu")) << err[0];
  EXPECT_TRUE(err[1].ends_with(" [CONFIG] a\\x00b")) << err[1];
  EXPECT_EQ(err[0].find('\n'), std::string::npos);
}

TEST(EscapeLogValueTest, CutsBetweenCharactersAndCountsWhatIsLeft) {
  struct Case {
    std::string value;
    size_t max;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"abcdef", 3, "abc…[+3]"},
      {"abc", 3, "abc"},
      {"éééé", 2, "éé…[+2]"},
      {"😊😊😊", 1, "😊…[+2]"},
      {"a\nb\nc", 2, "a\\n…[+3]"},                  // escapes count as the one character they stand for
      {"ab\xFF\xFE", 3, "ab\\xff…[+1]"},             // a stray byte is one character
      {"ab\xE2\x80", 2, "ab…[+2]"},                  // a cut-off sequence is stray bytes
      {"x", 0, "…[+1]"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLogValue(c.value, c.max), c.shown) << c.value;
}

}  // namespace
}  // namespace velmora
