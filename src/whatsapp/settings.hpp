// Settings of the WhatsApp channel, read once at start-up from the environment (and ".env",
// already applied by the core configuration loader).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace velmora::wa {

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
};

// Reads the settings above from the environment, taking backend, media base folder, panel
// base URL and company id from the core configuration.
WhatsAppSettings loadWhatsAppSettings(const Config& cfg);

}  // namespace velmora::wa
