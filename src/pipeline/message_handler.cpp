#include "pipeline/message_handler.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time_format.hpp"
#include "pipeline/text_match.hpp"

namespace velmora {

using namespace std::chrono_literals;

namespace {

constexpr const char* kMediaUrlPrefix = "/storage/wa_media/";

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

}  // namespace

bool isMenuRequest(std::string_view t) {
  static constexpr std::string_view kWords[] = {"0",     "menu",  "menu utama", "kembali", "batal",
                                                "halo",  "hai",   "mulai",      "start",   "pilihan menu"};
  for (auto w : kWords)
    if (t == w) return true;
  return false;
}

std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : splitWords(text)) out.emplace_back(w);
  return out;
}

MessagePipeline::MessagePipeline(MessagePipelineDeps deps, MessagePipelineOptions options)
    : d_(deps),
      options_(std::move(options)),
      cascade_(AnswerCascadeDeps{d_.log, d_.crm, d_.sessions, d_.rules, d_.botTriggers, d_.templates, d_.webhooks},
               options_.companyId, options_.placeholders),
      completion_(ReplyCompletionDeps{d_.log, d_.clock, d_.lifecycle, d_.db, d_.client, d_.replies, d_.ownership,
                                      d_.sessions, d_.crm, d_.webhooks, d_.ai, metrics_},
                  ReplyCompletionOptions{options_.models, options_.roomTypes}),
      voiceNotes_(d_.log, d_.clock, d_.lifecycle, d_.client, d_.transcriber, options_.voiceNotes,
                  options_.incomingMediaDir),
      intake_(d_.log, d_.lifecycle, d_.clock, d_.journal,
              GuestIntakeOptions{options_.mergeBursts, options_.journalReplayMaxAge, options_.backlogMaxAge},
              [this](const std::vector<wa::MessageEvent>& turn, const std::string& nomorWA,
                     const GuestIntake::Settle& settle) { handleGuestTurn(turn, nomorWA, settle); },
              [this](const wa::MessageEvent& evt, const std::string& nomorWA, GuestIntake::Unanswered why) {
                // Written too long ago to answer now: what a late delivery gets.
                if (why == GuestIntake::Unanswered::Late) return handOverStaleMessage(evt, nomorWA);
                // Accepted before a crash: its text may be stored already.
                if (d_.offlineGate && d_.offlineGate->prosesJikaOffline(evt, nomorWA)) return;
                d_.log.line("[WARN] Pesan tamu {} belum terjawab sebelum proses berhenti, mohon ditindaklanjuti staf: {}",
                            nomorWA, truncateChars(evt.Message.text(), 200));
              }) {}

void MessagePipeline::handleMessage(const wa::MessageEvent& evt) {
  if (auto work = admit(evt)) work();
}

std::function<void()> MessagePipeline::admit(const wa::MessageEvent& evt) {
  // Only one-to-one chats with a person reach either branch: a macro keyword typed by the hotel
  // in a group must not post the macro there, and groups, status updates and channels are never
  // guests.
  if (evt.Info.IsGroup || !evt.Info.Chat.isPersonChat()) return {};
  metrics_.countReceived(evt.Message, evt.Info.IsFromMe);
  const TimePoint startup = d_.lifecycle.startupTime();
  // Shutdown has begun (WhatsApp's library still delivers until it is disconnected): a guest's
  // message is kept in the journal for the next start, and nothing is started now.
  const bool stopping = d_.lifecycle.isShuttingDown();

  if (evt.Info.IsFromMe) {
    if (stopping) {
      // The journal keeps guests' messages only; the staff branch writes to the panel's
      // database, which the shutdown closes after the last wait for workers.
      d_.log.raw("[SHUTDOWN] Pesan baru diabaikan — bot sedang dalam proses shutdown.");
      return {};
    }
    // The hotel's own messages count whatever their age: a reply staff typed on the phone while
    // the assistant was away still hands the chat to staff. They keep their order per chat
    // (a reply, then "!selesai"), so each chat's staff messages run one after another.
    const bool stale = evt.Info.Timestamp < std::chrono::floor<std::chrono::seconds>(startup);
    return staffLanes_.post(evt.Info.Chat.User, [this, evt, stale] { handleStaffMessage(evt, stale); });
  }

  // The hotel's own number is never a guest, even where WhatsApp does not mark the message as
  // the account's own (a chat with itself): answering it would have the bot talk to itself.
  // Addressed by its linked identity, the account's number is the sender's alternative address.
  if (const auto own = d_.client.ownID(); own && !own->User.empty() &&
                                          (evt.Info.Sender.User == own->User || evt.Info.Chat.User == own->User ||
                                           evt.Info.SenderAlt.User == own->User)) {
    d_.log.line("[SKIP] Pesan dari nomor hotel sendiri ({}) bukan pesan tamu.", evt.Info.Sender.toString());
    return {};
  }

  const BacklogWindow::Age age = d_.backlog ? d_.backlog->classify(evt.Info.Timestamp, startup)
                                 : evt.Info.Timestamp < std::chrono::floor<std::chrono::seconds>(startup)
                                     ? BacklogWindow::Age::Old
                                     : BacklogWindow::Age::Live;
  if (age == BacklogWindow::Age::Old) {
    const TimePoint boundary = d_.backlog ? d_.backlog->liveFrom().value_or(startup) : startup;
    d_.log.line("[SKIP] Pesan lama diabaikan — ts: {} (startup: {})", formatLocal(evt.Info.Timestamp, "%H:%M:%S"),
                formatLocal(std::chrono::floor<std::chrono::seconds>(boundary), "%H:%M:%S"));
    return {};
  }
  const std::string nomorWA = guestNumber(evt.Info);
  if (stopping) {
    keepForNextStart(evt, nomorWA);
    return {};
  }
  if (age == BacklogWindow::Age::Stale) {
    if (d_.journal) {
      auto fresh = d_.journal->accept(evt, nomorWA);
      if (fresh && !*fresh) return {};  // delivered again: handed over already
    }
    return [this, evt, nomorWA] {
      handOverStaleMessage(evt, nomorWA);
      if (d_.journal) (void)d_.journal->markDone({evt});
    };
  }
  if (d_.backlog) d_.backlog->alive();
  return intake_.admit(evt, nomorWA);
}

void MessagePipeline::keepForNextStart(const wa::MessageEvent& evt, const std::string& nomorWA) {
  auto fresh = d_.journal ? d_.journal->accept(evt, nomorWA) : Result<bool>(false);
  if (!fresh) d_.log.line("[WARN] Gagal mencatat pesan {} di jurnal: {}", nomorWA, fresh.error().message);
  if (!d_.journal || !fresh) {
    d_.log.raw("[SHUTDOWN] Pesan baru diabaikan — bot sedang dalam proses shutdown.");
    return;
  }
  if (!*fresh) {
    d_.log.line("[SKIP] Pesan {} dari {} sudah diterima sebelumnya.", evt.Info.ID, nomorWA);
    return;
  }
  // Unfinished in the journal: the next start answers it (or, written too long ago by then,
  // hands it on like a late delivery).
  d_.log.line("[SHUTDOWN] Pesan {} dari {} disimpan; dijawab setelah bot berjalan lagi.", evt.Info.ID, nomorWA);
}

size_t MessagePipeline::reserveJournalReplay() {
  return intake_.reserveJournalReplay([this](const wa::MessageInfo& info) { return guestNumber(info); });
}

void MessagePipeline::startJournalReplay() { intake_.startJournalReplay(); }

void MessagePipeline::handOverStaleMessage(const wa::MessageEvent& evt, const std::string& nomorWA) {
  d_.log.line("[SKIP] Pesan {} dari {} terlambat diterima ({}); tidak dijawab otomatis.", evt.Info.ID, nomorWA,
              formatLocal(evt.Info.Timestamp, "%H:%M:%S"));
  // Closed: the offline queue records it and answers at the opening.
  if (d_.offlineGate && d_.offlineGate->prosesJikaOffline(evt, nomorWA)) return;
  std::string text, mediaUrl, mediaType;
  extractTextAndMedia(evt, text, mediaUrl, mediaType);
  if (text.empty() && mediaUrl.empty()) return;
  recordGuestRow(nomorWA, text, mediaUrl, mediaType);
  d_.log.line("[WARN] Pesan tamu {} diterima terlambat saat bot tidak terhubung, mohon ditindaklanjuti staf: {}",
              nomorWA, truncateChars(text, 200));
}

std::string MessagePipeline::guestNumber(const wa::MessageInfo& received) {
  // The hotel's own number is never the phone number of a guest's linked identity: a staff
  // reply typed in a LID chat can come with the account's own number as the chat's alternative
  // address, and taking it would file the guest's conversation under the hotel.
  const auto own = d_.client.ownID();
  const bool ownAlt = own && !own->User.empty() && received.SenderAlt.User == own->User;
  wa::MessageInfo withoutOwnAlt;
  if (ownAlt) {
    withoutOwnAlt = received;
    withoutOwnAlt.SenderAlt = wa::JID{};
  }
  const wa::MessageInfo& info = ownAlt ? withoutOwnAlt : received;
  std::string nomor = wa::personNumber(info);
  if (!wa::numberIsHidden(info)) return nomor;
  bool first;
  {
    MutexLock lock(warnedMutex_);
    first = hiddenNumbersWarned_.insert(nomor).second;
    if (hiddenNumbersWarned_.size() > kMaxHiddenNumbersWarned) hiddenNumbersWarned_.clear();
  }
  if (first)
    d_.log.line("[WARN] Nomor telepon tamu {} tidak diketahui (alamat LID); tamu dicatat dengan nomor LID.",
                info.IsFromMe ? info.Chat.toString() : info.Sender.toString());
  return nomor;
}

void MessagePipeline::handleStaffMessage(const wa::MessageEvent& evt, bool stale) {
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
    if (d_.readReceipts) d_.readReceipts->takenByStaff(nomor);
    d_.replies.sendReply(evt, fmt::format("[BOT] Handover aktif untuk {}. Bot diam, Guest Services aktif.", nomor));
    return;
  }
  const std::string nomor = guestNumber(evt.Info);
  if (evt.Message.AudioMessage && !nomor.empty() && !(d_.client.ownID() && nomor == d_.client.ownID()->User)) {
    // Staff's own voice note to a guest: kept in the history, never transcribed or answered.
    const std::string url = voiceNotes_.keep(evt);
    if (!url.empty()) {
      if (Status saved = d_.crm.recordChatHistoryWithMedia(nomor, "guest_services", "", url, "audio"); !saved)
        d_.log.line("[WARN] Gagal simpan pesan suara Layanan Tamu ke DB: {}", saved.error().message);
      else
        d_.log.line("[GUEST_SERVICES] Pesan suara ke {} tersimpan: {}", nomor, url);
    }
    return;
  }
  if (text.empty() || nomor.empty()) return;
  if (const auto own = d_.client.ownID(); own && nomor == own->User) {
    // The account's chat with itself: notes, not a reply to a guest.
    d_.log.line("[SKIP] Pesan staf di chat nomor hotel sendiri ({}) bukan balasan ke tamu.", nomor);
    return;
  }

  if (auto macro = d_.botTriggers.cariBotTrigger(normalizeText(text))) {
    if (stale) {
      // Typed while the assistant was away: staff saw no macro go out then, and sending it to
      // the guest now, late and unasked, would speak for them.
      d_.log.line("[ADMIN MACRO] Trigger '{}' diketik sebelum bot berjalan; tidak dikirim ke {}.", macro->keyword,
                  nomor);
    } else {
      d_.log.line("[ADMIN MACRO] Trigger match: '{}'", macro->keyword);
      (void)d_.replies.sendReply(evt, macro->reply);
    }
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
    if (!bytes) {
      // The text (a caption) is still handled; only the file is missing.
      d_.log.line("[WARN] Media {} dari {} tidak diunduh: {}", mediaType, wa::personNumber(evt.Info),
                  bytes.error().message);
      return;
    }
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
  if (m.VideoMessage) {
    // Handled as an image with a caption is: the caption is the text, the file is kept.
    text = m.VideoMessage->Caption;
    mediaType = "video";
    save(m.VideoMessage->Media, fmt::format("{}.mp4", nanos));
    return;
  }
  if (m.DocumentMessage) {
    text = m.DocumentMessage->Caption.empty() ? m.DocumentMessage->Title : m.DocumentMessage->Caption;
    mediaType = "document";
    // The guest's file name reduced to its last path element (never a folder step).
    std::string_view name = m.DocumentMessage->FileName;
    if (size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
    save(m.DocumentMessage->Media, fmt::format("{}_{}", nanos, name));
    return;
  }
  if (m.AudioMessage) {
    // A voice note answered by nobody (a late delivery): kept for staff, not transcribed.
    mediaType = "audio";
    mediaUrl = voiceNotes_.keep(evt);
  }
}

bool MessagePipeline::answerUnheardVoiceNote(const wa::MessageEvent& evt, const std::string& nomorWA,
                                             const HeardVoiceNote& heard) {
  // The note stays in the history (the audio without text) for staff to listen to.
  if (!heard.mediaUrl.empty()) recordGuestRow(nomorWA, "", heard.mediaUrl, "audio");
  // Only while the bot owns the chat: in a conversation staff hold, staff hear the note
  // themselves and the bot stays silent as it does for a typed text.
  if (d_.ownership.getOwnerState(nomorWA) != kStateBot) return true;
  if (!voiceNotes_.fallbackDue(nomorWA)) {
    d_.log.line("[VN] Permintaan mengetik sudah dikirim ke {} dalam 10 menit terakhir; tidak dikirim lagi.", nomorWA);
    return true;
  }
  (void)d_.client.sendChatPresence(evt.Info.Chat, wa::ChatPresence::Composing);
  d_.clock.pause(800ms, d_.lifecycle.appToken());
  const std::string& pesan = voiceNotes_.fallbackText();
  if (!d_.client.sendText(evt.Info.Chat, pesan)) return false;  // not settled: answered after the next start
  voiceNotes_.fallbackSent(nomorWA);
  (void)d_.crm.recordChatHistory(nomorWA, "model", pesan);
  return true;
}

void MessagePipeline::recordGuestRow(const std::string& nomorWA, const std::string& text, const std::string& mediaUrl,
                                     const std::string& mediaType) {
  // A guest whose first message is a photo (or a late one) has no guest row yet, and the history
  // store keeps no row without one: the row is made first so the message is kept.
  {
    MutexLock lock(d_.crm.profilTamuMutex());
    (void)d_.crm.getOrCreateProfilTamu(nomorWA);
  }
  const Status s = mediaUrl.empty() ? d_.crm.recordChatHistory(nomorWA, "user", text)
                                    : d_.crm.recordChatHistoryWithMedia(nomorWA, "user", text, mediaUrl, mediaType);
  if (!s)
    d_.log.line("[WARN] Gagal simpan {} tamu {} ke riwayat: {}", mediaUrl.empty() ? "pesan" : "media", nomorWA,
                s.error().message);
}

void MessagePipeline::handleGuestTurn(const std::vector<wa::MessageEvent>& messages, const std::string& nomorWA,
                                      const GuestIntake::Settle& settle) {
  // Each text passes the gates and the rule steps on its own, in order, as it would alone; the
  // texts no rule answered are put to the model together, once, after the rule answers. A guest
  // who thanks and asks in two quick messages gets the thanks answered and the question asked.
  // Each text is settled (marked done in the journal) right after its own answer went out, so a
  // crash at the model does not send the rule answers of the burst again.
  struct Unanswered {
    GuestTurn turn;
    CascadeResult result;
  };
  std::vector<Unanswered> unanswered;
  // The messages an answer was delivered to are marked read; the others are remembered until
  // staff take the chat.
  std::vector<wa::MessageEvent> answered;
  auto markAnswered = [&] {
    if (d_.readReceipts) d_.readReceipts->answered(nomorWA, answered);
  };
  for (const auto& evt : messages) {
    if (d_.lifecycle.isShuttingDown()) break;  // what is left stays in the journal
    if (d_.readReceipts) d_.readReceipts->received(nomorWA, evt.Info);
    d_.log.line("[OWNER] State {} = {}", nomorWA, d_.ownership.getOwnerState(nomorWA));
    // A voice note's transcript is the guest's text from here on, as if typed: through the
    // working-hours gate, the rules and the model, with the audio kept beside it in the history.
    std::optional<GuestRow> spoken;
    if (evt.Message.AudioMessage) {
      HeardVoiceNote heard = voiceNotes_.hear(evt, nomorWA);
      if (heard.outcome != VoiceOutcome::Ok) {
        if (answerUnheardVoiceNote(evt, nomorWA, heard)) settle({evt});
        continue;
      }
      spoken = GuestRow{std::move(heard.text), std::move(heard.mediaUrl), "audio"};
      if (spoken->mediaUrl.empty()) spoken->mediaType.clear();
    }
    const GuestRow* said = spoken ? &*spoken : nullptr;
    // Outside working hours every message is recorded and counted in the queue on its own.
    if (d_.offlineGate && d_.offlineGate->prosesJikaOffline(evt, nomorWA, said)) {
      settle({evt});
      continue;
    }
    PreparedTurn prepared = prepareGuestTurn(evt, nomorWA, said);
    if (!prepared.turn) {
      if (prepared.settled) settle({evt});
      continue;
    }
    GuestTurn& turn = *prepared.turn;
    CascadeResult result = cascade_.runRules(turn);
    if (result.reply.empty()) {
      // Its history row now, in the order the guest wrote, before the rows of the texts after it
      // that a rule answers; the model turn stores only its answer.
      if (Status rec = d_.crm.recordGuestRow(nomorWA, turn.row()); !rec)
        d_.log.line("[WARN] Gagal simpan riwayat user ke DB: {}", rec.error().message);
      unanswered.push_back({std::move(turn), std::move(result)});
      continue;
    }
    // A voice note stays in the history whichever rule answered it.
    if (!result.recorded && !turn.mediaUrl.empty()) recordGuestRow(nomorWA, turn.text, turn.mediaUrl, turn.mediaType);
    if (completion_.deliverRuleAnswer(turn, result.reply, result.step)) {
      settle({evt});
      answered.push_back(evt);
    }
  }
  if (unanswered.empty() || d_.lifecycle.isShuttingDown()) {
    markAnswered();
    return;
  }

  ModelTurn model{unanswered.back().turn, {}, {}, {}, false};
  for (const auto& u : unanswered) {
    if (!model.text.empty()) model.text += "\n";
    model.text += u.turn.text;
    model.parts.push_back(u.turn.text);
    if (!u.result.hint.empty()) {
      if (!model.hint.empty()) model.hint += "\n";
      model.hint += u.result.hint;
    }
    model.complaint = model.complaint || u.result.complaint;
  }
  if (unanswered.size() > 1) d_.log.line("[INFO] {} pesan beruntun dari {} dijawab sekaligus.", unanswered.size(), nomorWA);
  if (completion_.answerWithModel(model)) {
    std::vector<wa::MessageEvent> done;
    for (const auto& u : unanswered) done.push_back(u.turn.evt);
    settle(done);
    answered.insert(answered.end(), done.begin(), done.end());
  }
  markAnswered();
}

MessagePipeline::PreparedTurn MessagePipeline::prepareGuestTurn(const wa::MessageEvent& evt, const std::string& nomorWA,
                                                               const GuestRow* spoken) {
  const wa::JID& chat = evt.Info.Chat;
  const TimePoint startedAt = d_.clock.now();
  std::string text, mediaUrl, mediaType;
  if (spoken)
    text = spoken->text;  // its audio goes with the text's own history row, not a row of its own
  else
    extractTextAndMedia(evt, text, mediaUrl, mediaType);
  if (text.empty()) return {};

  GuestTurn turn{evt, nomorWA, text, normalizeText(text), startedAt};
  if (spoken) {
    turn.mediaUrl = spoken->mediaUrl;
    turn.mediaType = spoken->mediaType;
  }
  turn.menuRequest = isMenuRequest(turn.normalised);
  if (turn.menuRequest) d_.ownership.kembalikanKeBotViaMenu(nomorWA, turn.normalised);

  if (!d_.ownership.handleCustomerTurn(nomorWA)) {
    d_.log.line("[OWNER] Bot diam untuk {} (state: {})", nomorWA, d_.ownership.getOwnerState(nomorWA));
    return {};
  }

  d_.log.line("[MASUK] Dari: {:<25} | Isi: {}", evt.Info.Sender.toString(), text);
  if (!mediaUrl.empty()) {
    recordGuestRow(nomorWA, text, mediaUrl, mediaType);
  }

  SesiChatLookup lookup = d_.sessions.getOrCreate(nomorWA);
  turn.sesi = lookup.sesi;
  if (lookup.paused) {
    if (!turn.menuRequest) {
      std::string pesan = isBlank(lookup.pauseMessage) ? kDefaultPauseReminder : lookup.pauseMessage;
      d_.log.line("[INFO] Bot sedang jeda (paused) untuk {}, mengirimkan eskalasi reminder.", nomorWA);
      d_.webhooks.startEscalationReminder(nomorWA, text, evt.Info.ID);
      (void)d_.client.sendChatPresence(chat, wa::ChatPresence::Composing);
      d_.clock.pause(1s, d_.lifecycle.appToken());
      if (!d_.client.sendText(chat, pesan)) {
        // Not settled: the text stays in the journal and is answered after the next start (a
        // shutdown disconnects WhatsApp before the turns end). Nothing is recorded, so the
        // replay stores the exchange once.
        return PreparedTurn{std::nullopt, false};
      }
      (void)d_.crm.recordGuestRow(nomorWA, turn.row());
      (void)d_.crm.recordChatHistory(nomorWA, "model", pesan);
      return {};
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
  // Names come from the guest: whatever they carry stays text in the replies they fill.
  turn.guest = GuestContext{wa::neutraliseMarkers(turn.profil.Nama), wa::neutraliseMarkers(evt.Info.PushName),
                            turn.profil.KunjunganKe};

  (void)d_.client.sendChatPresence(chat, wa::ChatPresence::Composing);
  return PreparedTurn{std::move(turn), true};
}

}  // namespace velmora
