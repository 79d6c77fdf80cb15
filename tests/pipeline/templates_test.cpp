/*
 * Checks the path from a guest's message to a canned reply. A rule set is built into an index of
 * lower-cased keywords, the message is matched against it in up to three passes, and the text of
 * the owning rule is filled with names and contact data, or replaced by a greeting for the hour.
 * The index must be built before anything can match, and a rebuild swaps it as a whole, so readers
 * hold a snapshot. Room type detection and the environment settings are tested at the end.
 */
#include "pipeline/templates.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "ai/prompt.hpp"
#include "fake_clock.hpp"
#include "pipeline/pipeline_settings.hpp"
#include "pipeline/room_types.hpp"
#include "pipeline/text_match.hpp"

namespace velmora {
namespace {

using testing::FakeClock;

// Without a visit count the guest is a new one, who gets the short greeting.
GuestContext guest(std::string profileName, std::string displayName = "", int64_t visits = 0) {
  return GuestContext{std::move(profileName), std::move(displayName), visits};
}

// ---- text helpers ---------------------------------------------------------------------------

TEST(TextMatch, WholeWordsAreConsecutiveAndCaseInsensitive) {
  // The words of the template must follow one another in the text, in its order. A template of
  // nothing but spaces has no words and must match nothing.
  struct Case { const char* input; const char* tpl; bool want; };
  const Case cases[] = {
      {"minta info dong", "info", true},
      {"informasi", "info", false},
      {"halo!", "halo", false},              // punctuation stays part of the word
      {"Selamat  PAGI kak", "selamat pagi", true},
      {"pagi selamat", "selamat pagi", false},
      {"selamat", "selamat pagi", false},
      {"", "halo", false},
      {"halo", "   ", false},
      {"ÀPA kabar", "àpa", true},            // Unicode case folding
      {"halo\u00A0kak", "kak", true},        // no-break space separates words
  };
  for (const Case& c : cases) EXPECT_EQ(mengandungKataUtuh(c.input, c.tpl), c.want) << c.input << " / " << c.tpl;
}

TEST(TextMatch, LevenshteinCountsCodePoints) {
  // Two insertions, the space and the final h. "mksh" needs three: a, a and i.
  EXPECT_EQ(levenshteinDistance("terimakasi", "terima kasih"), 2u);
  EXPECT_EQ(levenshteinDistance("mksh", "makasih"), 3u);
  EXPECT_EQ(levenshteinDistance("halo!", "halo"), 1u);
  EXPECT_EQ(levenshteinDistance("", "abc"), 3u);
  EXPECT_EQ(levenshteinDistance("ü", "u"), 1u);            // one character, two bytes
  EXPECT_EQ(levenshteinDistance("\u2600\uFE0F", ""), 2u);  // two code points
  // Both stray bytes are read as the same replacement character, so they compare as equal although
  // the bytes differ.
  EXPECT_EQ(levenshteinDistance("a\xFF", "a\xFE"), 0u);    // stray bytes read as U+FFFD each
}

TEST(TextMatch, NormalizeTrimsUnicodeSpaceAndLowerCases) {
  EXPECT_EQ(normalizeText("  \u00A0Halo KAK\t\n"), "halo kak");
  EXPECT_EQ(normalizeText("ÉCLAIR"), "éclair");
  // The literal is split so that A and B are not read as further digits of the hex escape.
  EXPECT_EQ(normalizeText("\xFF" "AB"), "\xFF" "ab");  // a stray byte is kept, not dropped
  EXPECT_EQ(normalizeText(""), "");
}

// ---- keyword index --------------------------------------------------------------------------

DynamicAiConfig configWith(std::vector<IntentRuleData> rules) {
  DynamicAiConfig c;
  c.IntentRules = std::move(rules);
  return c;
}

class TemplatesTest : public ::testing::Test {
 protected:
  CaptureSink sink_;
  FakeClock clock_;
  Logger log_{sink_, clock_};
  IntentIndex index_{log_};
  // Uses index_ and clock_, so it comes after them. The second placeholder function echoes the
  // department it is asked for, which lets a test see the name that was passed.
  GreetingTemplates templates_{index_, clock_,
                               ReplyPlaceholders{[] { return std::string("https://book/x"); },
                                                 [](const std::string& d) { return "contact-" + d; }}};

  void build(std::vector<IntentRuleData> rules) { index_.BuildIntentCache(configWith(std::move(rules))); }
};

// Longer templates go first, so that a phrase is tried before a word inside it. The list keeps
// both "halo" entries, while the map has room for one and leaves it to the last rule.
TEST_F(TemplatesTest, BuildSortsByWordCountAndLastRuleOwnsSharedKeyword) {
  build({{"salam", {" Halo ", "SELAMAT PAGI", "", "  "}, "static", "a"},
         {"thanks", {"terima kasih banyak", "halo"}, "static", "b"}});
  const auto snap = index_.snapshot();
  std::vector<std::string> order;
  for (const auto& t : snap->templateTersortir) order.push_back(t.teks + "/" + std::to_string(t.nKata));
  EXPECT_EQ(order, (std::vector<std::string>{"terima kasih banyak/3", "selamat pagi/2", "halo/1", "halo/1"}));
  EXPECT_EQ(snap->keywordToIntent.at("halo").IntentName, "thanks");
  // The total counts list entries after the blanks are dropped: 2 from each rule, with the doubled
  // "halo" counted twice.
  EXPECT_TRUE(sink_.contains("[CONFIG] Intent cache built. Total keywords: 4", LogStream::Err));
}

TEST_F(TemplatesTest, RebuildReplacesIndexWholeAndOldSnapshotsStayIntact) {
  build({{"a", {"halo"}, "static", "x"}});
  // Held across the rebuild to show that BuildIntentCache makes a new index and does not change
  // the old one in place.
  const auto old = index_.snapshot();
  build({{"b", {"pagi"}, "static", "y"}});
  EXPECT_EQ(old->templateTersortir.size(), 1u);
  EXPECT_EQ(old->templateTersortir[0].teks, "halo");
  // "halo" and "pagi" differ in three letters, too far for the fuzzy pass, so an empty answer
  // really means that the old keyword is gone.
  EXPECT_EQ(templates_.cariTemplateMirip("halo"), "");
  EXPECT_EQ(templates_.cariTemplateMirip("pagi"), "pagi");
}

// Readers racing a rebuild always see a list and map that belong together.
TEST_F(TemplatesTest, ReadersNeverSeeHalfBuiltIndex) {
  // The two sets share no keyword and differ in size (200 and 400), so a list from one with a map
  // from the other would be noticed at once.
  std::vector<IntentRuleData> a, b;
  for (int i = 0; i < 200; ++i) {
    a.push_back({"a", {"kata" + std::to_string(i)}, "static", "A"});
    b.push_back({"b", {"word" + std::to_string(i), "two words" + std::to_string(i)}, "static", "B"});
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // List and map must be taken from one snapshot; two calls could straddle a rebuild. The
      // thread may also get here before the first build, so there must be something to dereference
      // even then.
      const auto s = index_.snapshot();
      for (const auto& t : s->templateTersortir)
        if (!s->keywordToIntent.count(t.teks)) ++bad;
    }
  });
  for (int i = 0; i < 50; ++i) index_.BuildIntentCache(configWith(i % 2 ? a : b));
  stop = true;
  // Joined before bad is read, so that the last round of the reader is counted, and before the
  // locals it refers to go away.
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

struct MatchCase { const char* input; const char* want; };

TEST_F(TemplatesTest, FindsTemplatesInThreePasses) {
  // "pagi" is put before "selamat pagi" on purpose: the sort by word count, not this order, must
  // decide. The last keyword is one character of four bytes.
  build({{"salam", {"pagi", "selamat pagi", "halo", "terima kasih", "makasih", "p", "ok", "\U0001F44D"}, "static", "x"}});
  // The passes are exact match, whole words, then edit distance. A one-word template counts as a
  // whole word only in an input of up to two words, and the fuzzy pass skips templates under 4
  // bytes as well as longer inputs.
  const MatchCase cases[] = {
      {"selamat pagi kak", "selamat pagi"},  // two words before one
      {"pagi", "pagi"},                      // exact
      {"pagi semua orang", ""},              // one word in a 3-word input; 16 bytes: no fuzzy
      {"pagi kak", "pagi"},                  // one word inside a two-word input
      {"terimakasi", "terima kasih"},        // fuzzy: distance 2, tolerance 4
      {"mksh", ""},                          // distance 3 to makasih, tolerance 1
      {"halo!", "halo"},                     // fuzzy: distance 1, tolerance 2
      {"p", "p"},                            // short templates match exactly
      {"ok kak", "ok"},                      // or as a whole word of a short input
      {"oke", ""},                           // but never fuzzily
      {"zzz", ""},                           // 'p' and 'ok' skipped; nothing else within 1
      {"x", "\U0001F44D"},                   // one character from the one-emoji template
      {"\U0001F44D", "\U0001F44D"},
      {"\U0001F44E", "\U0001F44D"},          // 4-byte one-word template takes part in fuzzy
      {"terima kasih banyak ya kak", "terima kasih"},
  };
  for (const MatchCase& c : cases) EXPECT_EQ(templates_.cariTemplateMirip(c.input), c.want) << c.input;
}

// "halo" is one letter away from both; a later template must be strictly closer to replace the
// first.
TEST_F(TemplatesTest, FuzzyKeepsFirstTemplateOnEqualDistance) {
  build({{"x", {"hala", "hale"}, "static", "x"}});
  EXPECT_EQ(templates_.cariTemplateMirip("halo"), "hala");
}

// No index has been built here, yet both calls must give an empty string and not fail.
TEST_F(TemplatesTest, NothingBeforeFirstBuild) {
  EXPECT_EQ(templates_.cariTemplateMirip("halo"), "");
  EXPECT_EQ(templates_.jawabanTemplate("halo", {}), "");
}

TEST_F(TemplatesTest, FuzzyToleranceFollowsInputLength) {
  build({{"x", {"abcdefghijkl"}, "static", "x"}});
  // 10 bytes, distance 2 (two letters missing) within tolerance 4; 11 bytes: no fuzzy pass.
  EXPECT_EQ(templates_.cariTemplateMirip("abcdefghij"), "abcdefghijkl");
  // One letter is missing, closer than in the check above, but 11 bytes is past the length at
  // which the fuzzy pass is tried.
  EXPECT_EQ(templates_.cariTemplateMirip("abcdefghijk"), "");
  build({{"x", {"abcdefgh"}, "static", "x"}});
  // The tolerance grows with the input: 6 bytes allow distance 2, while 5 bytes do not allow 3.
  EXPECT_EQ(templates_.cariTemplateMirip("abcdef"), "abcdefgh");   // 6 bytes, distance 2
  EXPECT_EQ(templates_.cariTemplateMirip("abcde"), "");            // 5 bytes, distance 3
  build({{"x", {"abcd"}, "static", "x"}});
  EXPECT_EQ(templates_.cariTemplateMirip("abc"), "abcd");          // 3 bytes, distance 1
  EXPECT_EQ(templates_.cariTemplateMirip("ab"), "");               // distance 2
}

TimePoint wib(int hour, int minute) {
  // 2026-01-01 00:00 WIB is 2025-12-31 17:00 UTC.
  return TimePoint(std::chrono::seconds(1767225600 - 7 * 3600 + hour * 3600 + minute * 60));
}

// These two rule names have their replies made in code from the hour, so the text "ignored" must
// not appear.
TEST_F(TemplatesTest, IndonesianAndEnglishGreetingsFollowWibHour) {
  build({{"sapaan_pagi_sore", {"selamat pagi"}, "static", "ignored"},
         {"sapaan_en_waktu", {"good morning"}, "static", "ignored"}});
  struct HourCase { int h, m; const char* id; const char* en; };
  // The rows stand on both sides of each change: 10:59 is still morning and 11:00 midday, with
  // further steps at 15:00 and 18:00.
  const HourCase cases[] = {
      {3, 0, "Selamat Pagi \U0001F305", "Good Morning \U0001F305"},
      {10, 59, "Selamat Pagi \U0001F305", "Good Morning \U0001F305"},
      {11, 0, "Selamat Siang \u2600\uFE0F", "Good Afternoon \u2600\uFE0F"},
      {14, 59, "Selamat Siang \u2600\uFE0F", "Good Afternoon \u2600\uFE0F"},
      {15, 0, "Selamat Sore \U0001F307", "Good Evening \U0001F307"},
      {17, 59, "Selamat Sore \U0001F307", "Good Evening \U0001F307"},
      {18, 0, "Selamat Malam \U0001F319", "Good Night \U0001F319"},
      {23, 59, "Selamat Malam \U0001F319", "Good Night \U0001F319"},
  };
  // One visit is still a new guest; two are enough for the long greeting. The name is used in the
  // English reply and left out of the Indonesian one.
  const GuestContext newGuest = guest("", "Dewi", 1);
  for (const HourCase& c : cases) {
    clock_.set(wib(c.h, c.m));
    EXPECT_EQ(templates_.jawabanTemplate("selamat pagi", newGuest),
              std::string(c.id) +
                  "! Ada yang bisa kami bantu mengenai reservasi kamar, ruang meeting, event, dan lain sebagainya \U0001F60A")
        << c.h << ":" << c.m;
    EXPECT_EQ(templates_.jawabanTemplate("good morning", newGuest),
              std::string(c.en) + "! How can I help you, Dewi? \U0001F60A")
        << c.h << ":" << c.m;
  }
}

TEST_F(TemplatesTest, ReturningGuestGetsLongGreeting) {
  build({{"sapaan_pagi_sore", {"selamat pagi"}, "static", ""}});
  clock_.set(wib(9, 0));
  EXPECT_EQ(templates_.jawabanTemplate("selamat pagi", guest("Rina", "", 3)),
            "Selamat Pagi \U0001F305! Senang melihat Bapak/Ibu Rina kembali di Le Velmora! \U0001F60A\n"
            "Seperti kunjungan sebelumnya, ada yang bisa kami bantu mengenai reservasi kamar, ruang meeting, atau "
            "event? \u2728");
  // Neither name is known, so "Kak" stands in, and two visits already count as returning.
  EXPECT_NE(templates_.jawabanTemplate("selamat pagi", guest("", "", 2)).find("Senang melihat Bapak/Ibu Kak kembali"),
            std::string::npos);
}

// A rule with any other name answers with its own text. For ai_hint the "__HINT__:" mark stays in
// front, so the caller can tell a hint from a finished reply.
TEST_F(TemplatesTest, OtherRulesAnswerWithFilledText) {
  build({{"info", {"info"}, "static", "Halo {namaPanggil}, pesan di {booking_url} atau {reservasi_phone}"},
         {"hint", {"harga"}, "ai_hint", "__HINT__:Sebut {rawNama}"}});
  EXPECT_EQ(templates_.jawabanTemplate("info", guest("", "Andi")),
            "Halo Bapak/Ibu Andi, pesan di https://book/x atau contact-reservasi");
  EXPECT_EQ(templates_.jawabanTemplate("harga", {}), "__HINT__:Sebut Kak");
  EXPECT_EQ(templates_.jawabanTemplate("tidak ada", {}), "");
}

// ---- placeholders ---------------------------------------------------------------------------

TEST(ResponseText, FillsNamesAndConfigurationValues) {
  // Holds no functions, so the address and phone placeholders must become empty text and not call
  // an empty std::function.
  const ReplyPlaceholders none;
  EXPECT_EQ(formatResponseText("Halo {namaPanggil}!", guest("Rina"), none), "Halo Bapak/Ibu Rina!");
  EXPECT_EQ(formatResponseText("Halo {namaPanggil}!", {}, none), "Halo Bapak/Ibu Kak!");
  EXPECT_EQ(formatResponseText("{rawNama}/{namaPanggil}", guest("", "Budi"), none),
            "Budi/Bapak/Ibu Budi");
  // A name of spaces is not taken as missing, so no "Kak" appears; the spaces behind "Bapak/Ibu"
  // are trimmed away.
  EXPECT_EQ(formatResponseText("[{namaPanggil}]", guest("  "), none), "[Bapak/Ibu]");
  // An unknown placeholder stays in the text as written.
  EXPECT_EQ(formatResponseText("{booking_url}|{reservasi_phone}|{x}", {}, none), "||{x}");
}

// Ties the two functions to real configuration: the phone is that of the Reservasi department, and
// the address gets its query from the booking settings.
TEST(ResponseText, PlaceholdersFromPanelConfiguration) {
  AiConfigStore store;
  store.update([](DynamicAiConfig& c) {
    c.HotelIdentity.ContactDepartments = {{"Reservasi", "0812-555"}};
    c.Booking = {"https://book.test/r", "P1", {"a", "b"}, "G"};
  });
  FakeClock clock;
  PromptBuilder prompt(store, clock);
  const std::string text =
      formatResponseText("{reservasi_phone} {booking_url}", guest(""), replyPlaceholdersFrom(prompt));
  // The value of checkIn depends on the date, so the check stops just before it and the room list
  // is looked for separately.
  EXPECT_TRUE(text.starts_with("0812-555 https://book.test/r?propertyId=P1&checkIn=")) << text;
  EXPECT_NE(text.find("&RoomID=a,b&"), std::string::npos) << text;
}

// ---- rooms and settings ---------------------------------------------------------------------

TEST(RoomTypes, FirstRowInTableOrderWins) {
  // The order of the rows decides, not the place in the text: "superior atau presidential?" gives
  // the presidential suite though superior is named first. More specific rows must therefore come
  // first, as Deluxe Twin before Deluxe.
  const auto table = defaultRoomTypes();
  ASSERT_EQ(table.size(), 7u);
  EXPECT_EQ(deteksiKamarDariTeks("Mau tanya harga DELUXE TWIN dong", table), "Deluxe Twin");
  EXPECT_EQ(deteksiKamarDariTeks("deluxe atau superior?", table), "Deluxe");
  // The hotel's own name must not be taken for the Velmora Suite.
  EXPECT_EQ(deteksiKamarDariTeks("menginap di Le Velmora, kamar superior", table), "Superior");
  EXPECT_EQ(deteksiKamarDariTeks("Velmora Suite masih ada?", table), "Velmora Suite");
  EXPECT_EQ(deteksiKamarDariTeks("superior atau presidential?", table), "Presidential Suite");
  EXPECT_EQ(deteksiKamarDariTeks("kamar biasa saja", table), "");
}

TEST(RoomTypes, ParsesSettingAndRejectsMalformedPairs) {
  // The keyword is lower-cased for matching and the display name kept as typed. The empty part
  // after the last comma is skipped, but a setting with no pair at all is refused, as is one with
  // either half missing.
  auto t = parseRoomTypes(" Kamar A : KEY A ,Kamar B:b, ");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].displayName, "Kamar A");
  EXPECT_EQ((*t)[0].keyword, "key a");
  EXPECT_FALSE(parseRoomTypes("Kamar A"));
  EXPECT_FALSE(parseRoomTypes("Kamar A:"));
  EXPECT_FALSE(parseRoomTypes(":a"));
  EXPECT_FALSE(parseRoomTypes(" , "));
}

// Environment variables belong to the whole process, so both are cleared first for the defaults
// and again at the end for other tests in the same binary.
TEST(PipelineSettingsTest, ReadsEnvironmentWithDefaults) {
  CaptureSink sink;
  FakeClock clock;
  Logger log(sink, clock);
  ::unsetenv("ROOM_TYPES");
  ::unsetenv("PANEL_WEBHOOK_BASE_URL");
  PipelineSettings s = loadPipelineSettings(log);
  EXPECT_EQ(s.panelWebhookBaseUrl, "http://127.0.0.1:8000");
  EXPECT_EQ(s.roomTypes.size(), 7u);
  EXPECT_EQ(s.webhookTimeout, std::chrono::seconds(10));

  ::setenv("ROOM_TYPES", "Suite:suite", 1);
  ::setenv("PANEL_WEBHOOK_BASE_URL", "http://127.0.0.1:9000/", 1);
  s = loadPipelineSettings(log);
  // The trailing slash is cut, so that paths can be appended with their own.
  EXPECT_EQ(s.panelWebhookBaseUrl, "http://127.0.0.1:9000");
  ASSERT_EQ(s.roomTypes.size(), 1u);
  EXPECT_EQ(s.roomTypes[0].displayName, "Suite");

  ::setenv("ROOM_TYPES", "tanpa titik dua", 1);
  s = loadPipelineSettings(log);
  // A malformed setting is reported and the seven default rooms are used; the one room from the
  // earlier load does not linger.
  EXPECT_EQ(s.roomTypes.size(), 7u);
  EXPECT_TRUE(sink.contains("ROOM_TYPES tidak valid", LogStream::Err));
  ::unsetenv("ROOM_TYPES");
  ::unsetenv("PANEL_WEBHOOK_BASE_URL");
}

}  // namespace
}  // namespace velmora
