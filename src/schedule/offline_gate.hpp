// The working-hours gate of the message intake: outside working hours a guest's message is
// stored, the guest is queued for the dispatcher, and an offline notice goes out once per
// 4 hours; the message then takes no other step (no ownership change, session, rule or model).
// The gate runs before the ownership gate, so guests in a staff-owned conversation are queued
// the same way.
//
// Thread-safe: runs on the message tasks of different senders at once; the intake guarantees
// one message per sender at a time.
#pragma once

#include <string>

#include "core/clock.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "schedule/offline_queue.hpp"
#include "schedule/working_hours.hpp"
#include "state/crm_repository.hpp"
#include "whatsapp/client.hpp"
#include "whatsapp/message.hpp"

namespace velmora {

// Typing time before the offline notice.
inline constexpr Duration kJedaKetikPesanOffline = std::chrono::seconds(2);

// The guest's words that the offline branch stores and queues: the conversation or extended
// text only. A caption or a document's title is not the message text here, so an image or a
// document is neither stored nor queued (the guest is still told the hotel is closed); empty
// also for stickers, audio and the like.
std::string teksPesanOffline(const wa::MessageContent& message);

class OfflineGate {
 public:
  OfflineGate(JamKerjaBot& jamKerja, OfflineQueue& queue, CrmRepository& crm, wa::Client& client, Clock& clock,
              Lifecycle& lifecycle, Logger& log)
      : jamKerja_(jamKerja), queue_(queue), crm_(crm), client_(client), clock_(clock), lifecycle_(lifecycle),
        log_(log) {}

  // The working-hours step of the intake for a guest message from nomorWA (the sender's user
  // part). Returns false while the bot is online (the intake goes on). Returns true when the bot
  // is offline: the message has then been fully handled here and the intake ends.
  // spoken: the guest's words when the message was a voice note (the transcript, stored and
  // queued as the text, with the audio's media); null: the message's own text.
  bool prosesJikaOffline(const wa::MessageEvent& evt, const std::string& nomorWA, const GuestRow* spoken = nullptr);

 private:
  JamKerjaBot& jamKerja_;
  OfflineQueue& queue_;
  CrmRepository& crm_;
  wa::Client& client_;
  Clock& clock_;
  Lifecycle& lifecycle_;
  Logger& log_;
};

}  // namespace velmora
