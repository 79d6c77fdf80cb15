/*
 * Turns log text into finished console lines and hands them to a sink. escapeLogValue walks a
 * value one UTF-8 character at a time: decodeOne classifies it, appendEscaped writes it out or
 * replaces it with a visible escape, and whatever lies past the limit is only counted. The raw
 * entry points escape their text and then join the formatted lines in emit, which adds the date
 * and time for standard error alone. StdioSink serialises its output with one process-wide lock,
 * while each CaptureSink guards its own list.
 */
#include "core/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/time_format.hpp"

namespace velmora {

namespace {
// write() may accept only part of the data, so the loop goes on from the first unwritten byte; a
// signal that interrupts the call just repeats it.
void writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing console
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string_view dropTrailingNewline(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// One character of UTF-8 at the front of `s`: its code point and length, or length 0 when the
// first byte does not start a valid sequence (overlong forms, surrogates and code points above
// U+10FFFF are not valid).
struct Decoded {
  char32_t cp = 0;
  size_t len = 0;
};

// `s` must not be empty, because the first byte is read unchecked; continuation bytes are checked
// against the end, so a sequence cut short gives length 0. Example: E2 82 AC gives 0x2000 | 0x80 |
// 0x2C = U+20AC, length 3.
Decoded decodeOne(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned char b = byte(0);
  if (b < 0x80) return {b, 1};
  // C0 and C1 could only start overlong forms, so they fall through to the invalid result together
  // with lone continuation bytes.
  if (b >= 0xC2 && b <= 0xDF) {
    if (!cont(1)) return {};
    return {static_cast<char32_t>(((b & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  }
  if (b >= 0xE0 && b <= 0xEF) {
    // The second byte's range is narrowed: after E0 a value below A0 would be overlong, and after
    // ED one above 9F would be a surrogate.
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {};
    return {static_cast<char32_t>(((b & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)), 3};
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // Likewise, F0 followed by less than 90 would be overlong, and F4 followed by more than 8F
    // would exceed U+10FFFF.
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {};
    return {static_cast<char32_t>(((b & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                  (byte(3) & 0x3F)),
            4};
  }
  return {};
}

// Characters a reader cannot see but a terminal or viewer acts on: C1 controls, the line and
// paragraph separators, and the marks and controls that change the direction text is shown in.
bool isHiddenControl(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0x2028 ||
         cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

// Appends one character (or stray byte) of `s` at `i`, escaped; returns its length in bytes.
size_t appendEscaped(std::string& out, std::string_view s) {
  const Decoded d = decodeOne(s);
  // Only one byte is consumed, so decoding picks up again at the very next byte and a valid
  // character after a stray byte is still shown.
  if (d.len == 0) {
    appendByteEscape(out, static_cast<unsigned char>(s[0]));
    return 1;
  }
  if (d.cp < 0x20 || d.cp == 0x7F) {
    switch (d.cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendByteEscape(out, static_cast<unsigned char>(d.cp)); break;
    }
  } else if (isHiddenControl(d.cp)) {
    out += "\\u";
    // Four hex digits are enough because every code point isHiddenControl accepts is below
    // 0x10000.
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(d.cp >> shift) & 0x0F];
  } else {
    out.append(s.substr(0, d.len));
  }
  return d.len;
}

}  // namespace

std::string escapeLogValue(std::string_view value, size_t maxChars) {
  std::string out;
  // Taking the smaller value keeps the reservation bounded by the value's size when maxChars is
  // npos.
  out.reserve(std::min(value.size(), maxChars) + 8);
  size_t pos = 0;
  for (size_t shown = 0; pos < value.size() && shown < maxChars; ++shown)
    pos += appendEscaped(out, value.substr(pos));
  // The remainder is counted in the same units as the shown part, an invalid byte being one
  // character: "abcde" with maxChars 3 becomes "abc…[+2]".
  if (pos < value.size()) {
    size_t left = 0;
    while (pos < value.size()) {
      const Decoded d = decodeOne(value.substr(pos));
      pos += d.len == 0 ? 1 : d.len;
      ++left;
    }
    out += fmt::format("…[+{}]", left);
  }
  return out;
}

Mutex& StdioSink::consoleMutex() {
  static Mutex mu;
  return mu;
}

void StdioSink::write(LogStream stream, std::string_view line) {
  // The line and its line feed are joined before the lock is taken, so the lock is held only for
  // the output itself.
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  MutexLock lock(consoleMutex());
  writeAll(stream == LogStream::Out ? 1 : 2, buf);
}

void StdioSink::writeBlock(LogStream stream, const std::vector<std::string>& lines) {
  std::string buf;
  for (const auto& line : lines) {
    buf.append(line);
    buf.push_back('\n');
  }
  MutexLock lock(consoleMutex());
  writeAll(stream == LogStream::Out ? 1 : 2, buf);
}

void CaptureSink::write(LogStream stream, std::string_view line) {
  MutexLock lock(mu_);
  lines_.emplace_back(stream, std::string(line));
}

void CaptureSink::writeBlock(LogStream stream, const std::vector<std::string>& lines) {
  MutexLock lock(mu_);
  for (const auto& line : lines) lines_.emplace_back(stream, line);
}

std::vector<std::string> CaptureSink::lines(LogStream stream) const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [s, l] : lines_)
    if (s == stream) out.push_back(l);
  return out;
}

std::string CaptureSink::text(LogStream stream) const {
  std::string out;
  // lines() locks and returns a copy; holding mu_ here as well would deadlock, since Mutex is not
  // recursive.
  for (const auto& l : lines(stream)) {
    out += l;
    out += '\n';
  }
  return out;
}

bool CaptureSink::contains(std::string_view fragment, LogStream stream) const {
  return text(stream).find(fragment) != std::string::npos;
}

void CaptureSink::clear() {
  MutexLock lock(mu_);
  lines_.clear();
}

void Logger::raw(std::string_view text) {
  // The trailing line feed has to go before escaping, or it would be printed as a visible \n.
  emit(LogStream::Out, escapeLogValue(dropTrailingNewline(text), std::string_view::npos));
}

void Logger::stdlogRaw(std::string_view text) {
  emit(LogStream::Err, escapeLogValue(dropTrailingNewline(text), std::string_view::npos));
}

void Logger::emit(LogStream stream, std::string_view text) {
  text = dropTrailingNewline(text);
  if (stream == LogStream::Out) {
    sink_.write(LogStream::Out, text);
    return;
  }
  std::string line = formatLocal(clock_.now(), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += text;
  sink_.write(LogStream::Err, line);
}

}  // namespace velmora
