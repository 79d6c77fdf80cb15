/*
 * Works out the answer to one guest text by trying a fixed series of sources, from a filled-in
 * reservation form down to greeting templates. All steps share one CascadeResult: the first to
 * fill its reply closes the later ones, which act only while the reply is empty. A hint leaves the
 * reply empty, so the search goes on after it. Steps that record their exchange do so through
 * appendAndRecord, which needs the reply to be set first. The order of the steps is therefore
 * their priority.
 */
#include "pipeline/answer_cascade.hpp"

#include "core/text.hpp"
#include "core/time_format.hpp"
#include "pipeline/reservation_form.hpp"
#include "pipeline/text_match.hpp"
#include "whatsapp/reply.hpp"

namespace velmora {

// The panel's company that is this hotel: only its guests (or a process run without a company)
// get the reservation form's confirmation; the group's other companies take their own bookings.
constexpr int64_t kHotelCompanyId = 4;

// The "10" offered at the end is picked up by the option10 test in runRules when the guest's next
// text arrives, so the two must change together.
const char* const kTeksKonfirmasiReservasi =
    "🔘 KONFIRMASI DAN PEMBAYARAN\n\nUntuk memastikan pesanan dapat kami proses, mohon melakukan pembayaran ke "
    "rekening yang akan diinformasikan.\n\nKETENTUAN RESERVASI:\n\nRESERVASI ANDA BELUM TERCATAT/TERKONFIRMASI "
    "SEBELUM PEMBAYARAN DITERIMA DAN DIVERIFIKASI OLEH TIM KAMI.\nSILAHKAN LAKUKAN PEMBAYARAN SESUAI NOMINAL YANG "
    "TERTERA.\nSETELAH PEMBAYARAN BERHASIL, MOHON KIRIMKAN BUKTI TRANSFER UNTUK PROSES KONFIRMASI.\nRESERVASI ANDA "
    "AKAN DITAHAN SELAMA 1 JAM , JIKA PEMBAYARAN TIDAK KAMI TERIMA DALAM WAKTU TERSEBUT, MAKA RESERVASI DAPAT "
    "DIBATALKAN SECARA OTOMATIS DAN KETERSEDIAAN MEJA DAPAT DIBERIKAN KEPADA TAMU YANG LAIN\n_TANPA PEMBAYARAN, "
    "RESERVASI TIDAK DAPAT KAMI PROSES DAN TIDAK MASUK KE DATA RESERVASI KAMI._\n\nsilakan balas dengan angka "
    "berikut:\n*10 untuk KONFIRMASI DAN PEMBAYARAN*\n*0 untuk KEMBALI KE MENU AWAL*";

const char* const kTeksTerimaKasihPembayaran =
    "Terima kasih atas konfirmasinya, Bapak/Ibu 🙏\n\nReservasi Bapak/Ibu telah kami catat dan diteruskan kepada Tim "
    "Reservasi (Admin/F&B). Tim kami akan segera menghubungi Bapak/Ibu untuk proses pembayaran serta konfirmasi "
    "akhir reservasi.\n\nKami dengan senang hati akan membantu memastikan proses reservasi Bapak/Ibu berjalan dengan "
    "lancar.";

namespace {

// Whitespace counts as blank, so a panel field holding only spaces gets the default text instead
// of sending an empty message.
bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// The deps struct holds references, so storing it in d_ copies no collaborator; all of them must
// outlive this object.
AnswerCascade::AnswerCascade(AnswerCascadeDeps deps, int64_t companyId, ReplyPlaceholders placeholders)
    : d_(deps), companyId_(companyId), placeholders_(std::move(placeholders)) {}

// Reads r.reply, so the caller must have set it. With resetSession the session afterwards holds
// just this exchange; otherwise the exchange is added behind the earlier turns. The results of the
// two stored rows are dropped, so r.recorded is true even when a database write failed.
void AnswerCascade::appendAndRecord(GuestTurn& turn, CascadeResult& r, bool resetSession) {
  const std::string& reply = r.reply;
  r.recorded = true;
  if (resetSession)
    d_.sessions.replaceWithExchange(*turn.sesi, turn.text, reply);
  else
    d_.sessions.appendExchange(*turn.sesi, turn.text, reply);
  (void)d_.crm.recordGuestRow(turn.nomorWA, turn.row());
  (void)d_.crm.recordChatHistory(turn.nomorWA, "model", reply);
}

CascadeResult AnswerCascade::runRules(GuestTurn& turn) {
  CascadeResult r;
  const std::string& norm = turn.normalised;
  // A complaint blocks every step below, so the result comes back with an empty reply and this
  // flag set.
  r.complaint = apakahPesanKomplain(norm);
  FormReservasi form = ekstrakDataFormReservasi(turn.text);
  // Also catches a form the parser did not accept: "nama budi tanggal 5 waktu 19" contains all
  // three words and counts. It holds back the intent rules, the welcome menu and the greeting
  // templates, but not the handoff rules or the bot triggers.
  const bool formFilling =
      form.isForm || (contains(norm, "nama") && contains(norm, "tanggal") && contains(norm, "waktu"));
  auto fill = [&](const std::string& raw) { return formatResponseText(raw, turn.guest, placeholders_); };

  // Reservation form confirmation (only the hotel's own company, or no company).
  if (form.isForm && !r.complaint && (companyId_ == kHotelCompanyId || companyId_ == 0)) {
    d_.log.line("[RESERVASI] Form reservasi terdeteksi dari {}: {}", turn.nomorWA, formatGoMap(form.fields));
    const std::string nama = form.get("nama");
    // Only a missing name or the placeholder "Kak" (in any case) is replaced; a guest already
    // known as "Budi" keeps that name whatever the form says.
    if (!nama.empty() && (turn.profil.Nama.empty() || equalFold(turn.profil.Nama, "Kak"))) {
      turn.profil.Nama = nama;
      // The name typed by the guest goes into turn.guest with its markers neutralised, while the
      // profile and the database get it as written.
      turn.guest.profileName = wa::neutraliseMarkers(nama);
      (void)d_.crm.updateNamaTamu(turn.nomorWA, nama);
    }
    r.reply = kTeksKonfirmasiReservasi;
    r.step = AnswerStep::Form;
    appendAndRecord(turn, r, false);
  }

  // Intent rules.
  if (r.reply.empty() && !formFilling && !r.complaint) {
    // Matched against the raw text, whereas the handoff rules, bot triggers and templates below
    // get the normalised one.
    if (auto match = d_.rules.cariIntentRuleCocok(turn.text)) {
      const IntentRuleItem& rule = match->rule;
      // Tested before ResponseType, so a rule with "menu utama" in its name is sent as a menu and
      // resets the session even if its type is "ai_hint".
      if (contains(lowerText(rule.IntentName), "menu utama")) {
        d_.log.line("[MENU_UTAMA] Keyword '{}' cocok dengan Menu Utama '{}'", match->keyword, rule.IntentName);
        r.reply = fill(rule.ResponseText);
        r.step = AnswerStep::Menu;
        appendAndRecord(turn, r, true);
        (void)d_.crm.incrementKunjungan(turn.nomorWA);
      } else if (rule.ResponseType == "static" || rule.ResponseType.empty()) {
        d_.log.line("[INTENT_RULE] Intent '{}' cocok (Keyword: '{}') -> Balas langsung", rule.IntentName,
                    match->keyword);
        r.reply = fill(rule.ResponseText);
        r.step = AnswerStep::Intent;
        appendAndRecord(turn, r, false);
        (void)d_.crm.incrementKunjungan(turn.nomorWA);
        if (rule.IsHandoff) {
          // A duration below 1 means unset: 0 gives 30 minutes, 45 stays 45.
          const int64_t minutes = rule.HandoffPauseDuration < 1 ? 30 : rule.HandoffPauseDuration;
          const std::string pesan = isBlank(rule.HandoffPauseMessage) ? kDefaultIntentPauseMessage : rule.HandoffPauseMessage;
          const std::string dept = isBlank(rule.HandoffDepartment) ? "Front Office" : rule.HandoffDepartment;
          d_.log.line("[INTENT_HANDOFF] Memicu Handoff untuk Intent '{}' (Dept: {}, Durasi: {}m)", rule.IntentName,
                      dept, minutes);
          // The bot pauses for this guest whether or not NotifyAdmin is set; that flag decides
          // only about the webhook.
          d_.sessions.pause(turn.nomorWA, minutes, pesan);
          if (rule.NotifyAdmin)
            d_.webhooks.startIntentHandoff(turn.nomorWA, turn.profil.Nama, rule.IntentName, dept, match->keyword,
                                           turn.evt.Info.ID);
        }
      } else if (rule.ResponseType == "ai_hint") {
        // If hintOf finds no hint in the text, the whole response text becomes the hint. The reply
        // stays empty, so a later step may still answer.
        r.hint = hintOf(rule.ResponseText).value_or(rule.ResponseText);
        d_.log.line("[INTENT_RULE] Detected Intent '{}' -> diolah AI dengan hint", rule.IntentName);
      }
    }
  }

  // Handoff rules and the built-in payment confirmation (option 10).
  {
    auto match = d_.rules.cariHandoffRuleCocok(norm);
    // A panel rule wins over the built-in option. "10" and "10 ya" match, "100" does not, because
    // the prefix test includes the space.
    const bool option10 = !match && (contains(norm, "konfirmasi dan pembayaran") ||
                                     contains(norm, "konfirmasi & pembayaran") || norm == "10" ||
                                     startsWith(norm, "10 "));
    if (r.reply.empty() && !r.complaint && (match || option10)) {
      HandoffNotice notice;
      notice.causeId = turn.evt.Info.ID;
      notice.nomorWA = turn.nomorWA;
      notice.profileName = turn.profil.Nama;
      notice.messageText = turn.text;
      if (match) {
        const BotHandoffRuleItem& rule = match->rule;
        notice.ruleName = rule.Name;
        notice.actionType = rule.ActionType;
        notice.trigger = match->trigger;
        notice.pauseMessage = isBlank(rule.PauseMessage) ? kDefaultHandoffPauseMessage : rule.PauseMessage;
        notice.pauseMinutes = rule.PauseDuration < 1 ? 30 : rule.PauseDuration;
        r.reply = isBlank(rule.ReplyMessage) ? kTeksTerimaKasihPembayaran : rule.ReplyMessage;
      } else {
        // The built-in option has no panel rule behind it, so it supplies its own rule name and
        // action type and leaves the trigger unset.
        notice.ruleName = "Konfirmasi Pembayaran Restoran";
        notice.actionType = "restaurant_reservation";
        notice.pauseMessage = kDefaultHandoffPauseMessage;
        notice.pauseMinutes = 30;
        r.reply = kTeksTerimaKasihPembayaran;
      }
      r.step = AnswerStep::Handoff;
      // The guest is paused at once, as an intent hand-over pauses: the next text of a burst is
      // taken up right after this answer, before the webhook's first attempt (which pauses again,
      // PanelWebhooks::handoff) may have ended, and must meet the pause as a text sent later would.
      d_.sessions.pause(turn.nomorWA, notice.pauseMinutes, notice.pauseMessage);
      d_.webhooks.startHandoff(notice);
      appendAndRecord(turn, r, false);
    }
  }

  // Welcome menu for new or returning guests.
  if (r.reply.empty() && !formFilling && !r.complaint) {
    MenuUtamaDecision due = d_.crm.cekApakahHarusKirimMenuUtama(turn.nomorWA);
    // An empty session forces the menu even when the CRM check says it is not due. The menu's
    // exchange then fills the session, so this condition does not hold again while the session
    // lasts.
    if (!due.kirim && SesiChatStore::snapshot(*turn.sesi).empty()) {
      due.kirim = true;
      due.alasan = "Chat awal (sesi baru dimulai)";
    }
    if (due.kirim) {
      auto menu = d_.rules.getMenuUtamaRule();
      // With no menu rule, or a blank one, the reply stays empty and the text moves on to the
      // triggers and templates.
      if (menu && !isBlank(menu->ResponseText)) {
        d_.log.line("[MENU_UTAMA] Pesan pembuka terdeteksi untuk {} ({}) -> Kirim Menu Utama", turn.nomorWA,
                    due.alasan);
        r.reply = fill(menu->ResponseText);
        r.step = AnswerStep::Menu;
        appendAndRecord(turn, r, true);
        (void)d_.crm.incrementKunjungan(turn.nomorWA);
      }
    }
  }

  // Bot triggers (not recorded).
  if (r.reply.empty() && !r.complaint) {
    if (auto trigger = d_.botTriggers.cariBotTrigger(norm)) {
      r.reply = trigger->reply;
      r.step = AnswerStep::Trigger;
      d_.log.line("[BOT TRIGGER] Match: '{}'", trigger->keyword);
    }
  }

  // Greeting templates (not recorded).
  if (r.reply.empty() && !formFilling && !r.complaint) {
    const std::string key = d_.templates.cariTemplateMirip(norm);
    if (!key.empty()) {
      const std::string answer = d_.templates.jawabanTemplate(key, turn.guest);
      // A hint template replaces a hint left by an ai_hint intent. An empty answer changes
      // nothing.
      if (auto hint = hintOf(answer)) {
        r.hint = std::move(*hint);
        d_.log.line("[SALAM] Detected: '{}' → diolah AI", key);
      } else if (!answer.empty()) {
        r.reply = answer;
        r.step = AnswerStep::Template;
        d_.log.line("[TEMPLATE] Match: '{}'", key);
      }
    }
  }
  return r;
}

}  // namespace velmora
