// Learning from staff conversations: when Guest Services closes a case ("!selesai"), the
// guest's recent stored conversation is given to the light model, which says whether the
// staff's answers hold one reusable question-and-answer pair; a useful pair becomes a new FAQ
// entry in the category "CS Learning" that later knowledge searches can find.
#pragma once

#include <string>
#include <vector>

#include "ai/retry.hpp"
#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "state/memory.hpp"
#include "state/turn_chat.hpp"

namespace velmora {

// The model's verdict (hasilEkstraksiQnA). Missing keys read as false / empty text.
struct HasilEkstraksiQnA {
  bool Berguna = false;   // "berguna"
  std::string Judul;      // "judul": stored as the FAQ question
  std::string Konten;     // "konten": stored as the FAQ answer
  std::string KataKunci;  // "kata_kunci": not stored
};

inline constexpr std::chrono::seconds kLearnTimeout{15};
inline constexpr size_t kLearnMaxBodyBytes = 1024 * 1024;
inline constexpr const char* kKategoriCSLearning = "CS Learning";

// One line per turn, oldest first: "Customer: ", "Bot: " or "CS Admin: " followed by the text;
// turns with any other role are left out.
std::string buildTranskrip(const std::vector<TurnChat>& turns);

// Removes a Markdown code fence (an opening fence with or without the word json, a closing
// fence) and the white space around it.
std::string bersihkanCodeFence(std::string_view content);

// Decodes the model's JSON verdict; a wrong type for a known key is an error.
Result<HasilEkstraksiQnA> decodeHasilEkstraksi(const std::string& text);

class CsLearning {
 public:
  CsLearning(LlmGateway& gateway, SesiChatStore& sessions, Database& db, const Lifecycle& lifecycle,
             const Clock& clock, Logger& log);

  // The whole learning step for a guest; every outcome is a "[LEARN]" log line, nothing is
  // returned. Blocks for at most the 15-second model call plus the database work.
  void prosesPembelajaranCS(const std::string& nomorWA);

  // One model call (no retry, 15-second limit, 1 MiB body cap) with the extraction prompt.
  // Errors: "gagal susun payload: ", "gagal buat request: ", "gagal koneksi: ",
  // "gagal baca body: ", "status <n>: <body>", "gagal parse response: ", "respons kosong",
  // "gagal parse JSON hasil ekstraksi: <cause> (raw: <first 200 characters>)".
  Result<HasilEkstraksiQnA> ekstrakQnADariTranskrip(const std::string& transkrip);

 private:
  LlmGateway& gateway_;
  SesiChatStore& sessions_;
  Database& db_;
  const Lifecycle& lifecycle_;
  const Clock& clock_;
  Logger& log_;
};

}  // namespace velmora
