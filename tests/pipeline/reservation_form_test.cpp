/*
 * Checks how a reservation form typed as free text is split into fields and told apart from
 * ordinary chat. Each row of the table is one message with the fields and the decision expected
 * from it, and runs as a test of its own. Two lines with a known label make a form, or one such
 * line under a form heading. A random-byte test then checks that odd input neither crashes the
 * parser nor yields a form without fields.
 */
#include "pipeline/reservation_form.hpp"

#include <random>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Fields = std::map<std::string, std::string>;

// fields is compared whole, so a stray extra field fails the case as surely as a missing one.
struct FormCase {
  const char* name;
  const char* text;
  bool isForm;
  Fields fields;
};

// Known labels are stored under a common key, others under their own lower-cased text, and these
// do not count towards a form: "NÁMA" plus "Voucher" is one known label, hence no form. A colon is
// looked for before an equals sign, so "Jam=19:30" splits into "Jam=19" and "30".
const FormCase kFormCases[] = {
    {"DecoratedFourFields", "*Nama:* Budi\n*Tanggal:* 12 Mei\nJam: 19:00\nJumlah tamu: 4", true,
     {{"nama", "Budi"}, {"tanggal", "12 Mei"}, {"waktu", "19:00"}, {"tamu", "4"}}},
    {"SingleFieldIsNoForm", "Nama: Budi", false, {{"nama", "Budi"}}},
    {"HeaderPlusOneField", "FORM RESERVASI RESTORAN\nNama: Budi", true, {{"nama", "Budi"}}},
    {"HeaderAloneIsNoForm", "Form Reservasi", false, {}},
    {"HeaderWithUnknownFieldIsNoForm", "Isi data reservasi:\nEmail: a@b.c", false, {{"email", "a@b.c"}}},
    {"LabelWordings",
     "Nama Pemesan: Rina\nHari/Tanggal: Sabtu\nJam Kedatangan: 19.00\nNomor Kamar: 101\nPaket Promo: Hemat\nEmail: r@x.id",
     true,
     {{"nama", "Rina"}, {"tanggal", "Sabtu"}, {"waktu", "19.00"}, {"phone", "101"}, {"promo", "Hemat"},
      {"email", "r@x.id"}}},
    {"NameBeatsGuestCategory", "Nama Tamu: Sari\nJumlah: 2", true, {{"nama", "Sari"}, {"tamu", "2"}}},
    {"LaterLineOverwritesAndCountsTwice", "Nama: A\nNama: B", true, {{"nama", "B"}}},
    {"NoSeparatorAtAll", "halo kak mau pesan meja untuk besok", false, {}},
    {"ValueTrimsOnlyListedCharacters", "Jam: **19.00 WIB**\nTotal: Rp 500.000,-", true,
     {{"waktu", "19.00 WIB"}, {"harga", "Rp 500.000,-"}}},
    {"EqualsOnlyWithoutColon", "Nama=Budi\nJam=19:30", true, {{"nama", "Budi"}, {"waktu", "30"}}},
    {"PhoneLabels", "WA: 0812\nNo. HP: 0813", true, {{"phone", "0813"}}},
    {"PhoneExactAndPrefixLabels", "no: 1\nwa pribadi: 2\nNo. telp: 3\nnomor: 4", true, {{"phone", "4"}}},
    {"LabelDecorationCut", "## - Nama - ##: Andi\n__Pax__: 3", true, {{"nama", "Andi"}, {"tamu", "3"}}},
    {"EmptyLabelSkipped", ": nilai\nNama: X", false, {{"nama", "X"}}},
    {"EnglishLabels", "Name: John\nDate: 1 June\nTime: 7pm\nGuests: 2\nPrice: 100", true,
     {{"nama", "John"}, {"tanggal", "1 June"}, {"waktu", "7pm"}, {"tamu", "2"}, {"harga", "100"}}},
    {"CarriageReturnsAndTabs", "Nama:\tBudi\r\nTanggal: 3 Mei \r\n", true, {{"nama", "Budi"}, {"tanggal", "3 Mei"}}},
    {"UnicodeLabelLowerCased", "NÁMA: x\nVoucher: V1", false, {{"náma", "x"}, {"promo", "V1"}}},
};

// GoogleTest finds this by argument type and prints the case name in place of the raw struct.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class FormExtractionTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormExtractionTest, ExtractsFieldsAndDecidesForm) {
  const FormCase& c = GetParam();
  const FormReservasi r = ekstrakDataFormReservasi(c.text);
  EXPECT_EQ(r.isForm, c.isForm);
  EXPECT_EQ(r.fields, c.fields);
}

// The names become parts of test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FormExtractionTest, ::testing::ValuesIn(kFormCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormExtraction, EmptyTextIsNoForm) {
  const FormReservasi r = ekstrakDataFormReservasi("");
  EXPECT_FALSE(r.isForm);
  EXPECT_TRUE(r.fields.empty());
  EXPECT_EQ(r.get("nama"), "");
}

// Arbitrary bytes (invalid UTF-8, NULs, lone separators, very long lines) never crash and the
// decision stays consistent with the fields found.
TEST(FormExtraction, TotalOnArbitraryBytes) {
  // A fixed seed gives the same texts in each run, so the round number printed on failure is
  // enough to find the text again.
  std::mt19937 rng(12345);
  // The NUL is appended separately because a string built from a literal ends at the first one.
  // Letters are drawn byte by byte, which tears the multi-byte characters apart.
  const std::string alphabet = std::string("::==\n\n\r\t *_-#NamaJm19\xC3\xA1\xE2\x98\x80\xFF\xFE\x80") +
                               std::string(1, '\0');
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 200, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    const FormReservasi r = ekstrakDataFormReservasi(text);
    if (r.fields.empty()) {
      EXPECT_FALSE(r.isForm) << round;
    }
  }
  // One line of 1 MiB with its colon at 500000: the label is half a million letters long and still
  // gives one field.
  std::string huge(1 << 20, 'a');
  huge[500000] = ':';
  EXPECT_EQ(ekstrakDataFormReservasi(huge).fields.size(), 1u);
}

}  // namespace
}  // namespace velmora
