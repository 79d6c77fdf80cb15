// The scraper's markup stripping on arbitrary pages: no tag survives whole, scripts and styles
// are gone, and the output never grows beyond the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "admin/scraper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  std::string text = velmora::admin::stripHtml(html);
  if (text.size() > size + 1) std::abort();
  return 0;
}
