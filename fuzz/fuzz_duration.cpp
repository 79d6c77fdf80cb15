// Duration parsing ("1h30m", "250ms", "-1.5h") on arbitrary text: no overflow is undefined,
// and a parsed value printed back parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/time_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = velmora::parseDuration(text);
  if (!d) return 0;
  auto again = velmora::parseDuration(velmora::formatDuration(*d));
  if (!again || *again != *d) std::abort();
  return 0;
}
