// Reply text handling on arbitrary model output: media markers, click-to-chat link cleaning,
// marker file names (a single path element, never a path) and content sniffing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "whatsapp/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto markers = velmora::wa::collectMediaMarkers(text);
  (void)velmora::wa::hasMediaMarker(text);
  for (const auto& address : markers.documents) {
    auto name = velmora::wa::mediaFileName(address);
    if (name.find('/') != std::string::npos) std::abort();
    (void)velmora::wa::documentDisplayName(name);
  }
  for (const auto& address : markers.images) {
    auto name = velmora::wa::mediaFileName(address);
    if (name.find('/') != std::string::npos) std::abort();
  }
  (void)velmora::wa::bersihkanTautanDariPesan(text);
  (void)velmora::wa::bersihkanTautanDariPesan(markers.cleanText);
  (void)velmora::wa::detectContentType(text);
  auto name = velmora::wa::mediaFileName(text);
  if (name.find('/') != std::string::npos) std::abort();
  return 0;
}
