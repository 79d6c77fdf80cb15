/*
 * Turns a stored chat into at most one new row in faqs. prosesPembelajaranCS loads the turns,
 * flattens them into a labelled transcript, has the model extract a question and answer as JSON,
 * and inserts the pair if it is marked useful. The helpers hand errors upward and
 * prosesPembelajaranCS ends them in the log, so its caller learns nothing of the outcome. The
 * insert comes last, so a failure at an earlier stage leaves the table as it was.
 */
#include "ai/learning.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/validation.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "whatsapp/reply.hpp"

namespace velmora {

namespace {

// The JSON keys named at the end must match those decodeHasilEkstraksi looks up. A key renamed on
// one side only raises no error: the field just keeps its default.
constexpr const char* kPromptEkstraksi =
    "Kamu menganalisis transkrip percakapan antara Customer, Bot AI, dan CS Admin Le Velmora Hotel.\n\n"
    "TUGAS: Tentukan apakah dari percakapan ini ada SATU pasangan Tanya-Jawab yang layak disimpan sebagai knowledge "
    "base hotel untuk menjawab pertanyaan serupa di masa depan.\n\n"
    "ANGGAP TIDAK BERGUNA jika:\n"
    "- CS hanya basa-basi (\"oke\", \"siap\", \"baik\", \"ditunggu ya\", \"terima kasih\")\n"
    "- Tidak ada informasi faktual baru tentang hotel (harga, fasilitas, kebijakan, dll)\n"
    "- CS hanya mengarahkan ke departemen lain tanpa memberi info konkret\n\n"
    "Jika BERGUNA, ekstrak:\n"
    "- judul: ringkas & jelas, misal \"Kebijakan Late Checkout\"\n"
    "- konten: rangkuman informasi dari CS dalam 2-5 kalimat, ditulis netral & informatif, siap dipakai bot AI "
    "menjawab pertanyaan serupa\n"
    "- kata_kunci: 3-6 kata kunci dipisah koma untuk pencarian\n\n"
    "Balas HANYA dengan JSON murni (tanpa markdown/backtick), format persis:\n"
    "{\"berguna\": true/false, \"judul\": \"...\", \"konten\": \"...\", \"kata_kunci\": \"...\"}";

// The extracted title goes in as the question and the summary as the answer. Both time columns get
// the same value, read from the clock once.
constexpr const char* kInsertFAQ =
    "INSERT INTO faqs (question, answer, category, created_at, updated_at) VALUES (?, ?, ?, ?, ?)";

// Adds context to the message while keeping the cause and its code, so a caller can still branch
// on the code after several layers of wrapping.
Error wrapped(const std::string& text, const Error& cause) {
  return Error{text, std::make_shared<const Error>(cause), cause.code};
}

}  // namespace

// Turns with any other role are dropped, so a history that is not empty can still give an empty
// transcript. The speaker labels follow the names the prompt uses for the three parties.
std::string buildTranskrip(const std::vector<TurnChat>& turns) {
  std::string out;
  for (const auto& t : turns) {
    if (t.Role == kRoleUser)
      out += "Customer: " + t.Teks + "\n";
    else if (t.Role == kRoleModel)
      out += "Bot: " + t.Teks + "\n";
    else if (t.Role == kRoleGuestServices)
      out += "CS Admin: " + t.Teks + "\n";
  }
  return out;
}

// The fence with the json tag is tried before the bare one. In the other order the word json would
// stay in front of the object and the parse would fail. Input without fences is only trimmed.
std::string bersihkanCodeFence(std::string_view content) {
  std::string_view s = trimSpace(content);
  if (startsWith(s, "```json")) s.remove_prefix(7);
  if (startsWith(s, "```")) s.remove_prefix(3);
  if (endsWith(s, "```")) s.remove_suffix(3);
  return std::string(trimSpace(s));
}

Result<HasilEkstraksiQnA> decodeHasilEkstraksi(const std::string& text) {
  using nlohmann::json;
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before anything else is read from doc.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("invalid JSON");
  if (!doc.is_object()) return fail(fmt::format("json: cannot unmarshal {} into hasilEkstraksiQnA", doc.type_name()));
  HasilEkstraksiQnA out;
  // A missing or null key leaves the target at its default, while a wrong type fails the whole
  // decode: "berguna": "true" is a string, not a boolean, and is refused. The type test comes
  // before get_to, which would throw on a mismatch.
  auto field = [&doc](const char* key, auto& target, bool (json::*isType)() const noexcept) -> Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return ok();
    if (!((*it).*isType)())
      return fail(fmt::format("json: cannot unmarshal {} into field {}", it->type_name(), key));
    it->get_to(target);
    return ok();
  };
  if (auto s = field("berguna", out.Berguna, &json::is_boolean); !s) return tl::unexpected(s.error());
  if (auto s = field("judul", out.Judul, &json::is_string); !s) return tl::unexpected(s.error());
  if (auto s = field("konten", out.Konten, &json::is_string); !s) return tl::unexpected(s.error());
  if (auto s = field("kata_kunci", out.KataKunci, &json::is_string); !s) return tl::unexpected(s.error());
  return out;
}

CsLearning::CsLearning(LlmGateway& gateway, SesiChatStore& sessions, Database& db, const Lifecycle& lifecycle,
                       const Clock& clock, Logger& log)
    : gateway_(gateway), sessions_(sessions), db_(db), lifecycle_(lifecycle), clock_(clock), log_(log) {}

Result<HasilEkstraksiQnA> CsLearning::ekstrakQnADariTranskrip(const std::string& transkrip) {
  ChatRequest request;
  request.model = gateway_.settings().modelRingan;
  request.messages = {{"system", kPromptEkstraksi}, {"user", transkrip}};
  request.temperature = 0.2;
  // A reply cut off at this limit is incomplete JSON, so it ends as a parse error and nothing is
  // stored.
  request.maxTokens = 400;
  auto body = serializeChatRequest(request);
  if (!body) return tl::unexpected(wrapped("gagal susun payload: " + body.error().message, body.error()));

  auto req = gateway_.buildRequest(gateway_.chatCompletionsURL(), *body);
  if (!req) return tl::unexpected(req.error());
  // Set after buildRequest so that the learning limits replace whatever the request came with.
  req->timeout = kLearnTimeout;
  req->maxBodyBytes = kLearnMaxBodyBytes;
  auto resp = gateway_.send(*req, lifecycle_.appToken());
  if (!resp) return tl::unexpected(wrapped("gagal koneksi: " + resp.error().message, resp.error()));

  // Checked before decoding, so an error reply is reported with its status and body instead of as
  // a parse failure.
  if (resp->status != 200) return fail(fmt::format("status {}: {}", resp->status, resp->body));

  auto decoded = decodeTavloLLMResponse(resp->body);
  if (!decoded) return tl::unexpected(wrapped("gagal parse response: " + decoded.error().message, decoded.error()));
  if (decoded->firstContent().empty()) return fail("respons kosong");

  const std::string cleaned = bersihkanCodeFence(decoded->firstContent());
  auto hasil = decodeHasilEkstraksi(cleaned);
  // The error quotes the start of the cleaned reply, cut to 200, to show what the model sent
  // without flooding the log.
  if (!hasil)
    return tl::unexpected(wrapped(fmt::format("gagal parse JSON hasil ekstraksi: {} (raw: {})", hasil.error().message,
                                              truncateChars(cleaned, 200)),
                                  hasil.error()));
  return hasil;
}

void CsLearning::prosesPembelajaranCS(const std::string& nomorWA) {
  auto turns = sessions_.loadRiwayatChatDariDB(nomorWA);
  if (!turns) {
    log_.line("[LEARN] Gagal load riwayat {}: {}", nomorWA, turns.error().message);
    return;
  }
  if (turns->empty()) return;
  const std::string transkrip = buildTranskrip(*turns);
  // Spares a model call when no turn had a role the transcript includes.
  if (transkrip.empty()) return;

  auto hasil = ekstrakQnADariTranskrip(transkrip);
  if (!hasil) {
    log_.line("[LEARN] Gagal ekstrak Q&A untuk {}: {}", nomorWA, hasil.error().message);
    return;
  }
  // A title or summary of nothing but whitespace counts as missing, even when the model marked the
  // result useful.
  if (!hasil->Berguna || trimSpace(hasil->Judul).empty() || trimSpace(hasil->Konten).empty()) {
    log_.line("[LEARN] Sesi {} tidak menghasilkan Q&A berguna — di-skip.", nomorWA);
    return;
  }

  // The entry is the model's summary of what a guest wrote, and the knowledge base's texts reach
  // later guests as they stand: a media marker the guest slipped into the conversation must not
  // become one the assistant honours for everyone.
  hasil->Judul = wa::neutraliseMarkers(hasil->Judul);
  hasil->Konten = wa::neutraliseMarkers(hasil->Konten);
  const std::string now = nowMySQL(clock_);
  // The added row changes the count of faqs that the knowledge probe reads, so a running index
  // refresher picks it up without being told.
  if (auto ins = db_.exec(kInsertFAQ, {hasil->Judul, hasil->Konten, kKategoriCSLearning, now, now}); !ins) {
    log_.line("[LEARN] Gagal simpan KB baru dari sesi {}: {}", nomorWA, ins.error().message);
    return;
  }
  log_.line("[LEARN] ✅ KB baru ditambahkan dari sesi {} → \"{}\"", nomorWA, hasil->Judul);
}

}  // namespace velmora
