// Console logging. Event lines go to standard output, one write per line so lines of
// concurrent tasks never interleave. "Standard logger" lines (configuration) go to standard
// error prefixed with the local date and time as "YYYY/MM/DD HH:MM:SS ". The sink is an
// interface so tests can capture exactly what was printed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/mutex.hpp"

namespace velmora {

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

  // One line on standard output. A trailing "\n" in the text is dropped (the line ends anyway).
  template <typename... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) {
    raw(fmt::format(format, std::forward<Args>(args)...));
  }
  void raw(std::string_view text);
  // Lines on standard output that must stay together on the console.
  void block(const std::vector<std::string>& lines) { sink_.writeBlock(LogStream::Out, lines); }
  // An empty line on standard output.
  void blank() { sink_.write(LogStream::Out, ""); }

  // One line on standard error with the local date-time prefix.
  template <typename... Args>
  void stdlog(fmt::format_string<Args...> format, Args&&... args) {
    stdlogRaw(fmt::format(format, std::forward<Args>(args)...));
  }
  void stdlogRaw(std::string_view text);

  LogSink& sink() { return sink_; }

 private:
  LogSink& sink_;
  const Clock& clock_;
};

}  // namespace velmora
