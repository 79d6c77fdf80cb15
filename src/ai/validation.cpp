/*
 * Screens a model answer through ordered tests, the first failure supplying the reason. The text
 * is measured in two ways: a normalised form is matched against a fixed list of stock replies, and
 * a count of letters and numbers shows how much it says. Both walk the text by code point and skip
 * undecodable bytes.
 */
#include "ai/validation.hpp"

#include <array>

#include <fmt/format.h>

#include "ai/unicode.hpp"
#include "core/text.hpp"

namespace velmora {

namespace {

// Replies that acknowledge without answering anything (balasanGenerikSaja), in comparison form.
constexpr std::array<std::string_view, 15> kBalasanGenerikSaja = {
    "baik", "baik kak", "baik pak", "baik bu", "oke", "ok", "siap", "siap kak", "noted",
    "terima kasih", "sama sama", "baik terima kasih", "iya", "iya kak", "baik ya"};

constexpr std::string_view kMarkerButuhCS = "[BUTUH_CS]";

}  // namespace

size_t hitungKarakterBermakna(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    int32_t cp = unicode::decodeAt(s, i, len);
    if (len == 1 && cp == 0xFFFD && static_cast<unsigned char>(s[i]) >= 0x80) {
      i += len;  // an invalid byte is neither letter nor number
      continue;
    }
    if (unicode::isLetter(cp) || unicode::isNumber(cp)) ++n;
    i += len;
  }
  return n;
}

std::string bersihkanUntukPerbandingan(std::string_view s) {
  std::string kept;
  kept.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    int32_t cp = unicode::decodeAt(s, i, len);
    const bool invalid = len == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    i += len;
    if (invalid) continue;
    // A dropped character leaves no space behind, so "A-1" becomes "a1".
    if (unicode::isLetter(cp) || unicode::isNumber(cp))
      unicode::append(kept, unicode::toLower(cp));
    else if (cp == ' ')
      kept.push_back(' ');
  }
  std::string out;
  out.reserve(kept.size());
  // Collapsing needs a second pass because dropping a symbol can bring two spaces together: "baik
  // - kak" first keeps both, then one.
  for (char c : kept) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool isBalasanGenerik(std::string_view normalised) {
  for (auto g : kBalasanGenerikSaja)
    if (g == normalised) return true;
  return false;
}

ValidasiResult validasiResponsAI(std::string_view teks) {
  const std::string_view t = trimSpace(teks);
  if (t.empty()) return {false, "respons kosong"};
  // This must come before the length test: the marker has only 7 letters, one below the minimum of
  // 8.
  if (t == kMarkerButuhCS) return {true, {}};
  if (isBalasanGenerik(bersihkanUntukPerbandingan(t)))
    return {false, fmt::format("balasan generik, tidak menjawab pertanyaan: '{}'", t)};
  // "Jam 14.00" has 3 letters and 4 digits, so 7, and is refused; "Jam 14.00 ya" has 9 and passes.
  const size_t n = hitungKarakterBermakna(t);
  if (n == 0) return {false, "respons hanya berisi emoji/simbol"};
  if (n < minKarakterBermaknaRespons)
    return {false, fmt::format("respons terlalu pendek ({} karakter bermakna): '{}'", n, t)};
  return {true, {}};
}

}  // namespace velmora
