/*
 * Starts a program with posix_spawn, captures its two output streams through pipes and reaps it;
 * two free functions find a port and a program for such runs. The constructor starts one reader
 * thread per pipe, which appends to its buffer under mu_ until end of file. waitExit() collects
 * the exit: it sets status_ and joins the readers, so the captured text is complete once it
 * returns a status. waitForOutput() and the destructor rely on it for that.
 */
#include "child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace velmora::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           std::map<std::string, std::string> env, const std::string& workdir) {
  if (!env.count("PATH")) env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (!env.count("TZ")) env["TZ"] = "UTC";
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the raw pipe ends out of the child; the copies made on 1 and 2 below lose
  // the flag and survive. On failure pid_ stays -1.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child would otherwise inherit the calling thread's signal mask, and a signal blocked there
  // would stay pending instead of reaching it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argStore, so it must be filled first: a later insertion could
  // reallocate and leave them dangling. The same holds for envStore.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // A reader sees end of file only when no write end is open, so keeping the parent's copies would
  // block the joins forever.
  close(outPipe[1]);
  close(errPipe[1]);
  outReader_ = std::thread([this, fd = outPipe[0]] { reader(fd, &out_); });
  errReader_ = std::thread([this, fd = errPipe[0]] { reader(fd, &err_); });
}

ChildProcess::~ChildProcess() {
  // Once status_ is set the process is reaped and its pid may belong to another, so it must not be
  // killed.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void ChildProcess::reader(int fd, std::string* into) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (out_.find(text) != std::string::npos) return true;
      if (status_) return false;  // exited and fully drained
      // The readers notify on new text but not on an exit, so the wait is cut into 50 ms slices.
      changed_.wait_for(lock, std::chrono::milliseconds(50));
      if (out_.find(text) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // An exited process prints nothing more: collect it (which drains the pipes) and look once more.
    if (pid_ > 0 && waitExit(std::chrono::milliseconds(0))) continue;
  }
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code of 3 gives 3; death by SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      // Joined before mu_ is taken, because the readers need it for their last append.
      if (outReader_.joinable()) outReader_.join();
      if (errReader_.joinable()) errReader_.join();
      std::lock_guard lock(mu_);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the choice back.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string whichProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  // The first match in PATH order wins, and empty entries are skipped.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

}  // namespace velmora::testing
