// Knowledge-base text normalisation and keyword extraction on arbitrary guest text, and the
// scored statements built from them: at most six keywords, and exactly one bound value per
// placeholder (the guest's words never become statement text).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai/knowledge.hpp"

namespace {
void checkQuery(const velmora::ScoredQuery& q) {
  if (q.empty()) return;
  if (static_cast<size_t>(std::count(q.sql.begin(), q.sql.end(), '?')) != q.params.size()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string normalised = velmora::bersihkanTeksKB(text);
  if (velmora::bersihkanTeksKB(normalised) != normalised) std::abort();  // idempotent
  auto keywords = velmora::kataKunciKB(normalised);
  if (keywords.size() > velmora::kMaxKataKunciKB) std::abort();
  checkQuery(velmora::buildFAQQuery(normalised, keywords, 7));
  checkQuery(velmora::buildKBQuery(normalised, keywords));
  return 0;
}
