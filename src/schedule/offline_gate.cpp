#include "schedule/offline_gate.hpp"

#include "core/mutex.hpp"

namespace velmora {

std::string teksPesanOffline(const wa::MessageContent& message) { return message.text(); }

bool OfflineGate::prosesJikaOffline(const wa::MessageEvent& evt, const std::string& nomorWA, const GuestRow* spoken) {
  const std::string& pushName = evt.Info.PushName;
  const StatusJamKerja st = jamKerja_.cekStatusJamKerjaBot(pushName);
  if (!st.isOffline) return false;

  log_.line("[SCHEDULE] Bot sedang OFFLINE ({}, operasional {} - {}). Pesan dari {} masuk antrian.", st.namaTimezone,
            st.jamBuka, st.jamTutup, nomorWA);

  const std::string text = spoken ? spoken->text : teksPesanOffline(evt.Message);
  if (!text.empty()) {
    // A guest writing for the first time has no guest row yet, and the history store refuses
    // messages without one: create the row first so the message is kept for the dispatcher
    // (and the recent-notice check can find the notice).
    {
      MutexLock lock(crm_.profilTamuMutex());
      (void)crm_.getOrCreateProfilTamu(nomorWA);
    }
    (void)crm_.recordGuestRow(nomorWA, spoken ? *spoken : GuestRow{text, {}, {}});
    (void)queue_.tambahAtauUpdateAntrianOffline(nomorWA, pushName, evt.Info.Chat.toNonAD().toString());
  }

  if (st.shouldAutoReply && !queue_.sudahKirimPesanOfflineBaru(nomorWA)) {
    (void)client_.sendChatPresence(evt.Info.Chat, wa::ChatPresence::Composing);
    clock_.pause(kJedaKetikPesanOffline, lifecycle_.appToken());
    if (client_.sendText(evt.Info.Chat, st.pesanOffline)) {
      (void)crm_.recordChatHistory(nomorWA, kRoleModel, st.pesanOffline);
      log_.line("[SCHEDULE] Auto-reply offline terkirim ke {}.", nomorWA);
    }
  }
  return true;
}

}  // namespace velmora
