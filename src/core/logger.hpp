// Console logging. Event lines go to standard output, one write per line so lines of
// concurrent tasks never interleave. "Standard logger" lines (configuration) go to standard
// error prefixed with the local date and time as "YYYY/MM/DD HH:MM:SS ". The sink is an
// interface so tests can capture exactly what was printed.
//
// Values from outside (guest text, display names, request fields, error texts of other
// systems) cannot forge or flood a line: every value formatted into a line by `line` or `stdlog`
// passes through escapeLogValue, which writes control characters and direction marks as visible
// escapes and cuts the value at kLogValueMaxChars characters. The format string, the code's own
// text, is printed as written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/mutex.hpp"

namespace velmora {

// How many characters (code points) of one value a log line shows; the rest is replaced by
// "…[+N]", N being the number of characters left out.
inline constexpr size_t kLogValueMaxChars = 2000;

// `value` as a log line shows it, so that it can neither end the line nor disguise it:
//   - C0 controls and DEL as \n, \r, \t, or \xHH (two lowercase hex digits: \x00, \x1b, \x7f);
//   - C1 controls (U+0080-U+009F), the line and paragraph separators (U+2028, U+2029) and the
//     direction marks and controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) as
//     \uHHHH (four lowercase hex digits);
//   - a byte that is not part of valid UTF-8 as \xHH;
//   - everything else (letters of any script, emoji with their joiners, the backslash) as it is,
//     so an ordinary value prints unchanged.
// At most `maxChars` characters of the value are shown (a character is a code point, or one
// stray byte; a cut never splits one); when more are left, "…[+N]" follows.
std::string escapeLogValue(std::string_view value, size_t maxChars = kLogValueMaxChars);

namespace log_detail {

// A text value already escaped and cut; formatted like any string (width, alignment).
struct EscapedText {
  std::string text;
};

// A value of another formatted type (not a number): formatted by its own formatter, then escaped.
template <typename T>
struct EscapedValue {
  const T* value;
};

template <typename T>
inline constexpr bool kIsCharType = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> ||
                                    std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                                    std::is_same_v<T, char32_t>;

// What a line formats in place of `v`: numbers and bools as they are (they cannot carry a
// control character), anything text-like escaped and cut.
template <typename T>
auto shield(const T& v) {
  if constexpr (std::is_arithmetic_v<T> && !kIsCharType<T>) {
    return v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return EscapedText{};
    }
    return EscapedText{escapeLogValue(std::string_view(v))};
  } else {
    return EscapedValue<T>{&v};
  }
}

// fmt::format(format, args...) with every argument shielded.
template <typename... Args>
std::string formatShielded(fmt::string_view format, const Args&... args) {
  auto shielded = std::make_tuple(shield(args)...);
  return std::apply([&](const auto&... s) { return fmt::vformat(format, fmt::make_format_args(s...)); }, shielded);
}

}  // namespace log_detail

enum class LogStream { Out, Err };

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes one complete line (text without its trailing line feed). Thread-safe.
  virtual void write(LogStream stream, std::string_view line) = 0;
  // Writes lines that belong together (a QR picture): sinks shared by threads keep other lines
  // from landing between them; this default writes them one by one.
  virtual void writeBlock(LogStream stream, const std::vector<std::string>& lines) {
    for (const auto& line : lines) write(stream, line);
  }
};

// Writes to file descriptors 1 and 2 with a single write() per line, or per block; one lock
// over both streams keeps a block longer than the pipe's atomic size whole too.
class StdioSink : public LogSink {
 public:
  void write(LogStream stream, std::string_view line) override;
  void writeBlock(LogStream stream, const std::vector<std::string>& lines) override;

 private:
  static Mutex& consoleMutex();
};

// Keeps every line in memory; for tests.
class CaptureSink : public LogSink {
 public:
  void write(LogStream stream, std::string_view line) override;
  std::vector<std::string> lines(LogStream stream = LogStream::Out) const;
  // Standard output as one text, lines joined by "\n".
  std::string text(LogStream stream = LogStream::Out) const;
  bool contains(std::string_view fragment, LogStream stream = LogStream::Out) const;
  void writeBlock(LogStream stream, const std::vector<std::string>& lines) override;
  void clear();

 private:
  mutable Mutex mu_;
  std::vector<std::pair<LogStream, std::string>> lines_ GUARDED_BY(mu_);
};

class Logger {
 public:
  Logger(LogSink& sink, const Clock& clock) : sink_(sink), clock_(clock) {}

  // One line on standard output: `format` as written, each argument through escapeLogValue
  // (numbers as they are). A trailing "\n" in the format is dropped (the line ends anyway); a
  // line feed inside the format is the code's own and stays.
  template <typename... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) {
    emit(LogStream::Out, log_detail::formatShielded(fmt::string_view(format), args...));
  }
  // A line of the code's own text on standard output. Control characters and direction marks
  // in it are escaped as escapeLogValue does (nothing is cut): a line with values from outside
  // is written with line(), never built beforehand and passed here.
  void raw(std::string_view text);
  // Lines on standard output that must stay together on the console (a QR picture the code
  // draws); printed as they are.
  void block(const std::vector<std::string>& lines) { sink_.writeBlock(LogStream::Out, lines); }
  // An empty line on standard output.
  void blank() { sink_.write(LogStream::Out, ""); }

  // One line on standard error with the local date-time prefix; arguments as in line().
  template <typename... Args>
  void stdlog(fmt::format_string<Args...> format, Args&&... args) {
    emit(LogStream::Err, log_detail::formatShielded(fmt::string_view(format), args...));
  }
  // The code's own text on standard error with the prefix, escaped as in raw().
  void stdlogRaw(std::string_view text);

  LogSink& sink() { return sink_; }

 private:
  // Writes a finished line (the date-time prefix first on standard error).
  void emit(LogStream stream, std::string_view text);

  LogSink& sink_;
  const Clock& clock_;
};

}  // namespace velmora

template <>
struct fmt::formatter<velmora::log_detail::EscapedText> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const velmora::log_detail::EscapedText& v, FormatContext& ctx) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(v.text), ctx);
  }
};

template <typename T>
struct fmt::formatter<velmora::log_detail::EscapedValue<T>> {
  // The value's own formatter reads the format spec and writes the value; the text it wrote is
  // then escaped and cut like any other value.
  mutable fmt::formatter<T> inner;

  auto parse(fmt::format_parse_context& ctx) { return inner.parse(ctx); }

  auto format(const velmora::log_detail::EscapedValue<T>& v, fmt::format_context& ctx) const {
    fmt::memory_buffer buf;
    fmt::format_context scratch(fmt::appender(buf), ctx.args(), ctx.locale());
    inner.format(*v.value, scratch);
    const std::string escaped = velmora::escapeLogValue(std::string_view(buf.data(), buf.size()));
    return std::copy(escaped.begin(), escaped.end(), ctx.out());
  }
};
