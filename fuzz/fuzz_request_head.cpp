// The HTTP servers' request-head check on arbitrary bytes: it never reads past them, a complete
// head ends in its empty line within the limits, the answer depends on the head alone (the
// bytes after it change nothing, and no shorter prefix is already a complete head), and every
// refusal is one of the documented statuses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/http_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const velmora::ServerLimits limits = [] {
    velmora::ServerLimits l;
    l.maxRequestLineBytes = 256;
    l.maxHeaderBytes = 1024;
    l.maxHeaderCount = 16;
    l.bodyLimit = [](const std::string& method, const std::string& path) -> size_t {
      return method == "POST" && path == "/in" ? 4096 : 16;
    };
    return l;
  }();
  using Outcome = velmora::HeadScan::Outcome;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const velmora::HeadScan scan = velmora::scanRequestHead(bytes, limits);
  switch (scan.outcome) {
    case Outcome::Refused:
      switch (scan.status) {
        case 400: case 411: case 413: case 414: case 415: case 431: break;
        default: std::abort();
      }
      break;
    case Outcome::Incomplete:
      if (bytes.size() > limits.maxHeaderBytes) std::abort();
      break;
    case Outcome::Complete: {
      const auto& h = scan.head;
      if (h.headBytes < 4 || h.headBytes > bytes.size() || h.headBytes > limits.maxHeaderBytes) std::abort();
      if (bytes.substr(h.headBytes - 4, 4) != "\r\n\r\n") std::abort();
      if (h.contentLength > limits.bodyLimit(h.method, h.path)) std::abort();
      for (const auto& [begin, end] : h.expectLines)
        if (begin >= end || end > h.headBytes) std::abort();
      const velmora::HeadScan alone = velmora::scanRequestHead(bytes.substr(0, h.headBytes), limits);
      if (alone.outcome != Outcome::Complete || alone.head.headBytes != h.headBytes ||
          alone.head.contentLength != h.contentLength || alone.head.path != h.path)
        std::abort();
      if (velmora::scanRequestHead(bytes.substr(0, h.headBytes - 1), limits).outcome == Outcome::Complete) std::abort();
      break;
    }
  }
  return 0;
}
