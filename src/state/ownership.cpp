/*
 * Keeps one in-memory entry per sender number that decides whether the bot or the staff answers,
 * and mirrors staff ownership in the hand-over table. Events change an entry under the exclusive
 * ownerMutex; the row writes, history writes and sends that some of them need come after the lock
 * is released. Memory therefore changes first, and a failed write leaves the new state standing.
 * Two clocks run side by side: WaitingSince times the staff's response as guest messages come in,
 * while LastTouched is what the periodic sweep measures. loadHandoverDariDB refills the map from
 * the table with HUMAN entries.
 */
#include "state/ownership.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace velmora {

namespace {

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
double minutes(Duration d) { return std::chrono::duration<double, std::ratio<60>>(d).count(); }
double hours(Duration d) { return std::chrono::duration<double, std::ratio<3600>>(d).count(); }

constexpr const char* kClosingText =
    "Terima kasih telah menghubungi Le Velmora Hotel & Convention Tarunga. Apabila masih ada yang ingin ditanyakan, "
    "kami siap membantu kapan saja. 😊✨";

}  // namespace

OwnershipTable::OwnershipTable(const Clock& clock, Logger& log, Lifecycle& lifecycle, HandoverStore& handover,
                               SesiChatStore& sessions, CrmRepository& crm, const AiConfigStore& aiConfig,
                               OwnershipSettings settings, OwnershipMessaging messaging)
    : clock_(clock),
      log_(log),
      lifecycle_(lifecycle),
      handover_(handover),
      sessions_(sessions),
      crm_(crm),
      aiConfig_(aiConfig),
      settings_(settings),
      messaging_(std::move(messaging)) {}

// Lookup and insertion are one step: try_emplace leaves an existing entry alone and otherwise
// default-constructs one, which starts as BOT. Stamping LastTouched here means that every caller
// also postpones the sweep's expiry of the entry. The reference is valid only while the caller
// keeps ownerMutex, since the sweep may erase entries.
ConversationOwner& OwnershipTable::getOrCreateOwnerLocked(const std::string& nomorWA, TimePoint now) {
  auto [it, inserted] = conversationOwners.try_emplace(nomorWA);
  it->second.LastTouched = now;
  return it->second;
}

// Uses find, so asking about an unknown number adds no entry, and LastTouched stays as it was:
// polling the state does not keep an entry from expiring. The text is returned as a copy made
// under the lock.
std::string OwnershipTable::getOwnerState(const std::string& nomorWA) const {
  ReaderMutexLock lock(ownerMutex);
  auto it = conversationOwners.find(nomorWA);
  return it == conversationOwners.end() ? std::string(kStateBot) : it->second.State;
}

bool OwnershipTable::handleCustomerTurn(const std::string& nomorWA) {
  // Both results are decided under the lock and acted on after it, so the row release is started
  // without holding ownerMutex.
  bool resetRow = false;
  bool answer = false;
  {
    WriterMutexLock lock(ownerMutex);
    const TimePoint now = clock_.now();
    ConversationOwner& o = getOrCreateOwnerLocked(nomorWA, now);
    o.LastCustomerMessage = now;
    if (o.State == kStateHuman) {
      // This message starts the response clock and gets no bot answer. Later messages leave
      // WaitingSince alone, so a guest who keeps writing does not push the time-out back.
      o.State = kStateWaitingHuman;
      o.WaitingSince = now;
      log_.line("[OWNER] HUMAN -> WAITING_HUMAN (nomor: {})", nomorWA);
    } else if (o.State == kStateWaitingHuman) {
      const Duration elapsed = now - o.WaitingSince;
      // With the default limit of 180 s and a first message at 0 s, one at 100 s stays silent,
      // while one at exactly 180 s is no longer below the limit and goes to the bot. The switch
      // happens only when a message arrives; a guest who stays quiet is left to the sweep.
      if (elapsed < settings_.humanResponseTimeout) {
        log_.line("[OWNER] WAITING_HUMAN masih aktif ({:.0f}s / {:.0f}s, nomor: {})", seconds(elapsed),
                  seconds(settings_.humanResponseTimeout), nomorWA);
      } else {
        log_.line("[OWNER] WAITING_HUMAN -> BOT (timeout {:.0f}s, nomor: {})", seconds(elapsed), nomorWA);
        o.State = kStateBot;
        resetRow = true;
        answer = true;
      }
    } else {
      answer = true;
    }
  }
  if (resetRow) {
    resetHandoverInBackground(nomorWA);
  }
  return answer;
}

void OwnershipTable::resetHandoverInBackground(const std::string& nomorWA) {
  // nomorWA is captured by value because the task can outlive the caller's string.
  lifecycle_.spawnCounted([this, nomorWA] {
    if (auto res = handover_.resetHandoverDB(nomorWA); !res)
      log_.line("[WARN] Gagal reset owner di DB: {}", res.error().message);
  });
}

void OwnershipTable::handleGuestServiceMessage(const std::string& nomorWA) {
  WriterMutexLock lock(ownerMutex);
  const TimePoint now = clock_.now();
  ConversationOwner& o = getOrCreateOwnerLocked(nomorWA, now);
  // Copied, not referenced, because the next line overwrites the state that the log line reports.
  const std::string previous = o.State;
  // A WAITING_HUMAN entry becomes HUMAN again too, so the guest's next message starts a new
  // response clock.
  o.State = kStateHuman;
  o.LastHumanReply = now;
  log_.line("[OWNER] Guest Services membalas → {} -> HUMAN (nomor: {})", previous, nomorWA);
  // Still under ownerMutex, which comes before the session locks in the lock order.
  sessions_.touch(nomorWA);
}

void OwnershipTable::aktifkanHandoverOwner(const std::string& nomorWA, const std::string& chatJID) {
  {
    WriterMutexLock lock(ownerMutex);
    const TimePoint now = clock_.now();
    ConversationOwner& o = getOrCreateOwnerLocked(nomorWA, now);
    const std::string previous = o.State;
    o.State = kStateHuman;
    o.LastHumanReply = now;
    log_.line("[OWNER] {} -> HUMAN via [BUTUH_CS] (nomor: {})", previous, nomorWA);
  }
  // The row is saved before the notice goes out, but a failed save is only logged: the guest still
  // gets the notice and the number stays HUMAN in memory.
  if (auto res = handover_.simpanHandoverDB(nomorWA); !res)
    log_.line("[WARN] Gagal simpan handover ke DB: {}", res.error().message);

  const std::string notice = handoverNotice();
  if (messaging_.sendReplyJID) messaging_.sendReplyJID(chatJID, notice);
  // The notice belongs to the conversation; losing its history row is not worth a warning.
  (void)crm_.recordChatHistory(nomorWA, kRoleModel, notice);
}

std::string OwnershipTable::handoverNotice() const {
  // Builds a link from the prefix and the department's number. Without a getContact callable the
  // number is empty text, so calling an unset std::function, which would throw, is avoided.
  auto contact = [&](const char* key) {
    return std::string(kClickToChatPrefix) + (messaging_.getContact ? messaging_.getContact(key) : std::string());
  };
  return "Terima kasih atas pesan Anda. Agar kami dapat memberikan informasi dan pelayanan yang lebih tepat, saat ini "
         "pesan Anda sedang kami hubungkan langsung dengan Layanan Tamu (Guest Services) kami. Mohon kesediaannya "
         "untuk menunggu sejenak. 🙏\n\nSementara itu, Anda juga dapat menghubungi kami langsung melalui:\n📋 Reservasi: " +
         contact("reservasi") + "\n" + "💼 Sales & Event: " + contact("sales") + "\n" +
         "🏨 Guest Services: " + contact("fo") + "\n" + "🍽\uFE0F Restoran: " + contact("resto") + "\n\n" +
         "Ketik *0* kapan saja jika ingin kembali ke menu utama bot.";
}

void OwnershipTable::forceOwnerHuman(const std::string& nomorWA) {
  {
    WriterMutexLock lock(ownerMutex);
    const TimePoint now = clock_.now();
    ConversationOwner& o = getOrCreateOwnerLocked(nomorWA, now);
    const std::string previous = o.State;
    o.State = kStateHuman;
    o.LastHumanReply = now;
    log_.line("[MANUAL] {} -> HUMAN (nomor: {})", previous, nomorWA);
  }
  if (auto res = handover_.simpanHandoverDB(nomorWA); !res)
    log_.line("[WARN] Gagal simpan handover ke DB: {}", res.error().message);
}

void OwnershipTable::forceOwnerBot(const std::string& nomorWA, const std::string& chatJID) {
  {
    WriterMutexLock lock(ownerMutex);
    ConversationOwner& o = getOrCreateOwnerLocked(nomorWA, clock_.now());
    const std::string previous = o.State;
    o.State = kStateBot;
    log_.line("[MANUAL] {} -> BOT (nomor: {})", previous, nomorWA);
  }
  if (auto res = handover_.resetHandoverDB(nomorWA); !res)
    log_.line("[WARN] Gagal reset owner di DB: {}", res.error().message);
  // The session and the stored history have to go together: SesiChatStore seeds a missing session
  // from that history, so removing the session alone would bring the old turns back with the
  // guest's next message.
  sessions_.remove(nomorWA);
  if (auto res = crm_.deleteChatHistory(nomorWA); !res)
    log_.line("[WARN] Gagal hapus riwayat chat dari DB: {}", res.error().message);
  if (messaging_.sendReplyJID) messaging_.sendReplyJID(chatJID, kClosingText);
}

bool OwnershipTable::kembalikanKeBotViaMenu(const std::string& nomorWA, const std::string& teksNormal) {
  {
    WriterMutexLock lock(ownerMutex);
    // find instead of getOrCreateOwnerLocked, so a menu request from an unknown number adds no
    // entry. The early returns also leave LastTouched unchanged and start no row release.
    auto it = conversationOwners.find(nomorWA);
    if (it == conversationOwners.end()) return false;
    ConversationOwner& o = it->second;
    if (o.State != kStateHuman && o.State != kStateWaitingHuman) return false;
    o.State = kStateBot;
    o.LastTouched = clock_.now();
    log_.line("[OWNER] Tamu memilih kembali ke menu ('{}') -> Kembalikan ke StateBot (nomor: {})", teksNormal,
              nomorWA);
  }
  // The guest is answered at once; the row release follows on its own task.
  lifecycle_.spawnCounted([this, nomorWA] { (void)handover_.resetHandoverDB(nomorWA); });
  return true;
}

void OwnershipTable::applyConversationOwnerTTL() {
  const TimePoint now = clock_.now();

  // Read afresh at every sweep. Not above zero means "not set": one hour. A value of centuries
  // would overflow the nanosecond duration, so it is capped at a hundred years.
  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
  // A setting of 1800 gives 30 minutes; 0 or a negative value gives one hour. The cap is
  // 3,153,600,000 s, about 3.15e18 ns, which still fits a signed 64-bit count (about 9.22e18).
  const int64_t timeoutSecs = aiConfig_.current()->Whatsapp.TimeoutHandover;
  const Duration staffLimit = timeoutSecs > 0 ? Duration(std::chrono::seconds(std::min(timeoutSecs, kMaxSeconds)))
                                              : kDefaultHandoverTimeout;

  // Numbers are copied out because the rows are released after the lock, when other threads may
  // already have changed or erased the entries.
  std::vector<std::string> toReset;
  {
    WriterMutexLock lock(ownerMutex);
    for (auto it = conversationOwners.begin(); it != conversationOwners.end();) {
      ConversationOwner& o = it->second;
      // now was read before waiting for the lock, so an entry touched in between has a negative
      // age and counts as fresh.
      const Duration age = now - o.LastTouched;
      if (o.State == kStateBot) {
        if (age > settings_.ttlOwnerBot) {
          log_.line("[TTL] BOT entry dihapus (idle {:.0f}h, nomor: {})", hours(age), it->first);
          // erase returns the next iterator, so continue must skip the ++it below. The log line
          // comes first because it reads the key being erased.
          it = conversationOwners.erase(it);
          continue;
        }
      } else if (age > staffLimit) {
        if (o.State == kStateHuman)
          log_.line("[TTL] AUTO-EXPIRE: HUMAN -> BOT (idle {:.1f}h, nomor: {})", hours(age), it->first);
        else
          log_.line("[TTL] WAITING_HUMAN -> BOT (expired {:.0f}m, nomor: {})", minutes(age), it->first);
        // The entry stays in the map as BOT with its old LastTouched, so its idle time keeps
        // adding up towards ttlOwnerBot and a later sweep can remove it.
        o.State = kStateBot;
        toReset.push_back(it->first);
      }
      ++it;
    }
  }

  for (const std::string& nomor : toReset) {
    if (auto res = handover_.resetHandoverDB(nomor); !res)
      log_.line("[WARN] TTL: Gagal reset handover DB untuk {}: {}", nomor, res.error().message);
  }
}

Status OwnershipTable::loadHandoverDariDB() {
  auto numbers = handover_.loadActiveNumbers();
  if (!numbers) return tl::unexpected(numbers.error());
  int loaded = 0;
  {
    WriterMutexLock lock(ownerMutex);
    const TimePoint now = clock_.now();
    for (const std::string& nomor : *numbers) {
      ConversationOwner fresh;
      fresh.State = kStateHuman;
      fresh.LastHumanReply = now;
      // Idle time counts from the restore, so a restored number gets the full staff limit again
      // however old its row is.
      fresh.LastTouched = now;
      conversationOwners.insert_or_assign(nomor, fresh);
      ++loaded;
    }
  }
  if (loaded > 0) log_.line("[OWNER] {} sesi HUMAN dimuat dari DB.", loaded);
  return ok();
}

OwnerCounts OwnershipTable::countByState() const {
  OwnerCounts counts;
  ReaderMutexLock lock(ownerMutex);
  for (const auto& [nomor, o] : conversationOwners) {
    // Anything that is neither HUMAN nor WAITING_HUMAN counts as bot, so the three figures always
    // add up to the map's size.
    if (o.State == kStateHuman)
      ++counts.human;
    else if (o.State == kStateWaitingHuman)
      ++counts.waitingHuman;
    else
      ++counts.bot;
  }
  return counts;
}

std::optional<ConversationOwner> OwnershipTable::findOwner(const std::string& nomorWA) const {
  ReaderMutexLock lock(ownerMutex);
  auto it = conversationOwners.find(nomorWA);
  if (it == conversationOwners.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora
