/*
 * Parses Host and Origin header values and decides whether they name this server. Both checks let
 * an absent header through and send a present one to parseHostHeader, whose lower-cased host is
 * then compared with address literals, loopback addresses or the configured names. The Host check
 * accepts any address literal and ignores the port, while the Origin check accepts only loopback
 * or own names and also requires the port to match. Nothing here keeps state, so the functions can
 * be called in any order.
 */
#include "core/browser_origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "core/text.hpp"

namespace velmora {
namespace {

std::optional<int> parsePort(std::string_view digits) {
  // Five digits at most keeps the sum at 99999 or below, so the int cannot overflow before the
  // range check.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return port;
}

bool isAddressLiteral(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two results; only the return value
  // matters here.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string withoutTrailingDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

std::optional<HostAndPort> parseHostHeader(std::string_view value) {
  if (value.empty()) return std::nullopt;
  // The unsigned type matters: as a signed char, a byte above 0x7f would be negative and count as
  // a control.
  for (unsigned char c : value) {
    // Blanks, controls, a user part ("a@b"), a path or a query have no place in a Host value.
    if (c <= ' ' || c == 0x7f || c == '@' || c == '/' || c == '?' || c == '#' || c == '\\') return std::nullopt;
  }
  HostAndPort out;
  std::string_view rest;
  if (value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:9" the bracket closes at index 4, so the host is the 3 characters "::1" and rest
    // is ":9".
    out.host = asciiLower(value.substr(1, close - 1));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, out.host.c_str(), buf) != 1) return std::nullopt;
    rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    // An IPv6 address without brackets, such as "::1", has its first colon at 0, leaves an empty
    // host and is refused.
    const size_t colon = value.find(':');
    out.host = asciiLower(value.substr(0, colon));
    if (out.host.empty() || out.host.find_first_of("[]") != std::string::npos) return std::nullopt;
    if (colon != std::string_view::npos) rest = value.substr(colon);
  }
  if (!rest.empty()) {
    // A colon with nothing after it is refused too, since parsePort rejects empty digits.
    out.port = parsePort(rest.substr(1));
    if (!out.port) return std::nullopt;
  }
  return out;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

namespace {

bool namedInOwn(const std::string& host, const OwnNames& own) {
  const std::string name = withoutTrailingDot(asciiLower(host));
  if (name == "localhost") return true;
  // Blank entries are skipped; otherwise a host of "." would match one once its dot is dropped.
  return std::any_of(own.names.begin(), own.names.end(),
                     [&](const std::string& n) { return !n.empty() && withoutTrailingDot(asciiLower(n)) == name; });
}

}  // namespace

bool isOwnHostName(const std::string& host, const OwnNames& own) {
  return isAddressLiteral(host) || namedInOwn(host, own);
}

bool hostHeaderAllowed(const std::optional<std::string>& value, const OwnNames& own) {
  if (!value) return true;
  const auto parsed = parseHostHeader(*value);
  return parsed && isOwnHostName(parsed->host, own);
}

bool originAllowed(const std::optional<std::string>& value, const OwnNames& own, int port) {
  if (!value) return true;
  constexpr std::string_view kScheme = "http://";
  std::string_view origin = *value;
  if (origin.size() <= kScheme.size() || asciiLower(origin.substr(0, kScheme.size())) != kScheme) return false;
  const auto parsed = parseHostHeader(origin.substr(kScheme.size()));
  // Unlike a Host header, an origin names the page's own server, which any site can place on
  // an address of its own and the simulator's port: only loopback addresses and the server's
  // own names are its pages.
  if (!parsed || !(isLoopbackHost(parsed->host) || namedInOwn(parsed->host, own))) return false;
  return parsed->port.value_or(80) == port;
}

}  // namespace velmora
