// Guest intake: the order in which a guest's messages are taken up, the bursts they form, and
// the intake journal that keeps them across a crash or a restart.
//
// One message per guest is handled at a time. A message that arrives while an earlier one of
// the same guest is in flight waits in the guest's queue (at most kMaxWaitingPerSender); when the
// message in flight is done, everything that waited is handed over as one turn (a burst), or,
// with bursts off, one message after another. Every accepted message is written to the journal
// before it is handled and marked done as soon as it is settled (answered, or deliberately left
// unanswered), each text of a burst on its own; what a shutdown or a crash left unsettled is
// handed back at the next start.
// A message the journal already holds (the network delivered it again) is not taken a second
// time.
//
// Thread-safe: admit runs on the client's event thread, turns on the guest pool's threads.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "pipeline/intake_journal.hpp"
#include "whatsapp/message.hpp"

namespace velmora {

// Messages one sender may have waiting behind the one in flight; more are refused (a flood).
inline constexpr size_t kMaxWaitingPerSender = 20;

struct GuestIntakeOptions {
  // Messages that waited together are handed over as one turn.
  bool mergeBursts = true;
  // Unsettled journal entries younger than this are answered again at start; older ones are
  // handed to the stale handler.
  Duration journalReplayMaxAge = std::chrono::minutes(10);
  // An unsettled entry whose message was written longer ago than this (INTAKE_BACKLOG_MAX_AGE)
  // is not answered at start either, however recently it was accepted: a late delivery taken in
  // just before the process stopped is answered no later than it would have been then.
  Duration messageMaxAge = std::chrono::minutes(30);
};

class GuestIntake {
 public:
  // Marks messages of a turn done in the journal: called by the turn handler as soon as they
  // are settled (a rule's answer sent, a text deliberately left unanswered), so a crash later in
  // the same turn (at the model) does not answer them again.
  using Settle = std::function<void(const std::vector<wa::MessageEvent>& settled)>;
  // Handles one turn of a guest (one message, or the burst that waited), settling each message
  // through `settle` once it is; the others stay unfinished in the journal.
  using TurnHandler = std::function<void(const std::vector<wa::MessageEvent>& turn, const std::string& nomorWA,
                                         const Settle& settle)>;
  // Why a journal entry is not answered at start.
  enum class Unanswered {
    Unfinished,  // accepted longer ago than journalReplayMaxAge, or handed back once already
    Late,        // written longer ago than messageMaxAge: handled as a late delivery
  };
  // A message too old to answer after a restart: to the offline queue or to staff.
  using StaleHandler = std::function<void(const wa::MessageEvent& evt, const std::string& nomorWA, Unanswered why)>;

  GuestIntake(Logger& log, Lifecycle& lifecycle, const Clock& clock, IntakeJournal* journal, GuestIntakeOptions options,
              TurnHandler handleTurn, StaleHandler handleStale);

  // Records the guest's message in the journal and queues it behind the guest's message in
  // flight; returns the work left to do (empty when the message waits, was refused, or was
  // taken already).
  std::function<void()> admit(const wa::MessageEvent& evt, const std::string& nomorWA);

  // Start-up, before WhatsApp connects: takes the unsettled messages of the journal. Young ones
  // hold their guest's slot from now on, so the guest's new messages wait behind them; old ones
  // go to the stale handler. numberOf keys a message's guest. Returns how many wait.
  size_t reserveJournalReplay(const std::function<std::string(const wa::MessageInfo&)>& numberOf);
  // After WhatsApp connected: answers the reserved messages, each guest on a counted task.
  void startJournalReplay();

  // Whether a guest number is being handled right now (tests, statistics).
  bool inFlight(const std::string& nomorWA) const;

 private:
  // True when the caller now holds the guest's slot; otherwise the message waits (or, when the
  // queue is full, was refused).
  bool takeInFlightOrWait(const wa::MessageEvent& evt, const std::string& nomorWA);
  // The guest's next turn; empty when none waits or the process is shutting down, in which case
  // the slot is released (what still waits stays unfinished in the journal).
  std::vector<wa::MessageEvent> nextTurnOrRelease(const std::string& nomorWA);
  // Handles turn after turn of a guest whose slot the caller holds, until none waits.
  void runGuestTurns(std::vector<wa::MessageEvent> turn, const std::string& nomorWA);
  // Frees the guest's slot and forgets what waited behind it (it stays in the journal).
  void releaseSlot(const std::string& nomorWA);

  Logger& log_;
  Lifecycle& lifecycle_;
  const Clock& clock_;
  IntakeJournal* const journal_;
  const GuestIntakeOptions options_;
  const TurnHandler handleTurn_;
  const StaleHandler handleStale_;

  mutable Mutex mu_;
  std::unordered_map<std::string, bool> processingMap GUARDED_BY(mu_);
  std::unordered_map<std::string, std::deque<wa::MessageEvent>> waitingMessages GUARDED_BY(mu_);
  // Reserved by reserveJournalReplay.
  std::vector<std::string> replayGuests GUARDED_BY(mu_);
};

}  // namespace velmora
