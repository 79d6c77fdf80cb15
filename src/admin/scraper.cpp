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
  if (rc != CURLUE_OK)
    return fail(fmt::format("URL tidak valid: parse {}: {}", quoteGo(raw), curl_url_strerror(rc)), kScrapeRefused);
  char* scheme = nullptr;
  UrlParts parts;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    parts.scheme = asciiLower(scheme);
    curl_free(scheme);
  }
  return parts;
}

}  // namespace

ScraperClient::ScraperClient(ScraperSettings settings)
    : settings_(std::move(settings)), http_(std::make_shared<HttpClient>(settings_.timeout)) {}

Result<std::string> ScraperClient::fetchURLAndClean(const std::string& rawURL, std::stop_token stop) const {
  auto parts = parseUrl(rawURL);
  if (!parts) return tl::unexpected(parts.error());
  if (parts->scheme != "http" && parts->scheme != "https")
    return fail("skema URL tidak diizinkan, gunakan http atau https", kScrapeRefused);

  HttpRequest req;
  req.url = rawURL;
  req.timeout = settings_.timeout;
  req.connectTimeout = settings_.connectTimeout;
  req.followRedirects = true;
  req.maxRedirects = settings_.maxRedirects;
  // The rest of a larger page is not read (a compressed page could otherwise grow without
  // bound); the summary only ever uses the page's first few thousand bytes.
  req.maxBodyBytes = settings_.maxPageBytes;
  req.headers = {{"User-Agent", kScraperUserAgent}};
  req.resolve = settings_.resolveOverrides;
  // A policy on the request also keeps every connection fresh and away from any proxy, so the
  // check sees the address that is really connected to.
  req.allowAddress = settings_.allowAddress
                         ? settings_.allowAddress
                         : AddressPolicy([](const sockaddr* addr, socklen_t len) { return isIPSafe(addr, len); });
  auto page = http_->send(req, stop);
  if (!page) {
    if (page.error().code == static_cast<int>(HttpFailure::Refused))
      return fail(fmt::format("Get \"{}\": {}", rawURL, kSsrfBlocked), kScrapeRefused);
    return tl::unexpected(page.error());
  }
  if (page->status != 200) return fail(fmt::format("HTTP {}", page->status));
  return stripHtml(page->body);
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
