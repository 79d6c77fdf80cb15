// A child process spoken to in lines over one local socket that is both its standard input
// and its standard output (its standard error is the parent's). The child runs in a process
// group of its own, so a Ctrl-C on the console reaches only the parent, which then stops the
// child in order; when the parent dies the child reads end-of-input and leaves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.hpp"
#include "core/result.hpp"

namespace velmora::wa {

class BridgeProcess {
 public:
  // Starts argv[0] (looked up in PATH when it has no slash) with exactly `env` as environment.
  static Result<std::unique_ptr<BridgeProcess>> spawn(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env);
  // Kills the child if it still runs and reaps it.
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Queues `line` and a line feed; a writer thread of its own sends queued lines in order, so
  // no caller (least of all the reader) ever blocks on a child that is busy writing to us.
  // Thread-safe. Error once the child's input is known to be gone (never raises SIGPIPE).
  Status writeLine(std::string_view line);

  enum class ReadKind { Line, TooLong, End };
  struct ReadResult {
    ReadKind kind;
    std::string line;  // without its line feed (Line only)
    size_t bytes = 0;  // the size of a skipped over-long line (TooLong)
  };
  // The next line of the child's output; End when the output ended. A line longer than
  // `maxLine` is skipped whole and reported as TooLong. One reader at a time.
  ReadResult readLine(size_t maxLine);

  // Ends the child's input after the lines already queued (it sees end-of-file).
  void closeInput();
  // Makes a blocked readLine return End.
  void shutdownOutput();

  // Waits up to `timeout` for the child to exit; its wait status when it did.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  void signal(int sig);
  // "kode keluar N" or "sinyal N" for a wait status.
  static std::string describeStatus(int status);

 private:
  BridgeProcess(pid_t pid, int fd);
  void writerLoop();

  pid_t pid_;
  int fd_;
  Mutex writeMu_;
  CondVar writeCv_;
  std::deque<std::string> outq_ GUARDED_BY(writeMu_);
  bool inputClosing_ GUARDED_BY(writeMu_) = false;  // end the input once the queue is sent
  bool writeFailed_ GUARDED_BY(writeMu_) = false;
  bool writerStop_ GUARDED_BY(writeMu_) = false;
  std::thread writer_;
  Mutex waitMu_;
  std::optional<int> status_ GUARDED_BY(waitMu_);  // set once reaped
  std::string buffer_;         // reader only
  size_t scanned_ = 0;         // reader only: bytes of buffer_ known to hold no line feed
  bool skipping_ = false;      // reader only: inside an over-long line
  size_t skipped_ = 0;
};

}  // namespace velmora::wa
