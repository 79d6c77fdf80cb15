// Turning a web page given by an operator into plain text for the knowledge base. The page is
// fetched through a client that connects only to addresses its policy allows (by default
// isIPSafe), checked on every connection including those of redirects, and the connection goes
// to the address that passed the check, so a second DNS answer cannot redirect it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "core/result.hpp"

namespace velmora::admin {

using AddressPolicy = std::function<bool(const sockaddr* addr, socklen_t len)>;

struct ScraperSettings {
  std::chrono::milliseconds timeout{15000};        // whole request, redirects included
  std::chrono::milliseconds connectTimeout{5000};  // each connection attempt
  long maxRedirects = 10;
  size_t maxPageBytes = 5 << 20;                   // the rest of a larger page is not read; 0: no cap
  AddressPolicy allowAddress;                      // empty: isIPSafe
  // Fixed host name answers ("host:port:address", curl's resolve form); tests only.
  std::vector<std::string> resolveOverrides;
};

inline constexpr const char* kScraperUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/114.0.0.0 "
    "Safari/537.36";
inline constexpr const char* kSsrfBlocked = "tidak ada IP publik yang aman untuk diakses (SSRF block)";

// Error::code of a URL the scraper will not fetch: it cannot be parsed, its scheme is not http or
// https, or none of its addresses is allowed. That is the caller's request at fault (the scrape
// route answers 422), unlike a site that cannot be reached or fails.
inline constexpr int kScrapeRefused = -422;

// safeScraperClient. Thread-safe: every fetch uses its own connection, never a pooled one (the
// address policy makes the HTTP client open a fresh connection each time).
class ScraperClient {
 public:
  explicit ScraperClient(ScraperSettings settings);

  // fetchURLAndClean: the page's text with scripts, styles and tags removed and white space
  // runs folded to one space. Errors: "URL tidak valid: ...", the scheme message, the
  // transport error (`Get "<url>": <reason>`, with kSsrfBlocked when no allowed address was
  // left), or "HTTP <status>"; the first two and kSsrfBlocked carry the code kScrapeRefused.
  // A page above maxPageBytes is cut there.
  Result<std::string> fetchURLAndClean(const std::string& rawURL, std::stop_token stop = {}) const;

 private:
  ScraperSettings settings_;
  std::shared_ptr<HttpClient> http_;
};

// The markup stripping of fetchURLAndClean on its own.
std::string stripHtml(std::string_view html);

}  // namespace velmora::admin
