// Which names a browser may use to reach one of the process's own pages, and which pages may
// post to it.
//
// A web page the operator or a developer has open can make the browser send requests to a
// loopback server (a POST by form or fetch needs no permission), and by DNS rebinding (a name
// of the attacker's that first resolves to their server, then to 127.0.0.1) it can even read
// the answers, since to the browser they come from the attacker's own origin. Both leave marks
// the server can check: a rebound request carries the attacker's name in `Host`, and a
// cross-site POST carries the foreign page in `Origin`. A request without either header did
// not come from a page (curl, the assistant's own clients) and is let through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The names a server answers to besides address literals.
struct OwnNames {
  // Host names, compared without case and without one trailing dot. "localhost" is always
  // among them. An address literal (127.0.0.1, [::1], 192.0.2.7) is always accepted: a browser
  // that sends one was pointed at that address itself, which no rebinding can do.
  std::vector<std::string> names;
};

struct HostAndPort {
  std::string host;         // lower-case; an IPv6 literal without its brackets
  std::optional<int> port;  // absent when the text names none
};

// Splits a `Host` header value ("name", "name:8080", "[::1]:9", "127.0.0.1"); nullopt when it
// is not one (empty, a bad port, stray brackets, blanks or a user part).
std::optional<HostAndPort> parseHostHeader(std::string_view value);

// Whether `host` is this machine by its loopback name: "localhost", "::1" or 127.0.0.0/8.
bool isLoopbackHost(const std::string& host);

// Whether `host` (already parsed) names this server: an address literal or one of `own`.
bool isOwnHostName(const std::string& host, const OwnNames& own);

// Whether a request's `Host` header names this server. An absent header (nullopt) passes.
bool hostHeaderAllowed(const std::optional<std::string>& value, const OwnNames& own);

// Whether a request's `Origin` header is a page of this server: "http://<host>:<port>" where
// host is a loopback address, "localhost" or one of `own`, and port the one the server listens
// on (80 when the origin names none). Another address literal is refused: a page served from
// 192.0.2.7 on the same port is another site. An absent header passes; "null" (a sandboxed
// page, a file) and every other origin do not.
bool originAllowed(const std::optional<std::string>& value, const OwnNames& own, int port);

}  // namespace velmora
