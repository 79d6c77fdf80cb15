// Fills the admin API's hooks from the process's real parts: the WhatsApp channel and its status,
// the ownership table, the chat-session store, the model gateway and the panel configuration
// fetcher. Assistant calls this once; the admin tests build their hooks by hand. It lives in app
// so that the admin library links core alone.
#pragma once

#include "admin/admin_hooks.hpp"
#include "ai/retry.hpp"
#include "core/ai_config.hpp"
#include "core/lifecycle.hpp"
#include "state/memory.hpp"
#include "state/ownership.hpp"
#include "whatsapp/whatsapp.hpp"

namespace velmora {

// The metrics of the WhatsApp channel and the gateway are among the hooks' metric sources; the
// caller adds those of the parts this function is not given.
// Every reference must outlive the hooks. Model calls run under lifecycle.appToken(), so
// shutdown cancels them.
admin::AdminHooks makeAdminHooks(wa::WhatsAppChannel& channel, OwnershipTable& owners, SesiChatStore& sessions,
                          LlmGateway& gateway, PanelConfigFetcher& fetcher, Lifecycle& lifecycle);

}  // namespace velmora
