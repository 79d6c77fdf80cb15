// Guest profiles and chat history in the panel's CRM tables: one crm_leads row per guest
// (name, visit count, favourite room, last interaction, VIP flag) and every message of the
// conversation in crm_customer_histories. This is the only code that reads and writes those
// two tables for the conversation.
//
// Thread-safe: every operation is a plain statement on the shared pool and may run from any
// task at once. The check-then-insert of getOrCreateProfilTamu is guarded only by
// profilTamuMutex(), which the message intake holds around it.
//
// Errors are returned, never thrown. While the process shuts down the profile lookup and every
// write refuse with the error "shutdown in progress" without touching the database;
// getCrmLeadID, deleteChatHistory and loadChatHistory do not check the flag.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "state/turn_chat.hpp"

namespace velmora {

// Error text of a refused operation during shutdown.
inline constexpr const char* kErrShutdownInProgress = "shutdown in progress";
// Error text of a lookup that found no guest row (getCrmLeadID and the operations built on it).
inline constexpr const char* kErrNoRows = "sql: no rows in result set";

// Inactivity limit of the welcome-menu decision when the setting is absent or unusable.
inline constexpr int kDefaultBotSessionTimeoutHours = 48;

struct ProfilTamu {
  std::string NomorWA;        // phone_number
  std::string Nama;           // name; empty until the guest's name is learnt
  int64_t KunjunganKe = 0;    // visit_count
  std::string KamarFavorit;   // favorite_room; empty when none
  TimePoint TerakhirCheckin{};  // last_interaction_at when stored as "YYYY-MM-DD HH:MM:SS" (UTC); epoch otherwise
  bool StatusVIP = false;     // is_vip = 1
};

// The welcome-menu decision: whether a returning guest gets the welcome menu, and why.
struct MenuUtamaDecision {
  bool kirim = false;
  std::string alasan;  // empty when kirim is false
};

// One history row of a guest's message: its text and, for a message that came with media (a
// voice note's audio), the media's public path and type; empty: a plain text row.
struct GuestRow {
  std::string text;
  std::string mediaUrl;
  std::string mediaType;
};

class CrmRepository {
 public:
  // company: COMPANY_ID; above 0 the guest lookups, the insert of a new guest, the visit
  // increment and the single-field updates carry the company.
  CrmRepository(Database& db, const Lifecycle& lifecycle, const Clock& clock, Logger& log, CompanyScope company);

  // The lock the message intake holds around getOrCreateProfilTamu and the name update that
  // follows it, so two message tasks never create the same guest row at once.
  Mutex& profilTamuMutex() RETURN_CAPABILITY(profilTamuMutex_) { return profilTamuMutex_; }

  // The guest's profile; a guest without a row gets one inserted (empty name, 0 visits, no VIP)
  // and a profile holding only the number. Errors: "gagal query tamu dari crm_leads: <cause>",
  // "gagal insert tamu baru ke crm_leads: <cause>", "shutdown in progress".
  Result<ProfilTamu> getOrCreateProfilTamu(const std::string& nomorWA);

  // Single-field updates; a number without a row is no error.
  Status updateNamaTamu(const std::string& nomorWA, const std::string& nama);
  Status updateKamarFavorit(const std::string& nomorWA, const std::string& kamar);
  Status updateStatusVIP(const std::string& nomorWA, bool vip);
  // Adds one visit and stamps last_interaction_at with the current UTC time.
  Status incrementKunjungan(const std::string& nomorWA);

  // The guest row's id; kErrNoRows when there is none. No shutdown check.
  Result<int64_t> getCrmLeadID(const std::string& nomorWA);

  // Appends one history row (role "user", "model" or "guest_services"). A guest without a row
  // fails with "gagal mendapatkan lead ID untuk chat_history: <cause>" and writes nothing.
  Status recordChatHistory(const std::string& nomorWA, const std::string& role, const std::string& teks);
  // As recordChatHistory with a media reference ("image"/"document" and the public path);
  // an empty mediaUrl stores NULL in both media columns.
  Status recordChatHistoryWithMedia(const std::string& nomorWA, const std::string& role, const std::string& teks,
                                    const std::string& mediaUrl, const std::string& mediaType);

  // The guest's row ("user"): a plain text row without media, else with its media.
  Status recordGuestRow(const std::string& nomorWA, const GuestRow& row) {
    return row.mediaUrl.empty() ? recordChatHistory(nomorWA, "user", row.text)
                                : recordChatHistoryWithMedia(nomorWA, "user", row.text, row.mediaUrl, row.mediaType);
  }

  // Deletes every history row of the guest. getCrmLeadID's error is returned unchanged.
  // No shutdown check.
  Status deleteChatHistory(const std::string& nomorWA);

  // The guest's newest `limit` history rows, oldest first. getCrmLeadID's error is returned
  // unchanged. Rows with a NULL role or message are skipped. No shutdown check.
  Result<std::vector<TurnChat>> loadChatHistory(const std::string& nomorWA, int limit);

  // Whether a returning guest should get the welcome menu: a guest without a row or without
  // visits/last interaction, or one inactive for at least the panel setting
  // bot_session_timeout_hours (48 when absent, unparsable or not above 0). Never fails: every
  // problem gives {false, ""}; a query failure other than "no row" is logged.
  MenuUtamaDecision cekApakahHarusKirimMenuUtama(const std::string& nomorWA);

 private:
  Database& db_;
  const Lifecycle& lifecycle_;
  const Clock& clock_;
  Logger& log_;
  const CompanyScope company_;
  Mutex profilTamuMutex_;  // held by callers around get-or-create; guards nothing inside
};

}  // namespace velmora
