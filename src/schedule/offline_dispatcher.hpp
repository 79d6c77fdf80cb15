// The offline queue dispatcher: once the hotel is open, every guest queued at night gets one
// model-written reply that greets them and addresses everything they asked while the hotel was
// closed. A background loop looks at the queue every minute, handles up to ten guests per pass,
// paces its sends with typing indicators and random pauses, and records each outcome in the
// queue table.
//
// No guest is lost: a failed send, a history that cannot be read, or a pass cut short by
// shutdown puts the row back to "pending"; rows a crashed process left in "processing" are
// returned to "pending" when the dispatcher starts and, on every pass, once they have been
// stuck for 15 minutes.
//
// One loop thread, counted in Lifecycle::activeWorkers; it ends at once when the application
// token is cancelled. Its waits (tick, typing, pacing) go through the injected clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

#include "ai/ai.hpp"
#include "core/clock.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "schedule/offline_queue.hpp"
#include "schedule/working_hours.hpp"
#include "state/crm_repository.hpp"
#include "whatsapp/client.hpp"

namespace velmora {

// The request given to the model as the guest's text: guest name, then the guest's messages.
inline constexpr const char* kTemplatePermintaanJamBuka =
    "Halo! Anda adalah asisten virtual Le Velmora Hotel. Jam operasional hotel baru saja buka. Tamu bernama {} "
    "mengirimkan pesan berikut saat hotel sedang di luar jam kerja:\n\n{}\n\nBuatlah 1 balasan ramah, hangat, dan "
    "profesional yang menyapa tamu dan menjawab seluruh pertanyaannya di atas secara komprehensif.";
// The reply when the model gives nothing: guest name.
inline constexpr const char* kTemplateBalasanCadangan =
    "Halo {}, selamat pagi! Layanan chat Le Velmora Hotel telah buka kembali. Kami telah membaca pesan Anda "
    "sebelumnya. Ada yang bisa kami bantu lebih lanjut? 😊";
// The AI answer flow (tanyaGeminiAI) called with a new, empty chat session that is not kept:
// (request as the guest's text, guest number, model name, extra context). Its hand-over flag is
// ignored here; the extra context is always kInstruksiJamBuka. Wired by main.
using TanyaAIFn = std::function<JawabanAI(const std::string& pesan, const std::string& nomorWA,
                                         const std::string& modelName, const std::string& extraContext)>;

// The conversation owner's state ("BOT", "HUMAN", "WAITING_HUMAN"). Wired by main.
using OwnerStateFn = std::function<std::string(const std::string& nomorWA)>;

// The address replies to a queued guest go to, the first that applies:
// - `chat`, the chat the guest wrote from as the local chat store kept it (QueueItem::Chat);
// - original_wa when it holds a chat address: rows of the version that wrote the chat there
//   ("…@s.whatsapp.net" or "…@lid");
// - else, for a bare number, the phone-number server, except numbers of at least 14 characters
//   that begin neither with "62" nor with "08", which are linked identities.
wa::JID alamatBalasanAntrian(const std::string& phone, const std::string& originalWA = "",
                             const std::string& chat = "");

// The guest lines of the request: the "user" turns of the history, oldest first, each after
// "- ", one per line. Earlier requests of this dispatcher that the AI flow stored as the guest's
// text (after a failed send) are left out so a retry does not quote its own request.
std::string kumpulkanPesanTamu(const std::vector<TurnChat>& history);

// The last `count` turns of a guest's history as if no earlier attempt of the dispatcher had
// been stored: its requests (stored as the guest's text) and the model's answers right after
// them are left out.
std::vector<TurnChat> riwayatTanpaPercobaanDispatcher(const std::vector<TurnChat>& history, int count);

// How many rows beyond the configured count are read, so up to this many rows of earlier
// attempts (two per failed send) never push the guest's texts out.
inline constexpr int kBarisPercobaanDibaca = 40;

struct DispatcherOptions {
  Duration period = std::chrono::seconds(60);
  int batchSize = 10;
  std::optional<uint64_t> seed;  // fixed seed for the pacing draws (tests); random otherwise
  // Whether this process may send queued answers now (false while another process answers on
  // the hotel's number). Empty: always. A pass it refuses is skipped, and the rows left in
  // "processing" by an earlier life are returned to "pending" only before the first pass it
  // allows: before that they may be another process's pass in progress.
  std::function<bool()> mayDispatch;
};

class OfflineQueueDispatcher {
 public:
  // modelName: the complex-tier model (LiteLLMModelKompleks).
  OfflineQueueDispatcher(JamKerjaBot& jamKerja, OfflineQueue& queue, CrmRepository& crm, wa::Client& client,
                         OwnerStateFn getOwnerState, TanyaAIFn tanyaGeminiAI, std::string modelName, Clock& clock,
                         Lifecycle& lifecycle, Logger& log, DispatcherOptions options = {});
  // Ends and joins the loop if it still runs (normally it ended at shutdown already).
  ~OfflineQueueDispatcher();
  OfflineQueueDispatcher(const OfflineQueueDispatcher&) = delete;
  OfflineQueueDispatcher& operator=(const OfflineQueueDispatcher&) = delete;

  // startOfflineQueueDispatcher: registers one active worker, starts the loop on its own thread
  // (once; later calls do nothing) and prints the "[INIT]" line. The loop first returns rows
  // left in "processing" to "pending" (with mayDispatch: before its first allowed pass), then
  // runs one pass per tick.
  void startOfflineQueueDispatcher();

  // prosesAntrianOfflineSaatJamBuka: one pass. `stop` interrupts its waits (the loop passes the
  // application token); an interrupted wait returns the current row to "pending" and ends the
  // pass.
  void prosesAntrianOfflineSaatJamBuka(std::stop_token stop);

 private:
  enum class Hasil { Lanjut, Berhenti };
  Hasil prosesSatu(const QueueItem& item, int historyCount, std::stop_token stop);
  void loop(std::stop_token self, std::stop_token appToken);
  void pulihkanSaatMulai();
  int acak(int lo, int hi);

  JamKerjaBot& jamKerja_;
  OfflineQueue& queue_;
  CrmRepository& crm_;
  wa::Client& client_;
  const OwnerStateFn getOwnerState_;
  const TanyaAIFn tanyaGeminiAI_;
  const std::string modelName_;
  Clock& clock_;
  Lifecycle& lifecycle_;
  Logger& log_;
  const DispatcherOptions options_;

  Mutex randMu_;
  std::mt19937_64 rng_ GUARDED_BY(randMu_);

  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  std::jthread thread_ GUARDED_BY(mu_);  // last member: ends before the members it uses go away
};

}  // namespace velmora
