#include "schedule/offline_dispatcher.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time_format.hpp"
#include "state/ownership.hpp"

namespace velmora {

namespace {

// The start of the request text up to the guest's name: how an earlier request stored in the
// history as the guest's text is recognised.
constexpr std::string_view kAwalPermintaan =
    "Halo! Anda adalah asisten virtual Le Velmora Hotel. Jam operasional hotel baru saja buka. Tamu bernama ";

}  // namespace

wa::JID alamatBalasanAntrian(const std::string& phone, const std::string& originalWA, const std::string& chat) {
  for (const std::string* address : {&chat, &originalWA})
    if (address->find('@') != std::string::npos)
      if (auto jid = wa::parseJID(*address); jid && jid->isPersonChat()) return jid->toNonAD();
  const bool lid = phone.size() >= 14 && !startsWith(phone, "62") && !startsWith(phone, "08");
  return wa::newJID(phone, lid ? wa::kHiddenUserServer : wa::kDefaultUserServer);
}

std::vector<TurnChat> riwayatTanpaPercobaanDispatcher(const std::vector<TurnChat>& history, int count) {
  std::vector<TurnChat> kept;
  bool afterRequest = false;
  for (const TurnChat& turn : history) {
    if (turn.Role == kRoleUser && startsWith(turn.Teks, kAwalPermintaan)) {
      afterRequest = true;
      continue;
    }
    // The model's answer to an earlier request (its send failed) is no guest turn either.
    if (afterRequest && turn.Role == kRoleModel) {
      afterRequest = false;
      continue;
    }
    afterRequest = false;
    kept.push_back(turn);
  }
  if (count >= 0 && kept.size() > static_cast<size_t>(count))
    kept.erase(kept.begin(), kept.end() - count);
  return kept;
}

std::string kumpulkanPesanTamu(const std::vector<TurnChat>& history) {
  std::string lines;
  for (const TurnChat& turn : history) {
    if (turn.Role != kRoleUser) continue;
    if (startsWith(turn.Teks, kAwalPermintaan)) continue;
    if (!lines.empty()) lines += "\n";
    lines += "- ";
    lines += turn.Teks;
  }
  return lines;
}

OfflineQueueDispatcher::OfflineQueueDispatcher(JamKerjaBot& jamKerja, OfflineQueue& queue, CrmRepository& crm,
                                               wa::Client& client, OwnerStateFn getOwnerState,
                                               TanyaAIFn tanyaGeminiAI, std::string modelName, Clock& clock,
                                               Lifecycle& lifecycle, Logger& log, DispatcherOptions options)
    : jamKerja_(jamKerja),
      queue_(queue),
      crm_(crm),
      client_(client),
      getOwnerState_(std::move(getOwnerState)),
      tanyaGeminiAI_(std::move(tanyaGeminiAI)),
      modelName_(std::move(modelName)),
      clock_(clock),
      lifecycle_(lifecycle),
      log_(log),
      options_(options),
      rng_(options.seed ? *options.seed : std::random_device{}()) {}

OfflineQueueDispatcher::~OfflineQueueDispatcher() {
  MutexLock lock(mu_);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void OfflineQueueDispatcher::startOfflineQueueDispatcher() {
  MutexLock lock(mu_);
  if (started_) return;
  started_ = true;
  // Printed before the loop starts so it precedes any line the loop prints.
  log_.raw("[INIT] Offline Queue Dispatcher aktif (memantau antrian jam buka setiap 1 menit).");
  thread_ = lifecycle_.startBackgroundLoop([this](std::stop_token self, std::stop_token app) { loop(self, app); });
}

int OfflineQueueDispatcher::acak(int lo, int hi) {
  MutexLock lock(randMu_);
  return std::uniform_int_distribution<int>(lo, hi)(rng_);
}

void OfflineQueueDispatcher::pulihkanSaatMulai() {
  if (lifecycle_.isShuttingDown()) return;
  // No pass of this process runs yet, so every "processing" row was left by a pass that never
  // finished (a crash or a shutdown in the middle of a reply).
  auto moved = queue_.pulihkanAntrianTertahan(std::nullopt);
  if (moved && *moved > 0)
    log_.line("[SCHEDULE_DISPATCH] {} antrian tertahan di status processing dikembalikan ke pending.", *moved);
}

void OfflineQueueDispatcher::loop(std::stop_token self, std::stop_token appToken) {
  std::stop_source wake;
  std::stop_callback onApp(appToken, [&] { wake.request_stop(); });
  std::stop_callback onSelf(self, [&] { wake.request_stop(); });
  const std::stop_token stop = wake.get_token();
  auto mayDispatch = [this] { return !options_.mayDispatch || options_.mayDispatch(); };

  bool recovered = false;
  if (mayDispatch()) {
    pulihkanSaatMulai();
    recovered = true;
  }

  // A ticker: ticks fall on a fixed grid from the start; ticks that fall due while a pass runs
  // collapse into one immediate further pass.
  TimePoint next = clock_.now() + options_.period;
  while (!stop.stop_requested()) {
    const TimePoint now = clock_.now();
    if (now < next && !clock_.sleepFor(next - now, stop)) break;
    if (stop.stop_requested()) break;
    if (mayDispatch()) {
      if (!recovered) pulihkanSaatMulai();
      recovered = true;
      prosesAntrianOfflineSaatJamBuka(stop);
    }
    next += options_.period;
    const TimePoint after = clock_.now();
    if (after >= next) {
      const auto missed = (after - next) / options_.period;
      next += missed * options_.period;  // the latest tick already due: one immediate pass
    }
  }
  log_.raw("[SCHEDULE] Offline queue dispatcher dihentikan (shutdown).");
}

void OfflineQueueDispatcher::prosesAntrianOfflineSaatJamBuka(std::stop_token stop) {
  if (lifecycle_.isShuttingDown() || stop.stop_requested()) return;
  if (!client_.isConnected()) return;
  if (jamKerja_.cekStatusJamKerjaBot("").isOffline) return;
  if (!jamKerja_.dispatchAntrianAktif()) return;

  // Rows of a pass that never finished (another process instance, or one that crashed).
  (void)queue_.pulihkanAntrianTertahan(kBatasAntrianTertahan);

  auto items = queue_.ambilAntrianPending(options_.batchSize);
  if (!items || items->empty()) return;

  log_.line("[SCHEDULE_DISPATCH] Jam buka aktif! Memproses {} antrian pesan offline...", items->size());
  const int historyCount = jamKerja_.getJumlahPesanRiwayatConfig();

  for (const QueueItem& item : *items) {
    if (lifecycle_.isShuttingDown() || stop.stop_requested()) return;
    if (prosesSatu(item, historyCount, stop) == Hasil::Berhenti) return;
  }
}

OfflineQueueDispatcher::Hasil OfflineQueueDispatcher::prosesSatu(const QueueItem& item, int historyCount,
                                                                 std::stop_token stop) {
  std::string phone = item.PhoneNumber;
  if (phone.empty()) phone = item.OriginalWA.substr(0, item.OriginalWA.find('@'));
  if (phone.empty()) {
    (void)queue_.tandaiCancelled(item.ID);
    return Hasil::Lanjut;
  }
  if (getOwnerState_ && getOwnerState_(phone) == kStateHuman) {
    log_.line("[SCHEDULE_DISPATCH] {} sedang di-handle CS manusia, antrian dibatalkan.", phone);
    (void)queue_.tandaiCancelled(item.ID);
    return Hasil::Lanjut;
  }
  (void)queue_.tandaiProcessing(item.ID);

  // Each failed send left a request and an answer in the history; reading further back and
  // leaving those out keeps the guest's own texts inside the window.
  auto history = crm_.loadChatHistory(phone, historyCount + kBarisPercobaanDibaca);
  if (!history) {
    // A guest without a guest row has nothing stored to answer. Any other failure (the database
    // briefly unavailable) must not close the guest's row unanswered: it is tried again later.
    if (history.error().message != kErrNoRows) {
      (void)queue_.kembalikanKePending(item.ID);
      return Hasil::Lanjut;
    }
    history = std::vector<TurnChat>{};
  }
  const std::string lines = kumpulkanPesanTamu(riwayatTanpaPercobaanDispatcher(*history, historyCount));
  if (lines.empty()) {
    // Never closed silently: staff can see whom the queue gave up on.
    log_.line("[SCHEDULE_DISPATCH] Tidak ada pesan tamu {} di riwayat; antrian ditutup tanpa balasan.", phone);
    (void)queue_.tandaiCompleted(item.ID);
    return Hasil::Lanjut;
  }

  const std::string name = item.SenderName.empty() ? "Kak" : item.SenderName;
  const std::string request = fmt::format(fmt::runtime(kTemplatePermintaanJamBuka), name, lines);
  JawabanAI answer;
  if (tanyaGeminiAI_) answer = tanyaGeminiAI_(request, phone, modelName_, kInstruksiJamBuka);
  std::string reply = answer.teks;
  if (trimSpace(reply).empty()) reply = fmt::format(fmt::runtime(kTemplateBalasanCadangan), name);

  const wa::JID to = alamatBalasanAntrian(phone, item.OriginalWA, item.Chat);
  (void)client_.sendChatPresence(to, wa::ChatPresence::Composing);
  if (!clock_.pause(std::chrono::seconds(acak(2, 4)), stop)) {
    // Shutdown during the typing wait: nothing was sent, the guest stays in the queue.
    (void)queue_.kembalikanKePending(item.ID);
    return Hasil::Berhenti;
  }

  auto sent = client_.sendText(to, reply);
  if (!sent) {
    log_.line("[SCHEDULE_DISPATCH] Gagal kirim ke {}: {}", phone, sent.error().message);
    (void)queue_.kembalikanKePending(item.ID);
  } else {
    (void)crm_.recordChatHistory(phone, kRoleModel, reply);
    (void)queue_.tandaiCompletedDenganBalasan(item.ID, reply);
    log_.line("[SCHEDULE_DISPATCH] Sukses mengirim balasan jam buka ke {}.", phone);
  }

  const Duration jeda = std::chrono::seconds(acak(5, 15));
  log_.line("[SCHEDULE_DISPATCH] Menunggu jeda keamanan acak {} sebelum antrian berikutnya...",
            formatDuration(jeda));
  if (!clock_.pause(jeda, stop)) return Hasil::Berhenti;
  return Hasil::Lanjut;
}

}  // namespace velmora
