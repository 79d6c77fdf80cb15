#include "pipeline/message_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/settings_table.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"
#include "pipeline/reservation_form.hpp"
#include "pipeline/text_match.hpp"

namespace velmora {

using namespace std::chrono_literals;

// The panel's company that is this hotel: only its guests (or a process run without a company)
// get the reservation form's confirmation; the group's other companies take their own bookings.
constexpr int64_t kHotelCompanyId = 4;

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

const char* const kInstruksiKomplain =
    "PENTING: Pesan tamu ini merupakan komplain, keluhan, atau ketidakpuasan atas layanan/fasilitas hotel. Anda "
    "WAJIB memberikan permohonan maaf yang tulus dan berempati, menyampaikan bahwa kritik dan masukan ini sangat "
    "berharga dan menjadi bahan evaluasi perbaikan hotel kami, serta menyampaikan bahwa masalah ini telah "
    "diteruskan langsung ke pihak manajemen hotel untuk segera ditindaklanjuti. Sertakan tag [KOMPLAIN] di akhir "
    "balasan Anda!";

namespace {

constexpr int64_t kDefaultComplaintPauseMinutes = 120;
constexpr const char* kMediaUrlPrefix = "/storage/wa_media/";

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

bool isMenuRequest(std::string_view t) {
  static constexpr std::string_view kWords[] = {"0",     "menu",  "menu utama", "kembali", "batal",
                                                "halo",  "hai",   "mulai",      "start",   "pilihan menu"};
  for (auto w : kWords)
    if (t == w) return true;
  return false;
}

bool isMergeableText(const wa::MessageEvent& evt) {
  if (evt.Message.ImageMessage || evt.Message.DocumentMessage) return false;
  const std::string norm = normalizeText(evt.Message.text());
  if (norm.empty() || startsWith(norm, "!") || isMenuRequest(norm)) return false;
  const bool menuNumber = norm.find_first_not_of("0123456789") == std::string::npos;
  return !menuNumber;
}

wa::MessageEvent mergeBurst(const std::vector<wa::MessageEvent>& burst) {
  wa::MessageEvent merged = burst.back();
  std::string text;
  for (const auto& e : burst) {
    if (!text.empty()) text += "\n";
    text += e.Message.text();
  }
  merged.Message = wa::MessageContent{};
  merged.Message.Conversation = std::move(text);
  return merged;
}

std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : splitWords(text)) out.emplace_back(w);
  return out;
}

struct MessagePipeline::GuestTurn {
  const wa::MessageEvent& evt;
  std::string nomorWA;
  std::string text;          // as extracted, untrimmed
  std::string normalised;    // trimmed and lower-cased
  std::vector<std::string> parts{};  // the texts of a merged burst; empty for one message
  TimePoint startedAt{};             // when the turn was taken up (answer latency)
  bool menuRequest = false;
  std::shared_ptr<SesiChat> sesi{};
  ProfilTamu profil{};
  GuestContext guest{};
};

MessagePipeline::MessagePipeline(MessagePipelineDeps deps, MessagePipelineOptions options)
    : d_(deps), options_(std::move(options)) {}

bool MessagePipeline::inFlight(const std::string& nomorWA) const {
  MutexLock lock(processingMutex);
  return processingMap.count(nomorWA) > 0;
}

bool MessagePipeline::takeInFlightOrWait(const wa::MessageEvent& evt, const std::string& nomorWA) {
  size_t waiting = 0;
  {
    MutexLock lock(processingMutex);
    if (processingMap.emplace(nomorWA, true).second) return true;
    auto& queue = waitingMessages[nomorWA];
    if (queue.size() < kMaxWaitingPerSender) {
      queue.push_back(evt);
      waiting = queue.size();
    }
  }
  if (waiting > 0) {
    d_.log.line("[INFO] {} masih diproses, pesan baru diantrikan ({} menunggu).", nomorWA, waiting);
    return false;
  }
  d_.log.line("[SKIP] {} masih diproses, pesan baru diabaikan.", nomorWA);
  if (d_.journal) (void)d_.journal->markDone({evt});  // refused on purpose: nothing to answer later
  return false;
}

std::vector<wa::MessageEvent> MessagePipeline::nextTurnOrRelease(const std::string& nomorWA) {
  MutexLock lock(processingMutex);
  std::vector<wa::MessageEvent> turn;
  auto it = waitingMessages.find(nomorWA);
  if (it != waitingMessages.end() && !it->second.empty()) {
    auto& queue = it->second;
    turn.push_back(std::move(queue.front()));
    queue.pop_front();
    if (options_.mergeBursts && isMergeableText(turn.front())) {
      while (!queue.empty() && isMergeableText(queue.front())) {
        turn.push_back(std::move(queue.front()));
        queue.pop_front();
      }
    }
    return turn;
  }
  if (it != waitingMessages.end()) waitingMessages.erase(it);
  processingMap.erase(nomorWA);
  return turn;
}

void MessagePipeline::handleMessage(const wa::MessageEvent& evt) {
  if (auto work = admit(evt)) work();
}

std::function<void()> MessagePipeline::admit(const wa::MessageEvent& evt) {
  // Only one-to-one chats with a person reach either branch: a macro keyword typed by the hotel
  // in a group must not post the macro there, and groups, status updates and channels are never
  // guests.
  if (evt.Info.IsGroup || !evt.Info.Chat.isPersonChat()) return {};
  metrics_.countReceived(evt.Message, evt.Info.IsFromMe);

  // WhatsApp timestamps have whole seconds: a message from the second the process started in
  // is not older than the start. The hotel's own old messages (a backlog delivered after a
  // restart) must not re-run commands or macros either.
  const TimePoint startup = std::chrono::floor<std::chrono::seconds>(d_.lifecycle.startupTime());
  if (evt.Info.Timestamp < startup) {
    d_.log.line("[SKIP] Pesan lama diabaikan — ts: {} (startup: {})", formatLocal(evt.Info.Timestamp, "%H:%M:%S"),
                formatLocal(startup, "%H:%M:%S"));
    return {};
  }

  if (evt.Info.IsFromMe) return [this, evt] { handleStaffMessage(evt); };

  const std::string nomorWA = guestNumber(evt.Info);
  if (d_.journal) {
    if (Status s = d_.journal->accept(evt, nomorWA); !s)
      d_.log.line("[WARN] Gagal mencatat pesan {} di jurnal: {}", nomorWA, s.error().message);
  }
  if (!takeInFlightOrWait(evt, nomorWA)) return {};
  return [this, evt, nomorWA] { runGuestTurns({evt}, nomorWA); };
}

void MessagePipeline::runGuestTurns(std::vector<wa::MessageEvent> turn, const std::string& nomorWA) {
  // The slot is released on every way out; messages that waited behind this one are handled
  // here, turn after turn. Each turn is marked done in the journal after its last send.
  try {
    while (!turn.empty()) {
      handleGuestBurst(turn, nomorWA);
      if (d_.journal) {
        if (Status s = d_.journal->markDone(turn); !s)
          d_.log.line("[WARN] Gagal menandai pesan {} selesai di jurnal: {}", nomorWA, s.error().message);
      }
      turn = nextTurnOrRelease(nomorWA);
    }
  } catch (const std::exception& e) {
    // Nothing here throws by design; should a library still do so, the sender must not stay
    // locked out and the process must not end.
    d_.log.line("[ERROR] Gagal memproses pesan dari {}: {}", nomorWA, e.what());
    MutexLock lock(processingMutex);
    waitingMessages.erase(nomorWA);
    processingMap.erase(nomorWA);
  }
}

size_t MessagePipeline::reserveJournalReplay() {
  if (!d_.journal) return 0;
  auto entries = d_.journal->unfinished();
  if (!entries) {
    d_.log.line("[WARN] Jurnal pesan tidak terbaca: {}", entries.error().message);
    return 0;
  }
  const TimePoint now = d_.clock.now();
  size_t reserved = 0;
  std::vector<wa::MessageEvent> stale;
  {
    MutexLock lock(processingMutex);
    for (auto& e : *entries) {
      // Handed back once only: a message whose handling ended the process again is not retried
      // for ever.
      const bool young = e.replays == 0 && now - e.acceptedAt <= options_.journalReplayMaxAge;
      (void)d_.journal->markReplayed(e);
      if (!young) {
        stale.push_back(e.evt);
        continue;
      }
      if (processingMap.emplace(e.nomorWA, true).second) replayGuests.push_back(e.nomorWA);
      waitingMessages[e.nomorWA].push_back(std::move(e.evt));
      ++reserved;
    }
  }
  for (const auto& evt : stale) {
    handOverStaleMessage(evt, guestNumber(evt.Info));
    if (Status s = d_.journal->markDone({evt}); !s)
      d_.log.line("[WARN] Gagal menandai pesan selesai di jurnal: {}", s.error().message);
  }
  if (reserved > 0)
    d_.log.line("[INFO] {} pesan tamu yang belum terjawab sebelum proses berhenti akan dijawab sekarang.", reserved);
  return reserved;
}

void MessagePipeline::startJournalReplay() {
  std::vector<std::string> guests;
  {
    MutexLock lock(processingMutex);
    guests.swap(replayGuests);
  }
  for (const auto& nomorWA : guests) {
    d_.lifecycle.spawnCounted([this, nomorWA] {
      std::vector<wa::MessageEvent> first = nextTurnOrRelease(nomorWA);
      if (!first.empty()) runGuestTurns(std::move(first), nomorWA);
    });
  }
}

void MessagePipeline::handOverStaleMessage(const wa::MessageEvent& evt, const std::string& nomorWA) {
  if (d_.offlineGate && d_.offlineGate->prosesJikaOffline(evt, nomorWA)) return;
  d_.log.line("[WARN] Pesan tamu {} belum terjawab sebelum proses berhenti, mohon ditindaklanjuti staf: {}", nomorWA,
              truncateChars(evt.Message.text(), 200));
}

std::string MessagePipeline::guestNumber(const wa::MessageInfo& info) {
  std::string nomor = wa::personNumber(info);
  if (!wa::numberIsHidden(info)) return nomor;
  bool first;
  {
    MutexLock lock(processingMutex);
    first = hiddenNumbersWarned.insert(nomor).second;
    if (hiddenNumbersWarned.size() > kMaxHiddenNumbersWarned) hiddenNumbersWarned.clear();
  }
  if (first)
    d_.log.line("[WARN] Nomor telepon tamu {} tidak diketahui (alamat LID); tamu dicatat dengan nomor LID.",
                info.IsFromMe ? info.Chat.toString() : info.Sender.toString());
  return nomor;
}

void MessagePipeline::handleStaffMessage(const wa::MessageEvent& evt) {
  const std::string text(trimSpace(evt.Message.text()));
  const std::string chat = evt.Info.Chat.toString();

  if (startsWith(text, "!selesai")) {
    auto words = splitFields(text);
    if (words.size() < 2) {
      d_.replies.sendReply(evt, kFormatSelesai);
      return;
    }
    const std::string& nomor = words[1];
    if (options_.prosesPembelajaranCS) options_.prosesPembelajaranCS(nomor);
    d_.ownership.forceOwnerBot(nomor, chat);
    d_.log.line("[ADMIN] !selesai — {} direset ke BOT oleh Guest Services Officer.", nomor);
    return;
  }
  if (text.size() >= 9 && startsWith(text, "!handover")) {
    auto words = splitFields(text);
    if (words.size() < 2) {
      d_.replies.sendReply(evt, kFormatHandover);
      return;
    }
    const std::string& nomor = words[1];
    d_.ownership.forceOwnerHuman(nomor);
    d_.log.line("[ADMIN] !handover — {} dipaksa ke HUMAN oleh operator.", nomor);
    d_.replies.sendReply(evt, fmt::format("[BOT] Handover aktif untuk {}. Bot diam, Guest Services aktif.", nomor));
    return;
  }
  const std::string nomor = guestNumber(evt.Info);
  if (text.empty() || nomor.empty()) return;

  if (auto macro = d_.botTriggers.cariBotTrigger(normalizeText(text))) {
    d_.log.line("[ADMIN MACRO] Trigger match: '{}'", macro->keyword);
    d_.replies.sendReply(evt, macro->reply);
  } else if (Status saved = d_.crm.recordChatHistory(nomor, "guest_services", text); !saved) {
    d_.log.line("[WARN] Gagal simpan balasan Layanan Tamu ke DB: {}", saved.error().message);
  } else {
    d_.log.line("[GUEST_SERVICES] Balasan ke {} tersimpan: {}", nomor, truncateChars(text, 50));
  }
  d_.ownership.handleGuestServiceMessage(nomor);
}

void MessagePipeline::extractTextAndMedia(const wa::MessageEvent& evt, std::string& text, std::string& mediaUrl,
                                          std::string& mediaType) {
  const wa::MessageContent& m = evt.Message;
  if (m.Conversation && !m.Conversation->empty()) {
    text = *m.Conversation;
    return;
  }
  if (m.ExtendedTextMessage) {
    text = m.ExtendedTextMessage->Text;
    return;
  }
  auto save = [&](const wa::MediaRef& ref, const std::string& fileName) {
    auto bytes = d_.client.downloadMedia(ref);
    if (!bytes) return;
    if (auto written = wa::writeMediaFile(options_.incomingMediaDir, fileName, *bytes))
      mediaUrl = kMediaUrlPrefix + std::filesystem::path(*written).filename().string();
  };
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(d_.clock.now().time_since_epoch()).count();
  if (m.ImageMessage) {
    text = m.ImageMessage->Caption;
    mediaType = "image";
    save(m.ImageMessage->Media, fmt::format("{}.jpg", nanos));
    return;
  }
  if (m.DocumentMessage) {
    text = m.DocumentMessage->Caption.empty() ? m.DocumentMessage->Title : m.DocumentMessage->Caption;
    mediaType = "document";
    // The guest's file name reduced to its last path element (never a folder step).
    std::string_view name = m.DocumentMessage->FileName;
    if (size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
    save(m.DocumentMessage->Media, fmt::format("{}_{}", nanos, name));
  }
}

void MessagePipeline::handleGuestBurst(std::vector<wa::MessageEvent> burst, const std::string& nomorWA) {
  d_.log.line("[OWNER] State {} = {}", nomorWA, d_.ownership.getOwnerState(nomorWA));

  // Outside working hours every message is recorded and counted in the queue on its own.
  size_t queued = 0;
  while (queued < burst.size() && d_.offlineGate && d_.offlineGate->prosesJikaOffline(burst[queued], nomorWA)) ++queued;
  burst.erase(burst.begin(), burst.begin() + static_cast<std::ptrdiff_t>(queued));
  if (burst.empty()) return;
  if (burst.size() == 1) return handleGuestMessage(burst.front(), nomorWA, {});

  std::vector<std::string> parts;
  for (const auto& e : burst) parts.push_back(e.Message.text());
  d_.log.line("[INFO] {} pesan beruntun dari {} dijawab sekaligus.", burst.size(), nomorWA);
  handleGuestMessage(mergeBurst(burst), nomorWA, std::move(parts));
}

void MessagePipeline::recordGuestTexts(const GuestTurn& turn) {
  if (turn.parts.empty()) {
    (void)d_.crm.recordChatHistory(turn.nomorWA, "user", turn.text);
    return;
  }
  for (const auto& part : turn.parts) (void)d_.crm.recordChatHistory(turn.nomorWA, "user", part);
}

void MessagePipeline::handleGuestMessage(const wa::MessageEvent& evt, const std::string& nomorWA,
                                         std::vector<std::string> parts) {
  const wa::JID& chat = evt.Info.Chat;
  const TimePoint startedAt = d_.clock.now();
  std::string text, mediaUrl, mediaType;
  extractTextAndMedia(evt, text, mediaUrl, mediaType);
  if (text.empty()) return;

  GuestTurn turn{evt, nomorWA, text, normalizeText(text), std::move(parts), startedAt};
  turn.menuRequest = isMenuRequest(turn.normalised);
  if (turn.menuRequest) d_.ownership.kembalikanKeBotViaMenu(nomorWA, turn.normalised);

  if (!d_.ownership.handleCustomerTurn(nomorWA)) {
    d_.log.line("[OWNER] Bot diam untuk {} (state: {})", nomorWA, d_.ownership.getOwnerState(nomorWA));
    return;
  }

  d_.log.line("[MASUK] Dari: {:<25} | Isi: {}", evt.Info.Sender.toString(), text);
  if (!mediaUrl.empty()) {
    // A guest whose first message is a photo has no guest row yet, and the history store keeps
    // no row without one: the row is made first so the media row is kept.
    {
      MutexLock lock(d_.crm.profilTamuMutex());
      (void)d_.crm.getOrCreateProfilTamu(nomorWA);
    }
    if (Status s = d_.crm.recordChatHistoryWithMedia(nomorWA, "user", text, mediaUrl, mediaType); !s)
      d_.log.line("[WARN] Gagal simpan media tamu {} ke riwayat: {}", nomorWA, s.error().message);
  }

  SesiChatLookup lookup = d_.sessions.getOrCreate(nomorWA);
  turn.sesi = lookup.sesi;
  if (lookup.paused) {
    if (!turn.menuRequest) {
      std::string pesan = isBlank(lookup.pauseMessage) ? kDefaultPauseReminder : lookup.pauseMessage;
      d_.log.line("[INFO] Bot sedang jeda (paused) untuk {}, mengirimkan eskalasi reminder.", nomorWA);
      d_.webhooks.startEscalationReminder(nomorWA, text);
      (void)d_.client.sendChatPresence(chat, wa::ChatPresence::Composing);
      d_.clock.pause(1s, d_.lifecycle.appToken());
      (void)d_.client.sendText(chat, pesan);
      recordGuestTexts(turn);
      (void)d_.crm.recordChatHistory(nomorWA, "model", pesan);
      return;
    }
    d_.sessions.unpauseAtGuestRequest(*turn.sesi, turn.normalised, nomorWA);
  }

  {
    MutexLock lock(d_.crm.profilTamuMutex());
    auto profil = d_.crm.getOrCreateProfilTamu(nomorWA);
    if (!profil) {
      d_.log.line("[WARN] Gagal ambil profil tamu {}: {}", nomorWA, profil.error().message);
      turn.profil = ProfilTamu{};
      turn.profil.NomorWA = nomorWA;
    } else {
      turn.profil = *profil;
    }
    if (turn.profil.Nama.empty() && !evt.Info.PushName.empty()) {
      turn.profil.Nama = evt.Info.PushName;
      if (Status st = d_.crm.updateNamaTamu(nomorWA, turn.profil.Nama); !st)
        d_.log.line("[WARN] Gagal simpan nama tamu {}: {}", nomorWA, st.error().message);
    }
  }
  turn.guest = GuestContext{turn.profil.Nama, evt.Info.PushName, turn.profil.KunjunganKe};

  (void)d_.client.sendChatPresence(chat, wa::ChatPresence::Composing);
  CascadeResult result = runCascade(turn);
  dispatchAndDeliver(turn, std::move(result));
}

void MessagePipeline::appendAndRecord(GuestTurn& turn, const std::string& reply, bool resetSession) {
  if (resetSession)
    d_.sessions.replaceWithExchange(*turn.sesi, turn.text, reply);
  else
    d_.sessions.appendExchange(*turn.sesi, turn.text, reply);
  recordGuestTexts(turn);
  (void)d_.crm.recordChatHistory(turn.nomorWA, "model", reply);
}

CascadeResult MessagePipeline::runCascade(GuestTurn& turn) {
  CascadeResult r;
  const std::string& norm = turn.normalised;
  r.complaint = apakahPesanKomplain(norm);
  FormReservasi form = ekstrakDataFormReservasi(turn.text);
  const bool formFilling =
      form.isForm || (contains(norm, "nama") && contains(norm, "tanggal") && contains(norm, "waktu"));
  auto fill = [&](const std::string& raw) { return formatResponseText(raw, turn.guest, options_.placeholders); };

  // Reservation form confirmation (only the hotel's own company, or no company).
  if (form.isForm && !r.complaint && (options_.companyId == kHotelCompanyId || options_.companyId == 0)) {
    d_.log.line("[RESERVASI] Form reservasi terdeteksi dari {}: {}", turn.nomorWA, formatGoMap(form.fields));
    const std::string nama = form.get("nama");
    if (!nama.empty() && (turn.profil.Nama.empty() || equalFold(turn.profil.Nama, "Kak"))) {
      turn.profil.Nama = nama;
      turn.guest.profileName = nama;
      (void)d_.crm.updateNamaTamu(turn.nomorWA, nama);
    }
    r.reply = kTeksKonfirmasiReservasi;
    r.step = AnswerStep::Form;
    appendAndRecord(turn, r.reply, false);
  }

  // Intent rules.
  if (r.reply.empty() && !formFilling && !r.complaint) {
    if (auto match = d_.rules.cariIntentRuleCocok(turn.text)) {
      const IntentRuleItem& rule = match->rule;
      if (contains(lowerText(rule.IntentName), "menu utama")) {
        d_.log.line("[MENU_UTAMA] Keyword '{}' cocok dengan Menu Utama '{}'", match->keyword, rule.IntentName);
        r.reply = fill(rule.ResponseText);
        r.step = AnswerStep::Menu;
        appendAndRecord(turn, r.reply, true);
        (void)d_.crm.incrementKunjungan(turn.nomorWA);
      } else if (rule.ResponseType == "static" || rule.ResponseType.empty()) {
        d_.log.line("[INTENT_RULE] Intent '{}' cocok (Keyword: '{}') -> Balas langsung", rule.IntentName,
                    match->keyword);
        r.reply = fill(rule.ResponseText);
        r.step = AnswerStep::Intent;
        appendAndRecord(turn, r.reply, false);
        (void)d_.crm.incrementKunjungan(turn.nomorWA);
        if (rule.IsHandoff) {
          const int64_t minutes = rule.HandoffPauseDuration < 1 ? 30 : rule.HandoffPauseDuration;
          const std::string pesan = isBlank(rule.HandoffPauseMessage) ? kDefaultIntentPauseMessage : rule.HandoffPauseMessage;
          const std::string dept = isBlank(rule.HandoffDepartment) ? "Front Office" : rule.HandoffDepartment;
          d_.log.line("[INTENT_HANDOFF] Memicu Handoff untuk Intent '{}' (Dept: {}, Durasi: {}m)", rule.IntentName,
                      dept, minutes);
          d_.sessions.pause(turn.nomorWA, minutes, pesan);
          if (rule.NotifyAdmin)
            d_.webhooks.startIntentHandoff(turn.nomorWA, turn.profil.Nama, rule.IntentName, dept, match->keyword);
        }
      } else if (rule.ResponseType == "ai_hint") {
        r.hint = hintOf(rule.ResponseText).value_or(rule.ResponseText);
        d_.log.line("[INTENT_RULE] Detected Intent '{}' -> diolah AI dengan hint", rule.IntentName);
      }
    }
  }

  // Handoff rules and the built-in payment confirmation (option 10).
  {
    auto match = d_.rules.cariHandoffRuleCocok(norm);
    const bool option10 = !match && (contains(norm, "konfirmasi dan pembayaran") ||
                                     contains(norm, "konfirmasi & pembayaran") || norm == "10" ||
                                     startsWith(norm, "10 "));
    if (r.reply.empty() && !r.complaint && (match || option10)) {
      HandoffNotice notice;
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
        notice.ruleName = "Konfirmasi Pembayaran Restoran";
        notice.actionType = "restaurant_reservation";
        notice.pauseMessage = kDefaultHandoffPauseMessage;
        notice.pauseMinutes = 30;
        r.reply = kTeksTerimaKasihPembayaran;
      }
      r.step = AnswerStep::Handoff;
      d_.webhooks.startHandoff(notice);
      appendAndRecord(turn, r.reply, false);
    }
  }

  // Welcome menu for new or returning guests.
  if (r.reply.empty() && !formFilling && !r.complaint) {
    MenuUtamaDecision due = d_.crm.cekApakahHarusKirimMenuUtama(turn.nomorWA);
    if (!due.kirim && SesiChatStore::snapshot(*turn.sesi).empty()) {
      due.kirim = true;
      due.alasan = "Chat awal (sesi baru dimulai)";
    }
    if (due.kirim) {
      auto menu = d_.rules.getMenuUtamaRule();
      if (menu && !isBlank(menu->ResponseText)) {
        d_.log.line("[MENU_UTAMA] Pesan pembuka terdeteksi untuk {} ({}) -> Kirim Menu Utama", turn.nomorWA,
                    due.alasan);
        r.reply = fill(menu->ResponseText);
        r.step = AnswerStep::Menu;
        appendAndRecord(turn, r.reply, true);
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

std::string MessagePipeline::tierLabel(const std::string& model) const {
  if (model == options_.models.modelKompleks) return "Flash";
  if (model == options_.models.modelPro) return "Pro ⭐";
  return "Lite";
}

int64_t MessagePipeline::complaintPauseMinutes() {
  if (!d_.db) return kDefaultComplaintPauseMinutes;
  auto stored = readSetting(*d_.db, "bot_complaint_pause_minutes");
  if (!stored || !stored->has_value()) return kDefaultComplaintPauseMinutes;
  const auto minutes = parseDecimalInt(**stored);
  return !minutes || *minutes < 1 ? kDefaultComplaintPauseMinutes : *minutes;
}

void MessagePipeline::dispatchAndDeliver(GuestTurn& turn, CascadeResult result) {
  const wa::JID& chat = turn.evt.Info.Chat;
  const std::stop_token stop = d_.lifecycle.appToken();
  std::string reply = std::move(result.reply);
  AnswerStep step = result.step;

  if (!reply.empty()) {
    d_.clock.pause(800ms, stop);
  } else {
    std::string hint = std::move(result.hint);
    if (result.complaint || !hint.empty()) {
      if (!hint.empty())
        d_.log.raw("[AI] Mengolah salam keagamaan dengan Gemini...");
      else
        hint = kInstruksiKomplain;
    } else {
      d_.log.raw("[AI] Tidak ada template cocok — meneruskan ke TavloLLM AI...");
    }
    d_.clock.pause(2500ms, stop);
    const std::string model = hint.empty() ? tentukanModel(turn.text, options_.models) : options_.models.modelRingan;
    d_.log.line("[AI] Model dipilih: {} ({})", model, tierLabel(model));
    JawabanAI jawaban = d_.ai.tanyaGeminiAI(*turn.sesi, turn.text, turn.nomorWA, model, hint, turn.parts);
    if (jawaban.butuhCS) {
      (void)d_.client.sendChatPresence(chat, wa::ChatPresence::Paused);
      d_.ownership.aktifkanHandoverOwner(turn.nomorWA, chat.toString());
      return;
    }
    const std::string& answer = jawaban.teks;
    if (result.complaint || jawaban.komplain) {
      // The answer flow stored the guest's turn and the answer (without its tag) in the session
      // and the history already: one guest turn, one answer.
      const std::string cleaned = answer.empty() ? std::string(kPermohonanMaafKomplain) : answer;
      (void)d_.client.sendChatPresence(chat, wa::ChatPresence::Paused);
      const std::string sent = wa::bersihkanTautanDariPesan(cleaned);
      if (!sent.empty()) {
        d_.replies.sendReply(turn.evt, sent);
        metrics_.countAnswer(modelAnswerStep(jawaban.sumber, model, options_.models), d_.clock.now() - turn.startedAt);
      }
      d_.webhooks.startComplaint(turn.nomorWA, turn.profil.Nama, turn.text, sent);
      const int64_t minutes = complaintPauseMinutes();
      d_.sessions.pause(turn.nomorWA, minutes, "");
      d_.ownership.forceOwnerHuman(turn.nomorWA);
      d_.log.line("[KOMPLAIN] Bot dijeda & dialihkan ke Layanan Tamu (HUMAN) untuk {} selama {} menit.",
                  turn.nomorWA, minutes);
      return;
    }
    reply = answer;
    step = modelAnswerStep(jawaban.sumber, model, options_.models);
  }

  // Delivery.
  (void)d_.client.sendChatPresence(chat, wa::ChatPresence::Paused);
  if (!reply.empty()) {
    const std::string cleaned = wa::bersihkanTautanDariPesan(reply);
    // A reply that was only a click-to-chat link is not sent as an empty message.
    if (!cleaned.empty()) {
      d_.replies.sendReply(turn.evt, cleaned);
      metrics_.countAnswer(step, d_.clock.now() - turn.startedAt);
      const std::string room = deteksiKamarDariTeks(turn.text, options_.roomTypes);
      if (!room.empty() && room != turn.profil.KamarFavorit) {
        if (Status st = d_.crm.updateKamarFavorit(turn.nomorWA, room); !st)
          d_.log.line("[WARN] Gagal update kamar favorit {}: {}", turn.nomorWA, st.error().message);
        else
          d_.log.line("[PROFIL] Kamar favorit {} diperbarui → {}", turn.nomorWA, room);
      }
    }
  }

  // First visit and automatic VIP.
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
