#include "ai/ai.hpp"

#include <array>

#include <fmt/format.h>

#include "ai/unicode.hpp"
#include "ai/validation.hpp"
#include "core/mutex.hpp"
#include "core/text.hpp"
#include "whatsapp/reply.hpp"

namespace velmora {

namespace {

constexpr std::array<std::string_view, 32> kKataPro = {
    "bandingkan",          "perbandingan",        "dibandingkan",        "membandingkan",     "compare",
    " vs ",                "versus",              "perbedaan antara",    "perbedaannya",      "berbeda dengan",
    "difference between",  "apa bedanya",         "rekomendasikan ruang", "ruang mana yang",  "ruangan mana yang",
    "mana yang lebih",     "mana yang cocok",     "mana yang sesuai",    "mana yang pas",     "lebih cocok untuk",
    "paling cocok untuk",  "lebih sesuai untuk",  "paling sesuai untuk", "which room is",     "which venue",
    "most suitable for",   "itinerary",           "rundown",             "susunan acara",     "proposal acara",
    "buat jadwal",         "rancangan acara"};

constexpr std::array<std::string_view, 43> kKataFlash = {
    "harga",      "tarif",       "biaya",        "promo",      "diskon",       "paket",      "booking",
    "reservasi",  "pesan kamar", "available",    "tersedia",   "kamar",        "suite",      "room",
    "tipe kamar", "jenis kamar", "meeting",      "ballroom",   "convention",   "seminar",    "konferensi",
    "wedding",    "pernikahan",  "event",        "gathering",  "ulang tahun",  "birthday",   "wisuda",
    "graduation", "fasilitas",   "kolam renang", "gym",        "fitness",      "spa",        "restoran",
    "restaurant", "menu",        "sarapan",      "breakfast",  "kapasitas",    "berapa orang", "berapa pax",
    "muat berapa"};

constexpr size_t kPanjangPro = 200;
constexpr size_t kPanjangFlash = 80;

// Phrases that mark an answer the model is unsure of (penandaAmbigu), in search order.
constexpr std::array<std::string_view, 9> kPenandaAmbigu = {
    "saya tidak yakin", "kurang yakin",   "saya tidak tahu",   "tidak pasti",  "tidak memiliki informasi",
    "tidak ada informasi", "mungkin anda bisa", "sebaiknya hubungi", "coba hubungi"};

struct Departemen {
  std::string_view key;
  std::initializer_list<std::string_view> keywords;
};

const Departemen kDepartemen[] = {
    {"resto",
     {"makan", "restoran", "restaurant", "menu", "sarapan", "breakfast", "lunch", "dinner", "makan malam",
      "makan siang", "food", "makanan", "minuman", "beverage"}},
    {"sales",
     {"event", "meeting", "ballroom", "wedding", "pernikahan", "seminar", "gathering", "konvensi", "convention",
      "social event", "corporate", "kerjasama"}},
    {"fo",
     {"check-in", "checkout", "check out", "luggage", "bagasi", "kunci", "key", "parkir", "parking", "lobi", "lobby",
      "fasilitas"}},
    {"reservasi",
     {"reservasi", "booking", "pesan kamar", "book", "reservation", "kamar", "room", "suite", "menginap", "stay",
      "harga kamar", "tarif"}},
};

template <typename List>
bool containsAny(std::string_view text, const List& phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

constexpr const char* kLabelKBLokal = "✅ Knowledge Base Lokal";

struct TierParams {
  double temperature;
  double topP;
  int64_t maxTokens;
};

TierParams paramsFor(const std::string& modelName, const GatewaySettings& s) {
  if (modelName == s.modelPro) return {0.3, 0.75, 1800};
  if (modelName == s.modelRingan) return {0.6, 0.9, 800};
  return {0.4, 0.8, 1000};
}

std::string teksPenerusan(const std::string& namaPanggil) {
  return fmt::format(
      "Halo {}, terima kasih telah menghubungi kami. Pesan Anda sedang kami teruskan kepada tim layanan kami. Mohon "
      "kesediaannya untuk menunggu sejenak ya kak 🙏\n\nKetik *0* kapan saja untuk kembali ke Menu Utama.",
      namaPanggil);
}

// Takes every complaint tag, in any ASCII letter case, off the answer and trims it; true when
// there was one. A tag that the removal of another one joins together ("[KOM[komplain]PLAIN]")
// is removed too: the guest never sees the tag.
bool hapusTagKomplain(std::string& jawaban) {
  const std::string tag = asciiLower(kTagKomplain);
  bool found = false;
  // ASCII lower-casing keeps every byte in its place, so a position in the lower-cased copy is
  // the same position in the answer.
  for (size_t at = asciiLower(jawaban).find(tag); at != std::string::npos;
       at = asciiLower(jawaban).find(tag, at >= tag.size() ? at - tag.size() + 1 : 0)) {
    jawaban.erase(at, tag.size());
    found = true;
  }
  if (found) jawaban = std::string(trimSpace(jawaban));
  return found;
}

}  // namespace

const char* const kPermohonanMaafKomplain =
    "Kami memohon maaf yang sebesar-besarnya atas ketidaknyamanan yang Bapak/Ibu alami. Masukan dan kritik "
    "Bapak/Ibu sangat berharga bagi kami dan menjadi bahan evaluasi perbaikan hotel kami ke depan. Hal ini telah "
    "kami teruskan langsung kepada pihak manajemen dan staf terkait untuk segera ditindaklanjuti secara langsung. "
    "Terima kasih atas kesabaran dan pengertian Bapak/Ibu. 🙏";

std::string tentukanModel(std::string_view pesan, const GatewaySettings& models) {
  const std::string lower = unicode::toLower(trimSpace(pesan));
  const size_t panjang = countChars(pesan);
  if (containsAny(lower, kKataPro)) return models.modelPro;
  if (panjang > kPanjangPro) return models.modelPro;
  if (containsAny(lower, kKataFlash)) return models.modelKompleks;
  if (panjang > kPanjangFlash) return models.modelKompleks;
  return models.modelRingan;
}

std::string departemenUntukPesan(std::string_view pesan) {
  const std::string lower = unicode::toLower(pesan);
  for (const auto& d : kDepartemen)
    if (containsAny(lower, d.keywords)) return std::string(d.key);
  return "umum";
}

AiAnswerer::AiAnswerer(LlmGateway& gateway, KnowledgeSearch& knowledge, const PromptBuilder& prompt,
                       CrmRepository& crm, SesiChatStore& sessions, const Lifecycle& lifecycle, Logger& log)
    : gateway_(gateway),
      knowledge_(knowledge),
      prompt_(prompt),
      crm_(crm),
      sessions_(sessions),
      lifecycle_(lifecycle),
      log_(log) {}

JawabanAI AiAnswerer::tanyaGeminiAI(SesiChat& sesi, const std::string& pesanUser, const std::string& nomorWA,
                                    const std::string& modelName, const std::string& extraContext,
                                    const GuestSide& guest) {
  // 1-2. Who we are talking to.
  ProfilTamu profil;
  profil.NomorWA = nomorWA;
  if (auto p = crm_.getOrCreateProfilTamu(nomorWA)) profil = *p;
  // The name came from the guest: it fills replies (fallback and department texts) as text only.
  profil.Nama = wa::neutraliseMarkers(profil.Nama);
  const std::string namaPanggil =
      trimSpace(profil.Nama).empty() ? std::string("Bapak/Ibu") : "Bapak/Ibu " + profil.Nama;
  std::string konteksTamu;
  if (profil.KunjunganKe > 1) {
    konteksTamu = fmt::format(
        "Tamu ini adalah tamu yang sudah menginap {} kali sebelumnya. dengan hangat dan profesional. Nama tamu: {}.",
        profil.KunjunganKe, namaPanggil);
    if (!profil.KamarFavorit.empty()) konteksTamu += fmt::format(" Kamar favorit sebelumnya: {}.", profil.KamarFavorit);
  }
  if (profil.StatusVIP)
    konteksTamu += " Tamu ini adalah tamu VIP Le Velmora Hotel — berikan sapaan dan layanan yang lebih istimewa.";

  // 3. Knowledge, searched without any lock held.
  const std::string dataKB = knowledge_.cariDiKnowledgeBase(pesanUser);
  std::string labelSumber;
  if (!dataKB.empty()) {
    log_.line("[KB] Data ditemukan untuk: {}", truncateChars(pesanUser, 50));
    labelSumber = kLabelKBLokal;
  } else {
    log_.line("[KB] Tidak ada di KB lokal, fallback ke website cache");
  }

  // 4. System prompt.
  PromptInputs in;
  in.namaTamu = namaPanggil;
  in.konteksTamu = konteksTamu;
  in.labelSumber = labelSumber;
  in.dataResmi = dataKB;
  in.instruksiKhusus = extraContext;
  const std::string systemPrompt = prompt_.buildSystemPrompt(in);

  // 5. Under the session's lock: record the guest message and copy the context window.
  ChatRequest request;
  request.model = modelName;
  {
    MutexLock lock(sesi.Mu);
    request.messages.push_back({"system", systemPrompt});
    if (!guest.rowsRecorded)
      if (auto rec = crm_.recordChatHistory(nomorWA, kRoleUser, pesanUser); !rec)
        log_.line("[WARN] Gagal simpan riwayat user ke DB: {}", rec.error().message);
    for (const auto& turn : sesi.Riwayat)
      request.messages.push_back({turn.Role == kRoleModel ? "assistant" : "user", turn.Teks});
    request.messages.push_back({"user", pesanUser});
  }

  // The guest's turns the session keeps with the answer: each text of a joined question on its
  // own (as the stored history has them, so a session seeded again from it is the same).
  const std::span<const std::string> sessionTexts = guest.texts.empty() ? std::span<const std::string>(&pesanUser, 1) : guest.texts;

  // 6. Parameters by tier.
  const TierParams tier = paramsFor(modelName, gateway_.settings());
  request.temperature = tier.temperature;
  request.topP = tier.topP;
  request.maxTokens = tier.maxTokens;
  auto body = serializeChatRequest(request);
  if (!body) {
    log_.line("[ERROR AI] Gagal susun payload: {}", body.error().message);
    return {"", true};
  }

  // 7-8. The gateway, without any lock held; a shutdown cancels it.
  auto raw = gateway_.doAICallWithRetry(lifecycle_.appToken(), gateway_.chatCompletionsURL(), *body, modelName);
  if (!raw) {
    log_.line("[ERROR AI] Gagal AI call setelah retry: {}", raw.error().message);
    if (!trimSpace(dataKB).empty()) {
      log_.line("[KB FALLBACK] Menggunakan data Knowledge Base langsung karena server AI sedang terkendala.");
      return {fmt::format("Halo {}, terima kasih telah menghubungi kami. Berikut informasi terkait pertanyaan Anda:\n\n{}"
                          "\n\nJika ada pertanyaan lebih lanjut, tim kami siap membantu Anda.",
                          namaPanggil, dataKB),
              false, false, SumberJawaban::KnowledgeFallback};
    }
    return {teksPenerusan(namaPanggil), false, false, SumberJawaban::Penerusan};
  }

  // 9. Decode.
  auto decoded = decodeTavloLLMResponse(*raw);
  if (!decoded) {
    log_.line("[ERROR AI] Gagal parse JSON TavloLLM: {}", decoded.error().message);
    return {teksPenerusan(namaPanggil), false, false, SumberJawaban::Penerusan};
  }
  if (decoded->firstContent().empty()) {
    log_.line("[ERROR AI] TavloLLM mengembalikan respons kosong (empty choices)");
    return {teksPenerusan(namaPanggil), false, false, SumberJawaban::Penerusan};
  }

  // 10. Quality check.
  std::string jawaban(trimSpace(decoded->firstContent()));
  if (auto v = validasiResponsAI(jawaban); !v.ok) {
    log_.line("[ERROR AI] Respons TavloLLM ditolak ({})", v.reason);
    return {"", true};
  }
  // The complaint tag is the model's signal to the assistant, not text for the guest: it comes
  // off before the answer is stored, so the history and the session hold what the guest got.
  const bool komplain = hapusTagKomplain(jawaban);
  if (komplain && jawaban.empty()) jawaban = kPermohonanMaafKomplain;

  // 11. The model asks for staff.
  if (jawaban.find(kMarkerButuhCS) != std::string::npos) {
    log_.line("[AI] TavloLLM tidak bisa menjawab pertanyaan: '{}'", pesanUser);
    return {"", true};
  }

  // 12. Unsure answers go to the department the question is about.
  const std::string jawabanLower = unicode::toLower(jawaban);
  for (auto penanda : kPenandaAmbigu) {
    if (jawabanLower.find(penanda) == std::string::npos) continue;
    log_.line("[AI] Jawaban TavloLLM terdeteksi ambigu (kata: '{}') → routing ke departemen", penanda);
    const std::string dept = departemenUntukPesan(pesanUser);
    const std::string teksDept = pesanHubungiDepartemen(dept, profil.Nama);
    sessions_.appendExchange(sesi, sessionTexts, teksDept, /*touchActivity=*/true);
    if (auto rec = crm_.recordChatHistory(nomorWA, kRoleModel, teksDept); !rec)
      log_.line("[WARN] Gagal simpan riwayat dept ke DB: {}", rec.error().message);
    log_.line("[ROUTING] Pertanyaan '{}' diarahkan ke departemen: {}", pesanUser, dept);
    // The department text replaces the model's answer, and the complaint test is of the text
    // returned: that text carries no tag, so it is delivered as an ordinary answer.
    return {teksDept, false, false, SumberJawaban::Model, true};
  }

  // 13. A normal answer.
  sessions_.appendExchange(sesi, sessionTexts, jawaban, /*touchActivity=*/true);
  if (auto rec = crm_.recordChatHistory(nomorWA, kRoleModel, jawaban); !rec)
    log_.line("[WARN] Gagal simpan riwayat model ke DB: {}", rec.error().message);
  log_.line("[AI] TavloLLM menjawab ()");
  return {jawaban, false, komplain, SumberJawaban::Model, true};
}

}  // namespace velmora
