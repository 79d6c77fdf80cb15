#include "core/logger.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/time_format.hpp"

namespace velmora {

namespace {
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
}  // namespace

Mutex& StdioSink::consoleMutex() {
  static Mutex mu;
  return mu;
}

void StdioSink::write(LogStream stream, std::string_view line) {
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

void Logger::raw(std::string_view text) { sink_.write(LogStream::Out, dropTrailingNewline(text)); }

void Logger::stdlogRaw(std::string_view text) {
  std::string line = formatLocal(clock_.now(), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += dropTrailingNewline(text);
  sink_.write(LogStream::Err, line);
}

}  // namespace velmora
