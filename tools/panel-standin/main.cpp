// velmora-panel-standin: the local stand-in for the hotel's panel (see panel_standin.hpp).
//   velmora-panel-standin [--content DIR] [--port N] [--port-file FILE] [--exit-with PID]
// Listens on 127.0.0.1 only; port 0 (the default) takes a free port, which is printed and, with
// --port-file, written to FILE once the server accepts connections. With --exit-with PID it ends
// when that process (its parent) ends: scripts/run-local.sh starts it and then becomes the
// assistant, so the stand-in lives exactly as long as the assistant. SIGINT and SIGTERM end it.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "panel_standin.hpp"

namespace {

struct Options {
  std::string contentDir = "db/panel";
  int port = 0;
  std::string portFile;
  pid_t exitWith = 0;
};

int usage(const char* why) {
  std::fprintf(stderr, "velmora-panel-standin: %s\nusage: velmora-panel-standin [--content DIR] [--port N] "
                       "[--port-file FILE] [--exit-with PID]\n", why);
  return 2;
}

bool parseNumber(std::string_view s, long max, long& out) {
  if (s.empty() || s.size() > 10) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage("missing value after an option");
    const char* value = argv[++i];
    long n = 0;
    if (arg == "--content") {
      opt.contentDir = value;
    } else if (arg == "--port") {
      if (!parseNumber(value, 65535, n)) return usage("--port wants a number from 0 to 65535");
      opt.port = static_cast<int>(n);
    } else if (arg == "--port-file") {
      opt.portFile = value;
    } else if (arg == "--exit-with") {
      if (!parseNumber(value, 0x7fffffff, n) || n < 2) return usage("--exit-with wants a process id");
      opt.exitWith = static_cast<pid_t>(n);
    } else {
      return usage("unknown option");
    }
  }

  if (opt.exitWith != 0) {
    // SIGTERM when the parent ends; if it already ended before this line, end now.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != opt.exitWith) return 0;
  }

  // The stop signals are taken synchronously below, so block them before any thread exists.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto content = velmora::panel_standin::loadPanelContent(opt.contentDir);
  if (!content) {
    std::fprintf(stderr, "velmora-panel-standin: %s\n", content.error().message.c_str());
    return 1;
  }

  std::mutex outMu;  // one webhook line at a time on standard output
  httplib::Server server;
  velmora::panel_standin::registerPanelRoutes(server, *content, [&outMu](const std::string& line) {
    std::lock_guard lock(outMu);
    std::cout << line << std::endl;
  });

  const int port = opt.port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", opt.port) ? opt.port : -1);
  if (port <= 0) {
    std::fprintf(stderr, "velmora-panel-standin: cannot listen on 127.0.0.1:%d\n", opt.port);
    return 1;
  }
  std::thread serving([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  if (!opt.portFile.empty()) {
    // Written whole under a temporary name and renamed, so a reader never sees half a number.
    const std::string tmp = opt.portFile + ".tmp";
    std::ofstream(tmp) << port << "\n";
    if (std::rename(tmp.c_str(), opt.portFile.c_str()) != 0) {
      std::fprintf(stderr, "velmora-panel-standin: cannot write %s\n", opt.portFile.c_str());
      server.stop();
      serving.join();
      return 1;
    }
  }
  {
    std::lock_guard lock(outMu);
    std::cout << "panel-standin: serving the sample hotel's panel at http://127.0.0.1:" << port << " (content "
              << opt.contentDir << ")" << std::endl;
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.stop();
  serving.join();
  return 0;
}
