// Set-up shared by the process's HTTP servers (admin API, monitoring page) on cpp-httplib.
#pragma once

#include <sys/socket.h>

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

}  // namespace velmora
