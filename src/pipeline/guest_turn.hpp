// One guest text on its way through the assistant: what intake prepared for it (the text, the
// guest's session and profile) and what the answer cascade and the model turn read and update.
#pragma once

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "pipeline/response_text.hpp"
#include "state/crm_repository.hpp"
#include "state/memory.hpp"
#include "whatsapp/message.hpp"

namespace velmora {

struct GuestTurn {
  wa::MessageEvent evt;      // the message as the guest sent it (its chat, and the quote of a reply)
  std::string nomorWA;
  std::string text;          // as extracted, untrimmed
  std::string normalised;    // trimmed and lower-cased
  TimePoint startedAt{};     // when the text was taken up (answer latency)
  bool menuRequest = false;
  std::shared_ptr<SesiChat> sesi{};
  ProfilTamu profil{};
  GuestContext guest{};
  // A voice note's kept audio ("/storage/wa_media/<file>", "audio"): the text is its transcript,
  // and the guest's history row carries both. Empty for typed texts.
  std::string mediaUrl{};
  std::string mediaType{};

  // The guest's history row of this text.
  GuestRow row() const { return GuestRow{text, mediaUrl, mediaType}; }
};

}  // namespace velmora
