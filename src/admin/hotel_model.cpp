/*
 * Makes identifiers and slugs for records, and turns a list request's query string into a page to
 * read and a pagination block to answer with. The paging helpers form a chain: queryValue yields
 * the raw text, parseInt accepts or refuses it, readPaging settles on usable numbers, and
 * paginationJson reports them next to the total. Unusable paging input is replaced by defaults, so
 * a list request does not fail over it.
 */
#include "admin/hotel_model.hpp"

#include <openssl/rand.h>

#include <charconv>

#include <fmt/format.h>
#include <utf8proc.h>

namespace velmora::admin {

std::string generateUUID(const Clock& clock) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    auto ns = [&] {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
    };
    uint64_t first = ns();
    return fmt::format("{:016x}-fallback-{}", first, ns() % 1000);
  }
  // Byte 6 takes version 4 in its high half and byte 8 the variant bits 10 at its top: 0xab
  // becomes 0x4b, 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string generateSlug(std::string_view name) {
  std::string slug;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a stray byte is not a letter we keep
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    // Lower-casing has to precede the range test, or capitals would be dropped: " Café 12 " gives
    // "-caf-12-" here and "caf-12" after the trim.
    cp = utf8proc_tolower(cp);
    if (cp == ' ') slug.push_back('-');
    else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-') slug.push_back(static_cast<char>(cp));
  }
  size_t start = slug.find_first_not_of('-');
  if (start == std::string::npos) return {};
  size_t end = slug.find_last_not_of('-');
  return slug.substr(start, end - start + 1);
}

std::string queryValue(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name, 0) : std::string();
}

namespace {

// A whole decimal integer (optional sign), as a strict integer parse reads it.
bool parseInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') ++b;
  // from_chars stops at the first character that is not a digit, so the end check below is what
  // refuses "12x"; a number beyond int64_t fails through ec.
  auto [ptr, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && ptr == e;
}

}  // namespace

Paging readPaging(const httplib::Request& req) {
  Paging p;
  int64_t page = 0;
  if (!parseInt(queryValue(req, "page"), page)) page = 0;
  p.page = page < 1 ? 1 : page;
  int64_t per = 0;
  if (parseInt(queryValue(req, "per_page"), per) && per >= 1 && per <= 100) p.perPage = per;
  // A page so far out that its offset would overflow reads as an empty page.
  if (p.page > INT64_MAX / p.perPage) p.page = INT64_MAX / p.perPage;
  return p;
}

Json paginationJson(const Paging& paging, int64_t total) {
  Json j = Json::object();
  j["page"] = paging.page;
  j["per_page"] = paging.perPage;
  j["total"] = total;
  // Rounds up in integers: 41 rows at 20 a page give (41 + 19) / 20 = 3 pages.
  j["total_pages"] = total <= 0 ? 0 : (total + paging.perPage - 1) / paging.perPage;
  return j;
}

}  // namespace velmora::admin
