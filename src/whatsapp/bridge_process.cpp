/*
 * Runs a child process whose standard input and output are one socket pair, and exchanges text
 * lines with it. Outgoing lines go through a queue to a writer thread, so a child that reads
 * slowly does not block the caller; incoming bytes are collected and split by whoever calls
 * readLine. Exit status and signals share a separate lock, which keeps reaping and killing in
 * order. Shutting down the socket is what wakes a blocked reader or writer.
 */
#include "whatsapp/bridge_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace velmora::wa {

namespace {

// The pointers borrow from `items`, which must stay alive and unchanged while they are used. The
// closing null ends the array for posix_spawnp.
std::vector<char*> cStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::unique_ptr<BridgeProcess>> BridgeProcess::spawn(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& env) {
  if (argv.empty()) return fail("perintah kosong");
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return fail(fmt::format("socketpair: {}", std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both ends are close-on-exec, but the copies made by dup2 are not, so only descriptors 0 and 1
  // carry the socket into the child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Nothing else of this process (database sockets, the session file) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Blocked and ignored signals are inherited across exec, so the child gets an empty mask and
  // default handling whatever this process has set.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 gives the child its own process group, so a Ctrl-C in the terminal is not delivered to
  // it along with this process.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  auto args = cStrings(argv);
  auto envp = cStrings(env);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // The parent's copy of the child's end is closed by now; while it stayed open, reading would not
  // see the end when the child exits. posix_spawnp returns its error number rather than setting
  // errno.
  if (rc != 0) {
    ::close(fds[0]);
    return fail(fmt::format("gagal menjalankan {}: {}", argv[0], std::strerror(rc)));
  }
  return std::unique_ptr<BridgeProcess>(new BridgeProcess(pid, fds[0]));
}

BridgeProcess::BridgeProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {
  writer_ = std::thread([this] { writerLoop(); });
}

// Kills a child that still runs, then stops the writer without sending what is queued. The
// descriptor is closed only after the join, as its number could otherwise be reused while the
// writer still sends on it.
BridgeProcess::~BridgeProcess() {
  if (!waitExit(std::chrono::milliseconds(0))) {
    signal(SIGKILL);
    (void)waitExit(std::chrono::milliseconds(5000));
  }
  {
    MutexLock lock(writeMu_);
    writerStop_ = true;
  }
  writeCv_.notifyAll();
  ::shutdown(fd_, SHUT_RDWR);  // a send blocked on the dead peer returns
  if (writer_.joinable()) writer_.join();
  ::close(fd_);
}

// Success means the line was queued, not that the child received it. The line must not contain a
// line feed, which would split it in two.
Status BridgeProcess::writeLine(std::string_view line) {
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  data.push_back('\n');
  {
    MutexLock lock(writeMu_);
    if (writeFailed_ || inputClosing_ || writerStop_) return fail("wa-bridge tidak dapat ditulisi: input sudah ditutup");
    outq_.push_back(std::move(data));
  }
  writeCv_.notifyAll();
  return ok();
}

void BridgeProcess::writerLoop() {
  for (;;) {
    std::string data;
    {
      MutexLock lock(writeMu_);
      writeCv_.wait(writeMu_, [&]() REQUIRES(writeMu_) { return writerStop_ || inputClosing_ || !outq_.empty(); });
      // A stop wins over queued lines, while closing the input first drains them.
      if (writerStop_) return;
      if (outq_.empty()) {  // closing, and everything before it is sent
        ::shutdown(fd_, SHUT_WR);
        return;
      }
      data = std::move(outq_.front());
      outq_.pop_front();
    }
    // Sending happens without the lock. A send may take only part: if 65536 of 100000 bytes go
    // out, the next one starts at offset 65536.
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE. From then on
      // writeLine refuses new lines.
      if (n <= 0) {
        MutexLock lock(writeMu_);
        writeFailed_ = true;
        outq_.clear();
        return;
      }
      off += static_cast<size_t>(n);
    }
  }
}

// Keeps partial input between calls and takes no lock, so only one thread may read at a time.
BridgeProcess::ReadResult BridgeProcess::readLine(size_t maxLine) {
  char chunk[65536];
  for (;;) {
    size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (skipping_) {
        // With maxLine 10, twelve bytes without a line feed are dropped and counted; if "mn" and a
        // line feed follow, the reported size is 12 + 2 = 14.
        size_t total = skipped_ + nl;
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        skipping_ = false;
        skipped_ = 0;
        return {ReadKind::TooLong, {}, total};
      }
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      if (line.size() > maxLine) return {ReadKind::TooLong, {}, line.size()};
      return {ReadKind::Line, std::move(line), 0};
    }
    // Bytes already searched are not searched again when more arrive.
    scanned_ = buffer_.size();
    if (buffer_.size() > maxLine) {
      // Too long already: drop what we have and skip to the next line feed.
      skipping_ = true;
      skipped_ += buffer_.size();
      buffer_.clear();
      scanned_ = 0;
    }
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Closed and failed sockets both end the reading; an unfinished last line is not returned.
    if (n <= 0) return {ReadKind::End, {}, 0};
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Only sets the flag; the writer shuts down the sending side once the queue is empty, so lines
// queued earlier still go out.
void BridgeProcess::closeInput() {
  {
    MutexLock lock(writeMu_);
    inputClosing_ = true;
  }
  writeCv_.notifyAll();
}

void BridgeProcess::shutdownOutput() { ::shutdown(fd_, SHUT_RDWR); }

std::optional<int> BridgeProcess::waitExit(std::chrono::milliseconds timeout) {
  auto reap = [&]() -> std::optional<int> {
    MutexLock lock(waitMu_);
    // A child can be reaped only once, so its status is remembered for later calls.
    if (status_) return status_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for; 0 is recorded so that waiting ends.
    if (r == pid_ || (r < 0 && errno == ECHILD)) status_ = r == pid_ ? status : 0;
    return status_;
  };
  if (auto s = reap()) return s;
  if (timeout.count() <= 0) return std::nullopt;
  // Wait on a process descriptor when the kernel offers one, else poll in short steps.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<int> result;
  while (!result && std::chrono::steady_clock::now() < deadline) {
    // Under a millisecond left rounds down to 0, so the poll below waits at least 1 ms instead of
    // spinning.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count())));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    result = reap();
  }
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

void BridgeProcess::signal(int sig) {
  MutexLock lock(waitMu_);
  // Reaping takes the same lock, so the pid cannot be reaped here, and then reused by the system,
  // between this check and the kill.
  if (!status_) ::kill(pid_, sig);
}

// Takes the raw wait status: on Linux 256 reads as exit code 1, and 9 as signal 9.
std::string BridgeProcess::describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("kode keluar {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("sinyal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

}  // namespace velmora::wa
