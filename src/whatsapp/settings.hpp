// Settings of the WhatsApp channel, read once at start-up from the environment (and ".env",
// already applied by the core configuration loader).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/result.hpp"

namespace velmora::wa {

// How fast outgoing messages may leave the linked device (see send_pacer.hpp and the
// "Sending pace" section of docs/whatsapp.md).
struct SendPacingSettings {
  // WA_SEND_PACING. Off in a bare value so that components assembled by hand (unit tests,
  // benchmarks) send unthrottled; loadWhatsAppSettings, which the process uses, turns it on
  // unless the variable says "0"/"false".
  bool Enabled = false;
  // WA_SEND_RATE: the most messages a second over all chats (the ceiling of the rate).
  double RatePerSecond = 3.0;
  // WA_SEND_JITTER: each gap between two messages is drawn from [1, 1 + Jitter] times
  // 1 / RatePerSecond, so the spacing never has a fixed rhythm and never beats the ceiling.
  double Jitter = 0.5;
  // WA_SEND_CHAT_GAP: the least time between two messages to the same chat.
  Duration ChatGap = std::chrono::seconds(1);
};

struct WhatsAppSettings {
  // WA_BACKEND: "whatsapp" (the linked-device client) or "simulator".
  std::string Backend = "whatsapp";
  // The session store file, in the working directory.
  std::string SessionDBPath = "whatsapp_session.db";

  // WA_MEDIA_DIR: the outgoing and incoming media folder. Default: MEDIA_DIR + "/wa_media",
  // i.e. "storage/app/public/wa_media" under the working directory.
  std::string MediaDir = "storage/app/public/wa_media";
  // Searched after MediaDir for a marker's file, relative to the working directory.
  std::vector<std::string> MediaFallbackDirs = {"storage/app/public/wa_media",
                                                "../dozizud-levelmora/storage/app/public/wa_media"};
  // WA_MEDIA_MAX_BYTES: the largest media file fetched, read or accepted (default 64 MiB).
  uint64_t MediaMaxBytes = 64ull << 20;
  // The overall limit of one media fetch over HTTP.
  std::chrono::milliseconds MediaFetchTimeout{30000};
  // The panel base URL (LARAVEL_API_BASE_URL): media on its host and port are fetched without
  // the public-address guard, because bot-trigger images live there.
  std::string PanelBaseURL;
  // COMPANY_ID: login-history rows carry it when above 0.
  int64_t CompanyID = 0;

  // Simulator backend.
  std::string SimHost = "127.0.0.1";      // WA_SIM_HOST (loopback only)
  int SimPort = 8091;                     // WA_SIM_PORT (0 = any free port)
  std::string SimOwnNumber = "6281100000000";  // WA_SIM_OWN_NUMBER
  bool SimPairing = false;                // WA_SIM_PAIRING: start unpaired and run the QR flow

  // WA_PAIRING_PHONE: the hotel account's phone number with its country code, digits only
  // ("6281234567890"). When set and no login is stored, the backend also asks for a pairing
  // code to type on that phone instead of scanning the QR code. Empty: QR code only.
  std::string PairingPhone;

  // Pacing of every outgoing message.
  SendPacingSettings SendPacing;

  // WA_READ_RECEIPTS (default on; "0"/"false" off): a guest's messages are marked read when
  // the assistant's answer to them was delivered or staff take the chat (read_receipts.hpp).
  bool ReadReceipts = true;

  // GUEST_NEWCOMER_WINDOW (from the core configuration): a sender first heard from less than
  // this long ago is a newcomer, whose work and sends take turns with everyone else's instead of
  // queueing among them (newcomers.hpp). 0: one lane for everyone.
  Duration NewcomerWindow = std::chrono::minutes(10);

  // WA_NUMBER_LOCK (default on when read from the environment; off in a default-built value, as
  // tests assemble channels): once logged in, only the process holding the number's lock in the
  // shared database answers (number_lock.hpp); another one on the same number waits on standby.
  bool NumberLock = false;
  // How often a standby process tries to take the lock, and a holder checks it still holds it.
  Duration NumberLockPoll = std::chrono::seconds(1);

  // WA_DISCONNECT_ALERT_AFTER: how long the connection may be down (or never up since start)
  // before staff get a notification (staff_alerts.hpp). At most a day.
  Duration DisconnectAlertAfter = std::chrono::minutes(10);
  // WA_UNREADABLE_ALERT_AFTER: how long a guest message that could not be decrypted may wait for
  // the guest's phone to send a readable copy (the library asks it to) before staff get a
  // notification. At most an hour.
  Duration UnreadableAlertAfter = std::chrono::minutes(1);
};

// Reads the settings above from the environment, taking backend, media base folder, panel
// base URL and company id from the core configuration. Pacing is on unless WA_SEND_PACING is
// "0"/"false". A pacing value that cannot be read or is out of range keeps its default; with
// `log` given, a "[WARN] ..." configuration line says so.
WhatsAppSettings loadWhatsAppSettings(const Config& cfg, Logger* log = nullptr);

// Checks WA_PAIRING_PHONE: empty (no pairing code), or an international number written as
// digits only, country code first, no leading 0, 8 to 15 digits (the E.164 limit). The error
// names the variable, the value and the expected form; start-up stops on it.
Status checkPairingPhone(std::string_view phone);

}  // namespace velmora::wa
