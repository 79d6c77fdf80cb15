// Outgoing HTTP through libcurl: one client object per purpose (panel, gateway, webhooks,
// scraper), each reusing its connections. Requests carry their own time-out, an optional
// body-size cap, an optional socket-address guard (checked for every address curl connects
// to, including redirects) and an optional stop token that aborts the transfer at once.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.hpp"
#include "core/result.hpp"

namespace velmora {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};   // overall limit; 0 = the client's default
  size_t maxBodyBytes = 0;                // 0 = unlimited; else the body is cut at this size
  std::chrono::milliseconds connectTimeout{0};  // each connection attempt; 0 = curl's default
  bool followRedirects = false;
  long maxRedirects = 10;
  // Fixed host name answers in curl's resolve form ("host:port:address"); tests only.
  std::vector<std::string> resolve;
  // Called with each address before connecting; false refuses it (curl tries the next).
  std::function<bool(const sockaddr* addr, socklen_t len)> allowAddress;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool truncated = false;                 // body was cut at maxBodyBytes
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, last response only
  std::string effectiveUrl;

  // First header with this lower-case name, or empty.
  std::string header(const std::string& lowerName) const;
};

// Why a transfer failed, for callers that react differently (retry policy, messages).
enum class HttpFailure { None = 0, Timeout, Cancelled, Connect, Refused, TooManyRedirects, Other };

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds defaultTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs the request. A transport failure returns an error whose `code` holds an
  // HttpFailure value and whose text reads like `Get "<url>": <reason>`. Any status code is
  // a successful transfer. Thread-safe.
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {});

  // Drops pooled handles and their kept-alive connections.
  void closeIdleConnections();

 private:
  void* takeHandle();
  void returnHandle(void* handle);

  const std::chrono::milliseconds defaultTimeout_;
  Mutex mu_;
  std::vector<void*> idle_ GUARDED_BY(mu_);  // CURL* easy handles with their connection caches
};

// Percent-encodes a query value.
std::string urlEncode(std::string_view text);

}  // namespace velmora
