// The assembled assistant: every subsystem object of the running process, built in dependency
// order and wired together, with the start-up and shutdown hooks for Application. main builds
// one after connecting the database; end-to-end tests build one around a fake WhatsApp backend,
// a fake clock and the test database.
#pragma once

#include <memory>

#include "admin/admin_api.hpp"
#include "ai/ai.hpp"
#include "ai/knowledge.hpp"
#include "ai/learning.hpp"
#include "ai/prompt.hpp"
#include "ai/retry.hpp"
#include "core/ai_config.hpp"
#include "core/app.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/http_client.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "dashboard/dashboard.hpp"
#include "ai/transcription.hpp"
#include "pipeline/intent_rules.hpp"
#include "pipeline/message_handler.hpp"
#include "pipeline/pipeline_settings.hpp"
#include "pipeline/response_text.hpp"
#include "pipeline/templates.hpp"
#include "pipeline/webhooks.hpp"
#include "schedule/offline_dispatcher.hpp"
#include "schedule/offline_gate.hpp"
#include "schedule/offline_queue.hpp"
#include "schedule/queue_chats.hpp"
#include "schedule/working_hours.hpp"
#include "state/crm_repository.hpp"
#include "state/handover_store.hpp"
#include "state/memory.hpp"
#include "state/ownership.hpp"
#include "state/ownership_messaging.hpp"
#include "state/session_cleanup.hpp"
#include "whatsapp/read_receipts.hpp"
#include "whatsapp/reply.hpp"
#include "whatsapp/settings.hpp"
#include "whatsapp/status.hpp"
#include "whatsapp/whatsapp.hpp"

namespace velmora {

// What exists before the assistant is assembled: created while the process initialises.
struct AssistantEnv {
  const Config& cfg;
  Logger& log;
  Clock& clock;
  Lifecycle& lifecycle;
  Database& db;
  AiConfigStore& aiConfig;
  IntentIndex& intentIndex;
  PanelConfigFetcher& panelConfig;
  HttpClient& httpClientGemini;
};

class Assistant {
 public:
  Assistant(AssistantEnv env, wa::WhatsAppSettings waSettings, PipelineSettings pipelineSettings,
            wa::Backend backend);
  ~Assistant();
  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  // Start-up and shutdown steps of every subsystem, for Application.
  AppHooks hooks();
  // Ends what runs outside the counted workers (webhook tasks); after Application::shutdown.
  void stop();

  MessagePipeline& pipeline() { return pipeline_; }
  IntakeJournal* journal() { return journal_.get(); }
  BacklogWindow* backlog() { return backlog_.get(); }
  wa::WhatsAppChannel& channel() { return channel_; }
  wa::WAStatus& waStatus() { return waStatus_; }
  OwnershipTable& ownership() { return ownership_; }
  SesiChatStore& sessions() { return sessions_; }
  CrmRepository& crm() { return crm_; }
  PanelWebhooks& webhooks() { return webhooks_; }
  OfflineQueueDispatcher& dispatcher() { return dispatcher_; }
  admin::AdminApi& adminApi() { return adminApi_; }
  dashboard::DashboardServer& dashboard() { return dashboard_; }
  SessionCleanup& cleanup() { return cleanup_; }

 private:
  // The admin API's hooks over the parts built before it, metric sources included.
  admin::AdminHooks adminHooks();

  AssistantEnv env_;
  const wa::WhatsAppSettings waSettings_;
  const PipelineSettings pipelineSettings_;
  const GatewaySettings gatewaySettings_;

  // Conversation state.
  CrmRepository crm_;
  SesiChatStore sessions_;
  HandoverStore handover_;

  // WhatsApp channel and reply sending.
  wa::WAStatus waStatus_;
  wa::WhatsAppChannel channel_;
  HttpClient mediaHttp_;
  wa::MediaFetcher mediaFetcher_;
  wa::ReplySender replies_;
  wa::ReadReceipts readReceipts_;

  // AI answering and knowledge.
  LlmGateway gateway_;
  std::unique_ptr<KnowledgeIndexRefresher> knowledgeIndex_;  // null with KNOWLEDGE_SEARCH=sql
  KnowledgeSearch knowledge_;
  PromptBuilder prompt_;
  AiAnswerer answerer_;
  CsLearning learning_;
  Transcriber transcriber_;  // guests' voice notes, on the same gateway

  // Ownership and the cleanup loop.
  OwnershipTable ownership_;
  SessionCleanup cleanup_;

  // Working hours and the offline queue.
  JamKerjaBot jamKerja_;
  std::unique_ptr<QueueChatStore> queueChats_;  // the chats queued guests wrote from
  OfflineQueue offlineQueue_;
  OfflineGate offlineGate_;
  OfflineQueueDispatcher dispatcher_;

  // The message pipeline.
  PanelRules rules_;
  BotTriggerLookup botTriggers_;
  const ReplyPlaceholders placeholders_;
  GreetingTemplates templates_;
  SesiChatHandoffSessions handoffSessions_;
  PanelWebhooks webhooks_;
  std::unique_ptr<IntakeJournal> journal_;  // null without a local state file
  std::unique_ptr<BacklogWindow> backlog_;  // in memory without a local state file
  MessagePipeline pipeline_;

  // Operators: the admin API and the monitoring page.
  admin::AdminApi adminApi_;
  dashboard::DashboardServer dashboard_;
};

}  // namespace velmora
