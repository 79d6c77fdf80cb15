// Shared rules of the master-data family (hotels, room types, rooms): identifiers, slugs and
// paging of lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <httplib.h>

#include "admin/json_out.hpp"
#include "core/clock.hpp"

namespace velmora::admin {

// A version 4 UUID from 16 bytes of the OS random source ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-...");
// "<ns as %016x>-fallback-<ns mod 1000>" when the source fails.
std::string generateUUID(const Clock& clock);

// Lower-cases by the Unicode rules, turns spaces into "-", keeps only a-z, 0-9 and "-", and
// trims "-" from both ends. Runs of "-" are kept; the result may be empty.
std::string generateSlug(std::string_view name);

struct Paging {
  int64_t page = 1;
  int64_t perPage = 20;
  int64_t offset() const { return (page - 1) * perPage; }
};

// "page" (below 1 or not an integer: 1) and "per_page" (1..100, else 20) of a list request.
Paging readPaging(const httplib::Request& req);

// {"page", "per_page", "total", "total_pages"}.
Json paginationJson(const Paging& paging, int64_t total);

// First value of a query parameter, empty when absent.
std::string queryValue(const httplib::Request& req, const char* name);

}  // namespace velmora::admin
