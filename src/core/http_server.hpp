// Set-up shared by the process's HTTP servers (admin API, monitoring page) on cpp-httplib.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

namespace velmora {

// Sends requests of every method and path to one handler; the handler checks methods itself.
inline void routeEveryRequestTo(httplib::Server& srv, const httplib::Server::Handler& handler) {
  srv.Get(".*", handler);
  srv.Post(".*", handler);
  srv.Put(".*", handler);
  srv.Patch(".*", handler);
  srv.Delete(".*", handler);
  srv.Options(".*", handler);
}

// SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
// process share the port silently instead of reporting it as taken.
inline void useExclusivePort(httplib::Server& srv) {
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&yes), sizeof yes);
  });
}

struct BindOutcome {
  int port = 0;     // the bound port (the chosen one for "0"); 0 when not bound
  std::string why;  // why binding failed, in the listener's wording; empty when bound
};

// Binds host:portText (a decimal port; "0" picks a free one). The port text is used verbatim
// in the messages.
inline BindOutcome bindServer(httplib::Server& srv, const std::string& host, const std::string& portText) {
  const std::string address = fmt::format("{}:{}", host, portText);
  char* end = nullptr;
  errno = 0;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535)
    return {0, fmt::format("listen tcp: address {}: invalid port", address)};
  errno = 0;
  int bound = 0;
  if (port == 0)
    bound = srv.bind_to_any_port(host);
  else if (srv.bind_to_port(host, static_cast<int>(port)))
    bound = static_cast<int>(port);
  if (bound > 0) return {bound, {}};
  return {0, fmt::format("listen tcp {}: bind: {}", address, std::strerror(errno ? errno : EADDRINUSE))};
}

}  // namespace velmora
