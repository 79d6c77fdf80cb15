#include "admin/scraper.hpp"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/address_guard.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"

namespace velmora::admin {

namespace {

struct Fetch {
  const ScraperSettings* settings;
  std::string body;
  bool overCap = false;
  bool refused = false;  // the guard turned at least one address down
  bool opened = false;   // at least one address passed the guard
  std::stop_token stop;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* f = static_cast<Fetch*>(user);
  size_t len = size * n;
  size_t cap = f->settings->maxPageBytes;
  if (cap > 0 && f->body.size() + len > cap) {
    // The rest of a larger page is not read (a compressed page could otherwise grow without
    // bound); the summary only ever uses the page's first few thousand bytes.
    f->body.append(data, cap - f->body.size());
    f->overCap = true;
    return 0;
  }
  f->body.append(data, len);
  return len;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* f = static_cast<Fetch*>(user);
  bool allowed = f->settings->allowAddress ? f->settings->allowAddress(&addr->addr, addr->addrlen)
                                           : isIPSafe(&addr->addr, addr->addrlen);
  if (!allowed) {
    f->refused = true;
    return CURL_SOCKET_BAD;  // curl goes on with the next resolved address
  }
  f->opened = true;
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Fetch*>(user)->stop.stop_requested() ? 1 : 0;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct UrlParts {
  std::string scheme;
};

// True when the URL opens with a scheme: a letter, then letters, digits, "+", "-" or ".", then
// ":". "www.example.com/page" has none (it reads as a relative path), and is answered with the
// scheme rule rather than a parser's complaint.
bool hasScheme(std::string_view raw) {
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == ':') return i > 0;
    const bool allowed = isLetter(c) || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!allowed) return false;
  }
  return false;
}

Result<UrlParts> parseUrl(const std::string& raw) {
  if (!hasScheme(raw)) return UrlParts{};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return fail("URL tidak valid: out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(fmt::format("URL tidak valid: parse {}: {}", quoteGo(raw), curl_url_strerror(rc)));
  char* scheme = nullptr;
  UrlParts parts;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    parts.scheme = asciiLower(scheme);
    curl_free(scheme);
  }
  return parts;
}

}  // namespace

ScraperClient::ScraperClient(ScraperSettings settings) : settings_(std::move(settings)) {
  static CurlInit init;
}

Result<std::string> ScraperClient::fetchURLAndClean(const std::string& rawURL, std::stop_token stop) const {
  auto parts = parseUrl(rawURL);
  if (!parts) return tl::unexpected(parts.error());
  if (parts->scheme != "http" && parts->scheme != "https")
    return fail("skema URL tidak diizinkan, gunakan http atau https");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("curl_easy_init failed");
  CURL* h = curl.get();
  Fetch fetch{&settings_, {}, false, false, false, stop};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, rawURL.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, settings_.maxRedirects);
  // No proxy, whatever the environment says: a proxy would make the connection checks
  // meaningless (the guard would only ever see the proxy's address).
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &fetch);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &fetch);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &fetch);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, kScraperUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_slist* resolve = nullptr;
  for (const auto& r : settings_.resolveOverrides) resolve = curl_slist_append(resolve, r.c_str());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);

  CURLcode rc = curl_easy_perform(h);
  if (resolve) curl_slist_free_all(resolve);
  if (rc == CURLE_WRITE_ERROR && fetch.overCap) rc = CURLE_OK;  // the page is cut at the cap
  if (rc != CURLE_OK) {
    std::string reason;
    if (fetch.refused && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST))
      reason = kSsrfBlocked;
    else if (rc == CURLE_OPERATION_TIMEDOUT)
      reason = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    else if (rc == CURLE_ABORTED_BY_CALLBACK)
      reason = "context canceled";
    else if (rc == CURLE_TOO_MANY_REDIRECTS)
      reason = "stopped after 10 redirects";
    else
      reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return fail(fmt::format("Get \"{}\": {}", rawURL, reason));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return fail(fmt::format("HTTP {}", status));
  return stripHtml(fetch.body);
}

std::string stripHtml(std::string_view html) {
  // Latin-1 mode: the patterns are ASCII, so matching byte by byte is exact and stray bytes of
  // broken UTF-8 in a page cannot upset the matcher.
  static const RE2::Options opts = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }();
  static const RE2 script("(?is)<script.*?>.*?</script>", opts);
  static const RE2 style("(?is)<style.*?>.*?</style>", opts);
  static const RE2 tag("(?is)<.*?>", opts);
  static const RE2 space("\\s+", opts);
  std::string text(html);
  RE2::GlobalReplace(&text, script, " ");
  RE2::GlobalReplace(&text, style, " ");
  RE2::GlobalReplace(&text, tag, " ");
  RE2::GlobalReplace(&text, space, " ");
  return std::string(trimSpace(text));
}

}  // namespace velmora::admin
