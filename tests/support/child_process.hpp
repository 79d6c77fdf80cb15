// Runs a program as a child process for end-to-end tests: its own environment and working
// directory, standard output and error captured, signals, and waiting for a line or the exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class ChildProcess {
 public:
  // env replaces the environment entirely (PATH and TZ are added when missing).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               std::map<std::string, std::string> env, const std::string& workdir);
  ~ChildProcess();

  bool started() const { return pid_ > 0; }
  void signal(int sig);
  // Waits until standard output contains `text`; false on timeout or exit first.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the exit; the exit status, or -signal when killed, or nullopt on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  std::string out() const;
  std::string err() const;

 private:
  void reader(int fd, std::string* into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;  // guarded by mu_
  std::thread outReader_, errReader_;
};

// A loopback port that was free a moment ago: bound, read and closed again (nothing listens on
// it until someone binds it).
int freeLoopbackPort();

// The absolute path of a program found in PATH ("" when absent).
std::string whichProgram(const std::string& name);

}  // namespace velmora::testing
