#include "pipeline/guest_intake.hpp"

#include "core/text.hpp"

namespace velmora {

GuestIntake::GuestIntake(Logger& log, Lifecycle& lifecycle, const Clock& clock, IntakeJournal* journal,
                         GuestIntakeOptions options, TurnHandler handleTurn, StaleHandler handleStale)
    : log_(log),
      lifecycle_(lifecycle),
      clock_(clock),
      journal_(journal),
      options_(options),
      handleTurn_(std::move(handleTurn)),
      handleStale_(std::move(handleStale)) {}

bool GuestIntake::inFlight(const std::string& nomorWA) const {
  MutexLock lock(mu_);
  return processingMap.count(nomorWA) > 0;
}

std::function<void()> GuestIntake::admit(const wa::MessageEvent& evt, const std::string& nomorWA) {
  if (journal_) {
    auto fresh = journal_->accept(evt, nomorWA);
    if (!fresh) {
      log_.line("[WARN] Gagal mencatat pesan {} di jurnal: {}", nomorWA, fresh.error().message);
    } else if (!*fresh) {
      // WhatsApp delivers a message again when its receipt was lost (a reconnect, a restart):
      // the first copy was answered, or is being answered.
      log_.line("[SKIP] Pesan {} dari {} sudah diterima sebelumnya.", evt.Info.ID, nomorWA);
      return {};
    }
  }
  if (!takeInFlightOrWait(evt, nomorWA)) return {};
  return [this, evt, nomorWA] {
    // The task may have waited for a thread of the guest pool. Once shutdown has begun a turn
    // is no longer started: the message (and whatever queued behind it) stays unfinished in the
    // journal and is answered after the next start.
    if (lifecycle_.isShuttingDown()) {
      releaseSlot(nomorWA);
      return;
    }
    runGuestTurns({evt}, nomorWA);
  };
}

void GuestIntake::releaseSlot(const std::string& nomorWA) {
  MutexLock lock(mu_);
  waitingMessages.erase(nomorWA);
  processingMap.erase(nomorWA);
}

bool GuestIntake::takeInFlightOrWait(const wa::MessageEvent& evt, const std::string& nomorWA) {
  size_t waiting = 0;
  {
    MutexLock lock(mu_);
    if (processingMap.emplace(nomorWA, true).second) return true;
    auto& queue = waitingMessages[nomorWA];
    if (queue.size() < kMaxWaitingPerSender) {
      queue.push_back(evt);
      waiting = queue.size();
    }
  }
  if (waiting > 0) {
    log_.line("[INFO] {} masih diproses, pesan baru diantrikan ({} menunggu).", nomorWA, waiting);
    return false;
  }
  log_.line("[SKIP] {} masih diproses, pesan baru diabaikan.", nomorWA);
  if (journal_) (void)journal_->markDone({evt});  // refused on purpose: nothing to answer later
  return false;
}

std::vector<wa::MessageEvent> GuestIntake::nextTurnOrRelease(const std::string& nomorWA) {
  MutexLock lock(mu_);
  std::vector<wa::MessageEvent> turn;
  auto it = waitingMessages.find(nomorWA);
  // Once shutdown has begun nothing new is taken up: WhatsApp is going away, and what waits is
  // still in the journal for the next start.
  if (it != waitingMessages.end() && !it->second.empty() && !lifecycle_.isShuttingDown()) {
    auto& queue = it->second;
    const size_t take = options_.mergeBursts ? queue.size() : 1;
    for (size_t i = 0; i < take; ++i) {
      turn.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    return turn;
  }
  if (it != waitingMessages.end()) waitingMessages.erase(it);
  processingMap.erase(nomorWA);
  return turn;
}

void GuestIntake::runGuestTurns(std::vector<wa::MessageEvent> turn, const std::string& nomorWA) {
  // The slot is released on every way out; messages that waited behind this one are handled
  // here, turn after turn. Each message is marked done in the journal as soon as the turn has
  // settled it (after its send), not at the end of the turn.
  const Settle settle = [this, &nomorWA](const std::vector<wa::MessageEvent>& settled) {
    if (!journal_) return;
    if (Status s = journal_->markDone(settled); !s)
      log_.line("[WARN] Gagal menandai pesan {} selesai di jurnal: {}", nomorWA, s.error().message);
  };
  try {
    while (!turn.empty()) {
      handleTurn_(turn, nomorWA, settle);
      turn = nextTurnOrRelease(nomorWA);
    }
  } catch (const std::exception& e) {
    // Nothing here throws by design; should a library still do so, the sender must not stay
    // locked out and the process must not end.
    log_.line("[ERROR] Gagal memproses pesan dari {}: {}", nomorWA, e.what());
    releaseSlot(nomorWA);
  }
}

size_t GuestIntake::reserveJournalReplay(const std::function<std::string(const wa::MessageInfo&)>& numberOf) {
  if (!journal_) return 0;
  auto entries = journal_->unfinished();
  if (!entries) {
    log_.line("[WARN] Jurnal pesan tidak terbaca: {}", entries.error().message);
    return 0;
  }
  const TimePoint now = clock_.now();
  size_t reserved = 0;
  std::vector<std::pair<wa::MessageEvent, Unanswered>> stale;
  {
    MutexLock lock(mu_);
    for (auto& e : *entries) {
      // Handed back once only: a message whose handling ended the process again is not retried
      // for ever.
      const bool young = e.replays == 0 && now - e.acceptedAt <= options_.journalReplayMaxAge;
      // Written longer ago than the backlog age: a late delivery would not be answered now.
      const bool late = now - e.evt.Info.Timestamp > options_.messageMaxAge;
      (void)journal_->markReplayed(e);
      if (late || !young) {
        stale.emplace_back(std::move(e.evt), late ? Unanswered::Late : Unanswered::Unfinished);
        continue;
      }
      if (processingMap.emplace(e.nomorWA, true).second) replayGuests.push_back(e.nomorWA);
      waitingMessages[e.nomorWA].push_back(std::move(e.evt));
      ++reserved;
    }
  }
  for (const auto& [evt, why] : stale) {
    handleStale_(evt, numberOf(evt.Info), why);
    if (Status s = journal_->markDone({evt}); !s)
      log_.line("[WARN] Gagal menandai pesan selesai di jurnal: {}", s.error().message);
  }
  if (reserved > 0)
    log_.line("[INFO] {} pesan tamu yang belum terjawab sebelum proses berhenti akan dijawab sekarang.", reserved);
  return reserved;
}

void GuestIntake::startJournalReplay() {
  std::vector<std::string> guests;
  {
    MutexLock lock(mu_);
    guests.swap(replayGuests);
  }
  // Guest work like any turn, in the regular lane: these guests wrote before the restart.
  for (const auto& nomorWA : guests) {
    (void)lifecycle_.spawnGuestWork(WorkLane::Regular, [this, nomorWA] {
      std::vector<wa::MessageEvent> first = nextTurnOrRelease(nomorWA);
      if (!first.empty()) runGuestTurns(std::move(first), nomorWA);
    });
  }
}

}  // namespace velmora
