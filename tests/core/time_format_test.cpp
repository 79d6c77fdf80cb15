/*
 * Pins the exact texts that the duration, timestamp, truncation, integer and JSON string helpers
 * produce or accept. Most checks walk a table of inputs and literal results, so a new case is
 * usually one more row. The tests share no state and need no set order. Duration parsing is
 * checked down to the error text, while a refused timestamp or integer is only checked for having
 * no value.
 */
#include "core/time_format.hpp"

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "core/text.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesTheHoursMinutesSecondsNotation) {
  struct Case {
    Duration d;
    const char* text;
  };
  // Below one second the unit shrinks to fit, so 45250us prints as 45.25ms. From one second on, a
  // larger unit keeps the smaller ones after it even when they are zero: 24h gives 24h0m0s.
  // INT64_MIN has no positive counterpart in 64 bits, so a formatter that simply negates it would
  // overflow.
  const Case cases[] = {
      {0s, "0s"},           {1ns, "1ns"},          {1500ns, "1.5µs"},      {45250us, "45.25ms"},
      {1s, "1s"},           {90s, "1m30s"},        {45250ms, "45.25s"},    {3min, "3m0s"},
      {30min, "30m0s"},     {24h, "24h0m0s"},      {-90s, "-1m30s"},       {1h + 1ns, "1h0m0.000000001s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.text;
}

TEST(ParseDuration, AcceptsGoDurationsAndRejectsTheRest) {
  struct Case {
    const char* text;
    bool ok;
    Duration want;
    const char* error;
  };
  // A bare "0" is the one number accepted without a unit. A unit runs up to the next digit or dot,
  // which is why "1h 30m" reports the unit "h " with its blank. Nineteen nines exceed the 64-bit
  // range before the hour factor is even applied.
  const Case cases[] = {
      {"90s", true, 90s, ""},
      {"1h30m", true, 90min, ""},
      {"250ms", true, 250ms, ""},
      {"0", true, 0s, ""},
      {"+5m", true, 5min, ""},
      {"-1.5h", true, -90min, ""},
      {".5s", true, 500ms, ""},
      {"1.s", true, 1s, ""},
      {"3µs", true, 3us, ""},
      {"3us", true, 3us, ""},
      {"5", false, {}, "time: missing unit in duration \"5\""},
      {"abc", false, {}, "time: invalid duration \"abc\""},
      {"", false, {}, "time: invalid duration \"\""},
      {"5x", false, {}, "time: unknown unit \"x\" in duration \"5x\""},
      {"1h 30m", false, {}, "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"9999999999999999999h", false, {}, "time: invalid duration \"9999999999999999999h\""},
      {".s", false, {}, "time: invalid duration \".s\""},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    // Stops the test on a mismatch, because the branches below read either the value or the error,
    // and only one of them exists.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(*got, c.want) << c.text;
    else
      EXPECT_EQ(got.error().message, c.error) << c.text;
  }
}

TEST(Timestamps, MySQLTextIsUTCWithoutZone) {
  TimePoint t = TimePoint(std::chrono::seconds(1767236400));  // 2026-01-01T03:00:00Z
  EXPECT_EQ(mysqlTimestamp(t), "2026-01-01 03:00:00");
  EXPECT_EQ(formatRFC3339UTC(t), "2026-01-01T03:00:00Z");
  // The offset is in seconds: 7 * 3600 = 25200 moves the clock text from 03:00 to 10:00, while the
  // instant stays the same.
  EXPECT_EQ(formatRFC3339Offset(t, 7 * 3600), "2026-01-01T10:00:00+07:00");
}

TEST(Timestamps, ParsesPlainAndRFC3339Forms) {
  TimePoint want = TimePoint(std::chrono::seconds(1767236400));
  for (const char* text : {"2026-01-01 03:00:00", "2026-01-01T03:00:00Z", "2026-01-01T10:00:00+07:00"}) {
    auto got = parseTimestamp(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  EXPECT_FALSE(parseTimestamp("2026-01-01").has_value());
  EXPECT_FALSE(parseTimestamp("2026-01-01T03:00:00").has_value());  // RFC 3339 needs a zone
  EXPECT_FALSE(parseTimestamp("kemarin").has_value());
  EXPECT_FALSE(parseTimestamp("0001-01-01T00:00:00Z").has_value()) << "outside the clock's range, not an overflow";
}

TEST(Text, TruncationCountsCharactersNotBytes) {
  // "Halo, kamar " is 12 characters and the sun sign is the 13th. The emoji's invisible variation
  // selector would be the 14th, so it is cut off; it is also why countChars sees two characters in
  // one emoji.
  EXPECT_EQ(truncateChars("Halo, kamar ☀️ tersedia", 13), "Halo, kamar ☀");
  EXPECT_EQ(truncateChars("abc", 50), "abc");
  EXPECT_EQ(countChars("☀️"), 2u);
  // The pairs go in as b, a and come out sorted by key, so the text does not depend on insertion
  // order.
  EXPECT_EQ(formatGoMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
}

// Settings and day lists hold integers as typed in the panel: a sign and digits, nothing else.
TEST(TextHelpers, DecimalIntegersAreReadWholeOrNotAtAll) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"5", 5},       {"+5", 5},     {"-5", -5},    {"007", 7},          {"", std::nullopt},
      {"+", std::nullopt}, {"-", std::nullopt}, {"+-5", std::nullopt}, {"++5", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"5.0", std::nullopt}, {"5abc", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
  };
  // A value one past INT64_MAX yields nothing instead of being clamped or wrapped.
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInt(c.in), c.want) << '"' << c.in << '"';
}

// Every byte that is not part of a well-formed character becomes one \ufffd, and nothing else
// is lost: the admin API's answers and the panel's webhooks share this writer.
TEST(TextHelpers, JsonStringsReplaceEachMalformedByte) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\xC3\xA9", "\"\xC3\xA9\""},                      // é
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // 😀
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},              // overlong "/"
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // beyond U+10FFFF
      {"\xE2\x82", "\"\\ufffd\\ufffd\""},                // cut short
      {"a\x80" "b", "\"a\\ufffdb\""},                         // stray continuation byte
      {"\x7f\x1b", "\"\x7f\\u001b\""},
  };
  // The stray-byte row splits its literal after \x80 because a hex escape would otherwise swallow
  // the following "b". DEL (0x7f) passes through raw, whereas the control byte 0x1b is escaped.
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace velmora
