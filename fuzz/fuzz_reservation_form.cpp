// The reservation-form extractor is total: any bytes, any label decoration.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipeline/reservation_form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto form = velmora::ekstrakDataFormReservasi(text);
  for (const auto& [key, value] : form.fields) (void)value;
  (void)form.get("nama");
  return 0;
}
