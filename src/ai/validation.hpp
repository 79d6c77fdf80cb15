// Quality check of a model answer before it reaches a guest: not empty, not a bare
// acknowledgement ("oke", "terima kasih"), not only emoji or symbols, and long enough to carry
// information. Letters and numbers of every script count as meaningful. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Least number of meaningful characters an answer must have.
inline constexpr size_t minKarakterBermaknaRespons = 8;

struct ValidasiResult {
  bool ok = false;
  std::string reason;  // why it was rejected; empty when accepted
};

// Accepts or rejects an answer (trimmed of white space first). Reasons:
//   "respons kosong", "balasan generik, tidak menjawab pertanyaan: '<answer>'",
//   "respons hanya berisi emoji/simbol", "respons terlalu pendek (<n> karakter bermakna): '<answer>'".
// The bare hand-over marker "[BUTUH_CS]" is accepted.
ValidasiResult validasiResponsAI(std::string_view teks);

// Number of Unicode letters and numbers in s (bytes that are not valid UTF-8 count as nothing).
size_t hitungKarakterBermakna(std::string_view s);

// Comparison form: letters and numbers lower-cased, plain spaces kept, everything else dropped,
// runs of spaces collapsed and both ends trimmed ("Baik, Kak!" -> "baik kak").
std::string bersihkanUntukPerbandingan(std::string_view s);

// True when s (already in comparison form) is one of the generic replies.
bool isBalasanGenerik(std::string_view normalised);

}  // namespace velmora
