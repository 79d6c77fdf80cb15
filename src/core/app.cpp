#include "core/app.hpp"

#include <atomic>
#include <csignal>
#include <thread>

#include "core/time_format.hpp"

namespace velmora {

namespace {
// The stop signal caught since catchFromNow(); 0 for none. Written only by the handler, which may
// run on any thread: a lock-free atomic is both signal-safe and race-free.
std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Whether the handler is installed (set by catchFromNow, cleared when wait() gives the signals back).
std::atomic<bool> catching{false};

extern "C" void onStopSignal(int sig) { caughtSignal.store(sig); }

void setStopDisposition(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Interrupted calls in other threads resume rather than fail with EINTR where the kernel allows.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
}  // namespace

void StopSignals::catchFromNow() {
  caughtSignal.store(0);
  setStopDisposition(onStopSignal);
  catching.store(true);
}

std::string StopSignals::wait(const OneShotTrigger& trigger) {
  if (!catching.load()) catchFromNow();
  std::string reason;
  while (reason.empty()) {
    const int sig = caughtSignal.load();
    if (sig == SIGINT)
      reason = "interrupt";
    else if (sig == SIGTERM)
      reason = "terminated";
    else if (trigger.fired())
      reason = "Manual Restart via API";
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  setStopDisposition(SIG_DFL);
  catching.store(false);
  return reason;
}

void Application::printBanner() {
  log_.raw("╔══════════════════════════════════════════╗");
  log_.raw("║     WhatsApp Bot — Velmora Hotel AI      ║");
  log_.raw("║     v2.0 (Memory + Guest Context)        ║");
  log_.raw("╚══════════════════════════════════════════╝");
  log_.blank();
}

Result<std::unique_ptr<Database>> Application::connectDatabase(const DbOptions& options) {
  log_.raw("[INIT] Menghubungkan ke database MySQL Laravel...");
  auto db = Database::open(options);
  if (!db) {
    log_.line("[FATAL] Gagal koneksi MySQL: {}", db.error().message);
    return db;
  }
  log_.line("[MYSQL] Terkoneksi ke database {} di {}:{}", options.database, options.host, options.port);
  log_.blank();
  return db;
}

Status Application::start(AppHooks& hooks) {
  // Step 4: background loops.
  if (hooks.startBackgroundLoops) hooks.startBackgroundLoops();
  log_.blank();

  // Step 5: ownership restore.
  log_.raw("[INIT] Memuat status ownership dari database...");
  Status loaded = hooks.loadOwnership ? hooks.loadOwnership() : ok();
  if (!loaded) {
    log_.line("[WARN] Gagal muat ownership dari DB: {}", loaded.error().message);
  } else {
    int humans = hooks.countHumanOwners ? hooks.countHumanOwners() : 0;
    if (humans == 0)
      log_.raw("[INIT] Tidak ada sesi HUMAN aktif.");
    else
      log_.line("[INIT] {} sesi HUMAN aktif dimuat dari DB.", humans);
  }
  log_.blank();

  // Step 6: startup time, printed on the local clock and labelled WIB.
  lifecycle_.setStartupTime(clock_.now());
  log_.line("[INFO] Startup time: {} WIB", formatLocal(lifecycle_.startupTime(), "%Y-%m-%d %H:%M:%S"));
  log_.blank();

  // Step 7: WhatsApp.
  if (hooks.startWhatsApp) {
    if (Status wa = hooks.startWhatsApp(); !wa) return wa;
  }

  // Step 8: HTTP servers.
  if (hooks.startServers) hooks.startServers();
  log_.blank();

  // Steps 9 and 10: the fixed feature list.
  static constexpr const char* kFeatures[] = {
      "[INFO] Bot siap. Fitur aktif:",
      "       • Knowledge Base Lokal (hotel_knowledge.db, 7 kategori)",
      "       • Conversation Memory (5-turn context, persisted ke DB)",
      "       • Guest Profile Database (Kamar Favorit + VIP auto-detect)",
      "       • Concurrent Message Handling (pekerja per user)",
      "       • Pre-sorted Template Matching",
      "       • Ownership State Machine (BOT / HUMAN / WAITING_HUMAN)",
      "       • Auto-Timeout WAITING_HUMAN → BOT (3 menit)",
      "       • Commands: !handover <nomor> | !selesai <nomor>",
      "       • Auto-Learning KB dari sesi Layanan Tamu (kb_qna)",
      "       • Dual Model: kompleks=flash, ringan=flash-lite, super kompleks=pro",
      "       • Admin API Internal (opsional, lihat ADMIN_API_ENABLED di .env)",
      "       • Dashboard Monitoring (opsional, lihat DASHBOARD_ENABLED di .env)",
  };
  for (const char* line : kFeatures) log_.raw(line);
  log_.blank();
  // The line invites a stop signal, so the signals are caught from before it is written: one sent
  // as soon as it appears must start the graceful shutdown, not kill the process.
  StopSignals::catchFromNow();
  log_.raw("[INFO] Tekan Ctrl+C (SIGINT) atau kirim SIGTERM untuk berhenti secara graceful.");
  return ok();
}

void Application::shutdown(const std::string& reason, AppHooks& hooks, Database* db) {
  // Step 1: stop taking messages.
  log_.blank();
  log_.line("[SHUTDOWN] Sinyal diterima ({}). Memulai graceful shutdown...", reason);
  lifecycle_.beginShutdown();
  log_.raw("[SHUTDOWN] (1/8) Penerimaan pesan baru dihentikan.");

  // Step 2: one budget for everything that follows.
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(shutdownTimeout_);
  log_.line("[SHUTDOWN] (2/8) Batas waktu shutdown: {}.", formatDuration(shutdownTimeout_));

  log_.raw("[SHUTDOWN] (3/8) Memutus koneksi WhatsApp...");
  if (hooks.disconnectWhatsApp) hooks.disconnectWhatsApp();
  log_.raw("[SHUTDOWN]       Koneksi WhatsApp diputus.");

  log_.raw("[SHUTDOWN] (4/8) Menghentikan Dashboard...");
  if (hooks.stopDashboard) hooks.stopDashboard(deadline);

  log_.raw("[SHUTDOWN] (5/8) Menghentikan Admin API...");
  if (hooks.stopAdminAPI) hooks.stopAdminAPI(deadline);

  log_.raw("[SHUTDOWN] (6/8) Menghentikan pekerja background...");
  lifecycle_.cancelApp();
  if (hooks.stopCleanupTicker) hooks.stopCleanupTicker();

  log_.raw("[SHUTDOWN] (7/8) Menunggu pekerja aktif selesai...");
  if (lifecycle_.activeWorkers().waitUntil(deadline)) {
    log_.raw("[SHUTDOWN]       Semua pekerja aktif telah selesai.");
  } else {
    log_.raw(
        "[SHUTDOWN]       Timeout tercapai — beberapa pekerja mungkin belum selesai, lanjut menutup resource (DB "
        "ditutup setelah ini, query yang masih berjalan akan gagal).");
  }

  // Step 8: resources.
  if (db != nullptr) {
    if (Status closed = db->close(); closed)
      log_.raw("[SHUTDOWN]       MySQL DB ditutup.");
    else
      log_.line("[SHUTDOWN]       MySQL DB: gagal ditutup — {}", closed.error().message);
  }
  Status storeClosed = hooks.closeSessionStore ? hooks.closeSessionStore() : ok();
  if (storeClosed)
    log_.raw("[SHUTDOWN]       whatsapp_session.db ditutup.");
  else
    log_.line("[SHUTDOWN]       whatsapp_session.db: gagal ditutup — {}", storeClosed.error().message);
  if (hooks.closeIdleHttp) hooks.closeIdleHttp();
  log_.raw("[SHUTDOWN]       Koneksi HTTP idle (TavloLLM) dibersihkan.");
  log_.blank();
  log_.raw("[SHUTDOWN] Selesai. Bot berhenti dengan aman. 👋");
}

}  // namespace velmora
