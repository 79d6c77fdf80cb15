#include "app/assistant.hpp"

#include "app/admin_wiring.hpp"

namespace velmora {

namespace {

// The offline queue's dispatcher sends only while `mayDispatch` says so.
DispatcherOptions dispatcherOptions(std::function<bool()> mayDispatch) {
  DispatcherOptions options;
  options.mayDispatch = std::move(mayDispatch);
  return options;
}

MessagePipelineOptions pipelineOptionsFor(const Config& cfg, const GatewaySettings& models,
                                          const wa::WhatsAppSettings& wa, const PipelineSettings& ps,
                                          ReplyPlaceholders placeholders, CsLearning& learning) {
  MessagePipelineOptions o;
  o.companyId = cfg.CompanyID;
  o.models = models;
  o.incomingMediaDir = wa.MediaDir;
  o.roomTypes = ps.roomTypes;
  o.mergeBursts = ps.mergeBursts;
  o.voiceNotes = ps.voiceNotes;
  o.journalReplayMaxAge = ps.intakeReplayMaxAge;
  o.backlogMaxAge = ps.intakeBacklogMaxAge;
  o.placeholders = std::move(placeholders);
  o.prosesPembelajaranCS = [&learning](const std::string& nomor) { learning.prosesPembelajaranCS(nomor); };
  return o;
}

// The panel webhooks' addresses, time-out and give-up age.
WebhookSettings webhookSettingsFrom(const Config& cfg, const PipelineSettings& ps) {
  WebhookSettings s{ps.panelWebhookBaseUrl, cfg.LaravelAPIBaseURL, cfg.CompanyID, ps.webhookTimeout};
  s.retryMaxAge = ps.webhookRetryMaxAge;
  s.headOfLineBound = ps.webhookHeadOfLineMax;
  return s;
}

// The intake journal in the local state file; without the file (or when it cannot be opened,
// which is logged) the assistant runs on without one.
std::unique_ptr<IntakeJournal> openJournal(const PipelineSettings& ps, const Clock& clock, Logger& log) {
  if (ps.localStateDbPath.empty()) return nullptr;
  auto journal = IntakeJournal::open(ps.localStateDbPath, clock);
  if (!journal) {
    log.line("[WARN] Jurnal pesan tidak tersedia ({}); pesan yang sedang diproses saat proses berhenti tidak "
             "dijawab ulang.",
             journal.error().message);
    return nullptr;
  }
  return std::move(*journal);
}

// When the assistant last stopped being connected, in the local state file. Without the file
// (or when it cannot be opened, which is logged) it is kept in memory: the process start then
// decides which late-delivered messages are still answered, and reconnects within the process
// still count.
std::unique_ptr<BacklogWindow> openBacklogWindow(const PipelineSettings& ps, const Clock& clock, Logger& log) {
  if (!ps.localStateDbPath.empty()) {
    auto window = BacklogWindow::open(ps.localStateDbPath, clock, ps.intakeBacklogMaxAge);
    if (window) return std::move(*window);
    log.line("[WARN] Status koneksi disimpan di memori saja ({}).", window.error().message);
  }
  auto inMemory = BacklogWindow::open(":memory:", clock, ps.intakeBacklogMaxAge);
  return inMemory ? std::move(*inMemory) : nullptr;
}

// The chats of guests queued outside working hours, kept in the local state file. Without the
// file (or when it cannot be opened, which is logged) they are kept in memory: a restart before
// opening time then leaves the dispatcher to derive each guest's address from the queue row.
std::unique_ptr<QueueChatStore> openQueueChats(const PipelineSettings& ps, const Clock& clock, Logger& log) {
  if (!ps.localStateDbPath.empty()) {
    auto chats = QueueChatStore::open(ps.localStateDbPath, clock);
    if (chats) return std::move(*chats);
    log.line("[WARN] Chat antrian offline disimpan di memori saja ({}).", chats.error().message);
  }
  auto inMemory = QueueChatStore::open(":memory:", clock);
  return inMemory ? std::move(*inMemory) : nullptr;
}

std::unique_ptr<KnowledgeIndexRefresher> makeKnowledgeIndex(const AssistantEnv& env) {
  const auto settings = KnowledgeSettings::fromConfig(env.cfg);
  if (!settings.useIndex) return nullptr;
  return std::make_unique<KnowledgeIndexRefresher>(env.db, env.clock, env.lifecycle, env.log, env.cfg.CompanyID,
                                                   settings.probeInterval);
}

}  // namespace

admin::AdminHooks Assistant::adminHooks() {
  admin::AdminHooks h = makeAdminHooks(channel_, ownership_, sessions_, gateway_, env_.panelConfig, env_.lifecycle);
  h.metricSources.push_back([this](MetricsText& out) { pipeline_.writeMetrics(out); });
  h.metricSources.push_back([this](MetricsText& out) { webhooks_.writeMetrics(out); });
  h.offlineQueueDepth = [this] { return offlineQueue_.jumlahPending(); };
  h.knowledgeIndexServing = [this] { return knowledgeIndex_ && knowledgeIndex_->serving(); };
  h.voiceNotes = [this] {
    const VoiceNoteFigures f = pipeline_.voiceNoteFigures();
    return admin::VoiceNoteCounts{static_cast<int64_t>(f.transcribed), static_cast<int64_t>(f.unheard),
                                  static_cast<int64_t>(f.audioSeconds)};
  };
  return h;
}

Assistant::Assistant(AssistantEnv env, wa::WhatsAppSettings waSettings, PipelineSettings pipelineSettings,
                     wa::Backend backend)
    : env_(env),
      waSettings_(std::move(waSettings)),
      pipelineSettings_(std::move(pipelineSettings)),
      gatewaySettings_(GatewaySettings::fromConfig(env.cfg)),
      crm_(env.db, env.lifecycle, env.clock, env.log, CompanyScope{env.cfg.CompanyID}),
      sessions_(crm_, env.clock, env.log, env.cfg.SesiChatExpiry),
      handover_(env.db, env.lifecycle, env.clock),
      channel_(waSettings_, env.db, env.lifecycle, env.log, env.clock, waStatus_, std::move(backend)),
      mediaHttp_(waSettings_.MediaFetchTimeout),
      mediaFetcher_(waSettings_, mediaHttp_),
      replies_(channel_.client(), mediaFetcher_, env.log),
      readReceipts_(channel_.client(), env.log, waSettings_.ReadReceipts),
      gateway_(env.httpClientGemini, env.clock, env.log, gatewaySettings_),
      knowledgeIndex_(makeKnowledgeIndex(env)),
      knowledge_(&env.db, env.lifecycle, env.log, env.cfg.CompanyID, knowledgeIndex_.get()),
      prompt_(env.aiConfig, env.clock),
      answerer_(gateway_, knowledge_, prompt_, crm_, sessions_, env.lifecycle, env.log),
      learning_(gateway_, sessions_, env.db, env.lifecycle, env.clock, env.log),
      transcriber_(gateway_),
      ownership_(env.clock, env.log, env.lifecycle, handover_, sessions_, crm_, env.aiConfig,
                 OwnershipSettings{env.cfg.HumanResponseTimeout, env.cfg.OwnerTTLBot, env.cfg.OwnerTTLHuman,
                                   env.cfg.OwnerTTLWaitingHuman},
                 ownershipMessagingVia(replies_, env.log,
                                       [this](const std::string& key) { return prompt_.getContact(key); })),
      cleanup_(sessions_, ownership_, env.lifecycle, env.log, env.clock, env.cfg.OwnerCleanupInterval),
      jamKerja_(env.db, env.lifecycle, env.clock),
      queueChats_(openQueueChats(pipelineSettings_, env.clock, env.log)),
      offlineQueue_(env.db, env.lifecycle, env.clock, crm_, queueChats_.get()),
      offlineGate_(jamKerja_, offlineQueue_, crm_, channel_.client(), env.clock, env.lifecycle, env.log),
      dispatcher_(
          jamKerja_, offlineQueue_, crm_, channel_.client(),
          [this](const std::string& nomor) { return ownership_.getOwnerState(nomor); },
          [this](const std::string& pesan, const std::string& nomor, const std::string& model,
                 const std::string& extra) {
            SesiChat detached;  // a fresh session that never enters the session map
            return answerer_.tanyaGeminiAI(detached, pesan, nomor, model, extra);
          },
          env.cfg.LiteLLMModelKompleks, env.clock, env.lifecycle, env.log,
          dispatcherOptions([this] { return channel_.answersGuests(); })),
      rules_(&env.db, CompanyScope{env.cfg.CompanyID}, env.clock, env.log),
      botTriggers_(env.aiConfig, env.cfg.LaravelAPIBaseURL),
      placeholders_(replyPlaceholdersFrom(prompt_)),
      templates_(env.intentIndex, env.clock, placeholders_),
      handoffSessions_(sessions_),
      webhooks_(webhookSettingsFrom(env.cfg, pipelineSettings_), handoffSessions_, env.log, env.clock,
                pipelineSettings_.localStateDbPath),
      journal_(openJournal(pipelineSettings_, env.clock, env.log)),
      backlog_(openBacklogWindow(pipelineSettings_, env.clock, env.log)),
      pipeline_(MessagePipelineDeps{env.log, env.clock, env.lifecycle, &env.db, channel_.client(), replies_, ownership_,
                                    sessions_, crm_, &offlineGate_, rules_, botTriggers_, templates_, webhooks_,
                                    answerer_, journal_.get(), backlog_.get(), &transcriber_, &readReceipts_},
                pipelineOptionsFor(env.cfg, gatewaySettings_, waSettings_, pipelineSettings_, placeholders_,
                                   learning_)),
      adminApi_(env.cfg, env.lifecycle, env.log, env.clock, &env.db,
                adminHooks(),
                admin::AdminOptions::fromEnv()),
      dashboard_(env.cfg, env.log, env.clock) {
  // Messages are taken in on the client's event thread, in arrival order; the rest of each
  // runs on a task of its own.
  channel_.setMessageAdmitter([this](const wa::MessageEvent& evt) { return pipeline_.admit(evt); });
  if (backlog_) {
    channel_.setConnectionObserver([this](bool connected) {
      if (connected)
        backlog_->connected();
      else
        backlog_->disconnected();
    });
  }
}

Assistant::~Assistant() {
  // The channel's event thread calls into the pipeline and the backlog window (during the
  // shutdown too, to keep guests' messages in the journal); they go before the channel does.
  channel_.stopEvents();
  stop();
}

AppHooks Assistant::hooks() {
  AppHooks h;
  h.startBackgroundLoops = [this] {
    channel_.startBackgroundLoops();
    cleanup_.startSessionCleanup();
    dispatcher_.startOfflineQueueDispatcher();
    // The first index is built on its thread; until then the knowledge search runs its statements.
    if (knowledgeIndex_) knowledgeIndex_->start();
  };
  h.loadOwnership = [this] { return ownership_.loadHandoverDariDB(); };
  h.countHumanOwners = [this] { return ownership_.countHumanOwners(); };
  h.startWhatsApp = [this] {
    // Guests whose messages a crash left unanswered keep their turn ahead of anything new.
    pipeline_.reserveJournalReplay();
    Status s = channel_.initWhatsAppClient();
    if (s) pipeline_.startJournalReplay();
    return s;
  };
  h.startServers = [this] {
    adminApi_.start();
    dashboard_.start();
  };
  h.stopDashboard = [this](Deadline deadline) { dashboard_.stop(deadline); };
  h.stopAdminAPI = [this](Deadline deadline) { adminApi_.stop(deadline); };
  h.disconnectWhatsApp = [this] {
    channel_.disconnect();
    // From here on nothing is received: the next start answers what guests write meanwhile.
    if (backlog_) backlog_->disconnected();
  };
  h.stopCleanupTicker = [this] { cleanup_.stopCleanupTicker(); };
  h.closeSessionStore = [this] { return channel_.closeSessionStore(); };
  h.closeIdleHttp = [this] {
    env_.httpClientGemini.closeIdleConnections();
    mediaHttp_.closeIdleConnections();
  };
  return h;
}

void Assistant::stop() { webhooks_.stop(); }

}  // namespace velmora
