/*
 * Turns time points and durations into text and back. The time formatters share toTm and strftime,
 * and offsetText adds the zone where one is needed. parseTimestamp checks fixed character
 * positions and then computes UTC seconds from a day count, without consulting the machine's time
 * zone. formatDuration builds its text from the last unit leftwards, while parseDuration sums
 * number-and-unit pairs from left to right; both work on unsigned nanoseconds. quoteGo renders the
 * refused input in the parsers' error messages.
 */
#include "core/time_format.hpp"

#include <ctime>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

namespace velmora {

namespace {

std::tm toTm(TimePoint t, bool local) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero on some platforms; floor for times before the epoch.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  if (local)
    localtime_r(&secs, &tm);
  else
    gmtime_r(&secs, &tm);
  return tm;
}

std::string strftimeText(const std::tm& tm, const char* pattern) {
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit in buf, which gives an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string offsetText(int offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  // For -12600 the sign is '-', 12600 / 3600 is 3 and 210 % 60 is 30, giving "-03:30". Seconds
  // beyond whole minutes are dropped.
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

// Days since 1970-01-01 for a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
  // 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  // Written only after all n digits have passed; on failure out keeps its old value.
  out = v;
  return true;
}

// Writes v's fraction of `prec` digits (trailing zeros dropped, no point when zero) in front of
// the text built so far; returns v with the fraction removed.
uint64_t prependFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    // Digits come off the low end, and print turns on at the first nonzero one. With v = 1500000
    // and prec = 6, five zeros are skipped, ".5" is written and 1 is returned.
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string formatLocal(TimePoint t, const char* pattern) { return strftimeText(toTm(t, true), pattern); }
std::string formatUTC(TimePoint t, const char* pattern) { return strftimeText(toTm(t, false), pattern); }

std::string mysqlTimestamp(TimePoint t) { return formatUTC(t, "%Y-%m-%d %H:%M:%S"); }

std::string formatRFC3339UTC(TimePoint t) { return formatUTC(t, "%Y-%m-%dT%H:%M:%SZ"); }

std::string formatRFC3339Local(TimePoint t) {
  std::tm tm = toTm(t, true);
  // tm_gmtoff is the offset in force at t itself, so it follows daylight-saving changes.
  return strftimeText(tm, "%Y-%m-%dT%H:%M:%S") + offsetText(static_cast<int>(tm.tm_gmtoff));
}

std::string formatRFC3339Offset(TimePoint t, int offsetSeconds) {
  // Shifting the time and reading it as UTC gives the wall clock at that offset: midnight UTC with
  // 25200 becomes 07:00:00+07:00.
  std::tm tm = toTm(t + std::chrono::seconds(offsetSeconds), false);
  return strftimeText(tm, "%Y-%m-%dT%H:%M:%S") + offsetText(offsetSeconds);
}

Result<TimePoint> parseTimestamp(std::string_view s) {
  auto bad = [&] { return fail("format waktu tidak dikenal: " + quoteGo(s)); };
  int Y, M, D, h, m, sec;
  // The length test must come first, because the separators are then indexed directly.
  if (s.size() < 19 || !readDigits(s, 0, 4, Y) || s[4] != '-' || !readDigits(s, 5, 2, M) || s[7] != '-' ||
      !readDigits(s, 8, 2, D) || (s[10] != ' ' && s[10] != 'T') || !readDigits(s, 11, 2, h) || s[13] != ':' ||
      !readDigits(s, 14, 2, m) || s[16] != ':' || !readDigits(s, 17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  // The clock counts nanoseconds in 64 bits: years outside 1678..2261 do not fit.
  if (Y < 1678 || Y > 2261) return bad();
  // The form with 'T' must carry a zone. The form with a blank has none and is taken as UTC; a
  // zone after it fails the final length check.
  const bool rfc = s[10] == 'T';
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && isDigit(s[pos])) {
      // Digits after the ninth are consumed but do not count, since they are finer than a
      // nanosecond.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".25" leaves 25 after two digits, and seven more
    // steps make it 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (rfc) {
    if (pos >= s.size()) return bad();
    if (s[pos] == 'Z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      int oh, om;
      if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !readDigits(s, pos + 4, 2, om))
        return bad();
      offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
      pos += 6;
    } else {
      return bad();
    }
  }
  if (pos != s.size()) return bad();
  // The offset is subtracted to reach UTC: 07:00:00+07:00 contributes 25200 - 25200 = 0 seconds to
  // its day.
  int64_t secs = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 + m * 60 + sec - offset;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::string formatDuration(Duration d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negated as unsigned because the magnitude of the smallest int64_t, 2^63, does not fit in
  // int64_t.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      out = "µs";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFrac(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    // Ninety minutes leave 5400 whole seconds: 5400 % 60 writes "0s", the remaining 90 minutes
    // write "30m", and the last 1 writes "1h", giving "1h30m0s".
    u = prependFrac(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string quoteGo(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Keep a well-formed multi-byte sequence; escape stray bytes.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence that runs past the end is invalid too; its bytes are then escaped one at a time,
    // so a final lone C3 becomes \xc3.
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  out += '"';
  return out;
}

Result<Duration> parseDuration(std::string_view orig) {
  // One more than the largest int64_t. The sums may reach it because it is the magnitude of the
  // smallest duration; a positive result of that size is refused at the end.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  auto invalid = [&] { return fail("time: invalid duration " + quoteGo(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap around in 64 bits.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1.0;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Fraction digits that no longer fit are skipped but still consumed. scale grows only with
        // the digits kept, so f / scale remains the fraction's value.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Refuses a point with no digit on either side; "1.s" and ".5s" both pass.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    if (k == 0) return fail("time: missing unit in duration " + quoteGo(orig));
    std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    // Microseconds may be written with "us", the micro sign U+00B5 or the Greek letter U+03BC.
    uint64_t unit;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") unit = 1000;
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000ULL;
    else if (unitText == "m") unit = 60ULL * 1000000000ULL;
    else if (unitText == "h") unit = 3600ULL * 1000000000ULL;
    else return fail("time: unknown unit " + quoteGo(unitText) + " in duration " + quoteGo(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", v is already one hour in nanoseconds; f = 5 and scale = 10 add 5 *
      // 360000000000, which is the half hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Two's-complement negation on the unsigned value, so a total of 2^63 becomes the smallest
  // int64_t without signed overflow.
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace velmora
