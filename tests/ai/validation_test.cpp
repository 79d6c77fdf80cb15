/*
 * Checks which model answers may go to a guest and the exact reason given for each refusal. The
 * first table runs whole answers through the validator; the second pins the comparison form and
 * the count of meaningful characters, which explain many of the first table's verdicts. Rows share
 * no state, so they can be added in any order.
 */
#include "ai/validation.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct ValidationCase {
  const char* answer;
  bool ok;
  const char* reason;
};

// Where several refusals fit, the expected reason shows which wins: "Baik, Kak!" has only 7
// meaningful characters but is reported as generic, not as too short. The minimum lies at 8:
// "baik\nkak" fails with 7 and "sama-sama" passes. The bare marker has 7 too, so it must be
// accepted before the length counts.
const ValidationCase kValidationCases[] = {
    {"", false, "respons kosong"},
    {" \n\t ", false, "respons kosong"},
    {"\xC2\xA0\xE2\x80\x83", false, "respons kosong"},  // no-break space and em space only
    {"[BUTUH_CS]", true, ""},
    {"  [BUTUH_CS]\n", true, ""},
    {"Baik, Kak!", false, "balasan generik, tidak menjawab pertanyaan: 'Baik, Kak!'"},
    {"Terima kasih 🙏", false, "balasan generik, tidak menjawab pertanyaan: 'Terima kasih 🙏'"},
    {"  OKE  ", false, "balasan generik, tidak menjawab pertanyaan: 'OKE'"},
    {"sama sama", false, "balasan generik, tidak menjawab pertanyaan: 'sama sama'"},
    {"Terima kasih banyak", true, ""},
    {"sama-sama", true, ""},  // "samasama": not generic, 8 meaningful characters
    {"baik\nkak", false, "respons terlalu pendek (7 karakter bermakna): 'baik\nkak'"},
    {"🙏👍", false, "respons hanya berisi emoji/simbol"},
    {"...", false, "respons hanya berisi emoji/simbol"},
    {"Jam 7", false, "respons terlalu pendek (4 karakter bermakna): 'Jam 7'"},
    {"Pukul 14.00", true, ""},
    {"我们的酒店有游泳池", true, ""},   // letters of other scripts count
    {"Ada [BUTUH_CS]", true, ""},       // the marker with other text is checked like any answer
    {"[BUTUH_CS]!", false, "respons terlalu pendek (7 karakter bermakna): '[BUTUH_CS]!'"},
};

TEST(ValidasiResponsAITest, AcceptsOrRejectsWithTheReason) {
  for (const auto& c : kValidationCases) {
    auto r = validasiResponsAI(c.answer);
    EXPECT_EQ(r.ok, c.ok) << c.answer;
    EXPECT_EQ(r.reason, c.reason) << c.answer;
  }
}

TEST(ValidasiResponsAITest, ComparisonFormAndMeaningfulCount) {
  struct Case {
    const char* in;
    const char* form;
    size_t meaningful;
  };
  // Runs of spaces shrink to one, while hyphens and tabs vanish without leaving a space.
  // Characters are counted, not bytes: "ÉCOLE Ünïcode" gives 5 + 7 = 12. The literal with the
  // invalid byte is split because \xffb would be read as one escape.
  const Case cases[] = {
      {"Baik, Kak!", "baik kak", 7},
      {"  Sama   -  sama  ", "sama sama", 8},
      {"sama-sama", "samasama", 8},
      {"baik\tkak", "baikkak", 7},
      {"ÉCOLE Ünïcode", "école ünïcode", 12},
      {"Кафе ２４ часа", "кафе ２４ часа", 10},  // Cyrillic letters, full-width digits
      {"½ ⅷ", "½ ⅷ", 2},                   // other numbers count
      {"a\xff" "b", "ab", 2},              // an invalid byte is dropped, not counted
      {"🙏 👍", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bersihkanUntukPerbandingan(c.in), c.form) << c.in;
    EXPECT_EQ(hitungKarakterBermakna(c.in), c.meaningful) << c.in;
  }
}

}  // namespace
}  // namespace velmora
