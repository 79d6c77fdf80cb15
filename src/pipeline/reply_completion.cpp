#include "pipeline/reply_completion.hpp"

#include "core/settings_table.hpp"
#include "core/text.hpp"

namespace velmora {

using namespace std::chrono_literals;

const char* const kInstruksiKomplain =
    "PENTING: Pesan tamu ini merupakan komplain, keluhan, atau ketidakpuasan atas layanan/fasilitas hotel. Anda "
    "WAJIB memberikan permohonan maaf yang tulus dan berempati, menyampaikan bahwa kritik dan masukan ini sangat "
    "berharga dan menjadi bahan evaluasi perbaikan hotel kami, serta menyampaikan bahwa masalah ini telah "
    "diteruskan langsung ke pihak manajemen hotel untuk segera ditindaklanjuti. Sertakan tag [KOMPLAIN] di akhir "
    "balasan Anda!";

namespace {

constexpr int64_t kDefaultComplaintPauseMinutes = 120;

}  // namespace

ReplyCompletion::ReplyCompletion(ReplyCompletionDeps deps, ReplyCompletionOptions options)
    : d_(deps), options_(std::move(options)) {}

std::string ReplyCompletion::tierLabel(const std::string& model) const {
  if (model == options_.models.modelKompleks) return "Flash";
  if (model == options_.models.modelPro) return "Pro ⭐";
  return "Lite";
}

int64_t ReplyCompletion::complaintPauseMinutes() {
  if (!d_.db) return kDefaultComplaintPauseMinutes;
  auto stored = readSetting(*d_.db, "bot_complaint_pause_minutes");
  if (!stored || !stored->has_value()) return kDefaultComplaintPauseMinutes;
  const auto minutes = parseDecimalInt(**stored);
  return !minutes || *minutes < 1 ? kDefaultComplaintPauseMinutes : *minutes;
}

bool ReplyCompletion::deliverRuleAnswer(const GuestTurn& turn, const std::string& reply, AnswerStep step) {
  d_.clock.pause(800ms, d_.lifecycle.appToken());
  return deliver(turn, turn.text, reply, step);
}

bool ReplyCompletion::answerWithModel(const ModelTurn& m) {
  const GuestTurn& turn = m.last;
  const wa::JID& chat = turn.evt.Info.Chat;
  std::string hint = m.hint;
  if (!hint.empty()) {
    d_.log.raw("[AI] Mengolah salam keagamaan dengan Gemini...");
    // A complaint among greetings of a burst still gets the complaint instruction.
    if (m.complaint) hint += std::string("\n\n") + kInstruksiKomplain;
  } else if (m.complaint) {
    hint = kInstruksiKomplain;
  } else {
    d_.log.raw("[AI] Tidak ada template cocok — meneruskan ke TavloLLM AI...");
  }
  d_.clock.pause(2500ms, d_.lifecycle.appToken());
  // Staff may have taken the chat while the texts waited: a reply typed on the phone meanwhile,
  // or one WhatsApp delivered together with these texts after an outage, handled on its own
  // thread. The bot does not answer over them: the texts are recorded already, the model is not
  // asked, nothing is sent, and the texts are settled.
  if (const std::string owner = d_.ownership.getOwnerState(turn.nomorWA); owner != "BOT") {
    (void)d_.client.sendChatPresence(chat, wa::ChatPresence::Paused);
    d_.log.line("[OWNER] Bot diam untuk {} (state: {})", turn.nomorWA, owner);
    return true;
  }
  const std::string model = hint.empty() ? tentukanModel(m.text, options_.models) : options_.models.modelRingan;
  d_.log.line("[AI] Model dipilih: {} ({})", model, tierLabel(model));
  JawabanAI jawaban =
      d_.ai.tanyaGeminiAI(*turn.sesi, m.text, turn.nomorWA, model, hint, GuestSide{m.parts, /*rowsRecorded=*/true});
  if (jawaban.sumber != SumberJawaban::Model && d_.lifecycle.appToken().stop_requested()) {
    // The model call was cut off by shutdown: a fallback text now would answer nothing. The
    // texts stay in the intake journal and are answered after the next start.
    d_.log.line("[INFO] Jawaban untuk {} ditunda: proses sedang berhenti; pesan dijawab setelah bot berjalan lagi.",
                turn.nomorWA);
    return false;
  }
  if (jawaban.sumber == SumberJawaban::Model) jawaban.teks = withoutEchoedMarkers(m, jawaban.teks);
  if (jawaban.butuhCS) {
    (void)d_.client.sendChatPresence(chat, wa::ChatPresence::Paused);
    d_.ownership.aktifkanHandoverOwner(turn.nomorWA, chat.toString());
    return true;
  }
  if (m.complaint || jawaban.komplain) return escalateComplaint(m, jawaban, model);
  return deliver(turn, m.text, jawaban.teks, modelAnswerStep(jawaban.sumber, model, options_.models));
}

std::string ReplyCompletion::withoutEchoedMarkers(const ModelTurn& m, const std::string& answer) const {
  // What the guest wrote in this conversation: the texts of the turn, the earlier guest turns the
  // model saw, and the names.
  std::vector<std::string> guestValues = m.parts;
  guestValues.push_back(m.text);
  for (const auto& t : SesiChatStore::snapshot(*m.last.sesi))
    if (t.Role != "model") guestValues.push_back(t.Teks);
  guestValues.push_back(m.last.profil.Nama);
  guestValues.push_back(m.last.evt.Info.PushName);
  return wa::neutraliseEchoedMarkers(answer, guestValues);
}

bool ReplyCompletion::escalateComplaint(const ModelTurn& m, const JawabanAI& jawaban, const std::string& model) {
  const GuestTurn& turn = m.last;
  const wa::JID& chat = turn.evt.Info.Chat;
  const std::string cleaned = jawaban.teks.empty() ? std::string(kPermohonanMaafKomplain) : jawaban.teks;
  (void)d_.client.sendChatPresence(chat, wa::ChatPresence::Paused);
  const std::string sent = wa::bersihkanTautanDariPesan(cleaned);
  bool settled = true;
  if (!sent.empty()) {
    settled = d_.replies.sendReply(turn.evt, sent);
    if (settled) d_.metrics.countAnswer(modelAnswerStep(jawaban.sumber, model, options_.models), d_.clock.now() - turn.startedAt);
  }
  // The guest's texts are stored, and the answer flow stored its own answer when it produced
  // one; a fallback text (the gateway failed) is stored here once it went out, so the history
  // holds what was sent (a failed send leaves the texts to the next start, which stores it then).
  if (!jawaban.recorded && !sent.empty() && settled) {
    d_.sessions.appendExchange(*turn.sesi, m.parts, sent);
    if (Status st = d_.crm.recordChatHistory(turn.nomorWA, "model", sent); !st)
      d_.log.line("[WARN] Gagal simpan riwayat model ke DB: {}", st.error().message);
  }
  // A replay of the same turn gives the same delivery id, so the panel can drop the repeat.
  d_.webhooks.startComplaint(turn.nomorWA, turn.profil.Nama, m.text, sent, turn.evt.Info.ID);
  const int64_t minutes = complaintPauseMinutes();
  d_.sessions.pause(turn.nomorWA, minutes, "");
  d_.ownership.forceOwnerHuman(turn.nomorWA);
  d_.log.line("[KOMPLAIN] Bot dijeda & dialihkan ke Layanan Tamu (HUMAN) untuk {} selama {} menit.", turn.nomorWA,
              minutes);
  return settled;
}

bool ReplyCompletion::deliver(const GuestTurn& turn, const std::string& asked, const std::string& reply,
                              AnswerStep step) {
  (void)d_.client.sendChatPresence(turn.evt.Info.Chat, wa::ChatPresence::Paused);
  bool settled = true;
  const std::string cleaned = reply.empty() ? std::string() : wa::bersihkanTautanDariPesan(reply);
  // A reply that was only a click-to-chat link is not sent as an empty message.
  if (!cleaned.empty()) {
    settled = d_.replies.sendReply(turn.evt, cleaned);
    if (settled) d_.metrics.countAnswer(step, d_.clock.now() - turn.startedAt);
    const std::string room = deteksiKamarDariTeks(asked, options_.roomTypes);
    if (!room.empty() && room != turn.profil.KamarFavorit) {
      if (Status st = d_.crm.updateKamarFavorit(turn.nomorWA, room); !st)
        d_.log.line("[WARN] Gagal update kamar favorit {}: {}", turn.nomorWA, st.error().message);
      else
        d_.log.line("[PROFIL] Kamar favorit {} diperbarui → {}", turn.nomorWA, room);
    }
  }
  countVisit(turn);
  return settled;
}

void ReplyCompletion::countVisit(const GuestTurn& turn) {
  int64_t visits = turn.profil.KunjunganKe;
  if (visits == 0) {
    if (Status st = d_.crm.incrementKunjungan(turn.nomorWA); !st)
      d_.log.line("[WARN] Gagal increment kunjungan {}: {}", turn.nomorWA, st.error().message);
    else
      visits = 1;
  }
  if (!turn.profil.StatusVIP && visits >= 5) {
    if (Status st = d_.crm.updateStatusVIP(turn.nomorWA, true); !st)
      d_.log.line("[WARN] Gagal set VIP {}: {}", turn.nomorWA, st.error().message);
    else
      d_.log.line("[VIP] Tamu {} otomatis dinaikkan ke status VIP (kunjungan ke-{}).", turn.nomorWA, visits);
  }
}

}  // namespace velmora
