#include "whatsapp/settings.hpp"

namespace velmora::wa {

WhatsAppSettings loadWhatsAppSettings(const Config& cfg) {
  WhatsAppSettings s;
  s.Backend = cfg.WABackend.empty() ? std::string("whatsapp") : cfg.WABackend;
  std::string mediaBase = cfg.MediaDir.empty() ? std::string("storage/app/public") : cfg.MediaDir;
  while (mediaBase.size() > 1 && mediaBase.back() == '/') mediaBase.pop_back();
  s.MediaDir = getEnv("WA_MEDIA_DIR", mediaBase + "/wa_media");
  int64_t cap = getEnvAsInt("WA_MEDIA_MAX_BYTES", static_cast<int64_t>(s.MediaMaxBytes));
  if (cap > 0) s.MediaMaxBytes = static_cast<uint64_t>(cap);
  s.PanelBaseURL = cfg.LaravelAPIBaseURL;
  s.CompanyID = cfg.CompanyID;
  s.SimHost = getEnv("WA_SIM_HOST", s.SimHost);
  int64_t port = getEnvAsInt("WA_SIM_PORT", s.SimPort);
  if (port >= 0 && port <= 65535) s.SimPort = static_cast<int>(port);
  s.SimOwnNumber = getEnv("WA_SIM_OWN_NUMBER", s.SimOwnNumber);
  s.SimPairing = getEnvAsBool("WA_SIM_PAIRING", false);
  return s;
}

}  // namespace velmora::wa
