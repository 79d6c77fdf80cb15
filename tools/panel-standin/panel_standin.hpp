// A stand-in for the hotel's web panel, for local runs and tests only (production talks to the
// hotel's real panel): it serves the panel's ten AI-configuration endpoints from JSON files, the
// panel's public storage folder (bot-trigger images), and receives the panel webhooks the
// assistant sends, handing each one to a callback as one printable line. The local run
// (scripts/run-local.sh) and the assembled-assistant flow tests register the same routes, so
// what the tests drive is what a local run serves.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <httplib.h>

#include "core/result.hpp"

namespace velmora::panel_standin {

// The panel's AI-configuration endpoints, in the order the assistant fetches them, each with
// the file under the content folder that holds its answer and the JSON type of that answer.
struct AiConfigEndpoint {
  std::string_view endpoint;  // after "/api/ai-config/"
  std::string_view file;      // under the content folder
  bool isArray;               // the body is an array of records; otherwise one object
};
inline constexpr std::array<AiConfigEndpoint, 10> kAiConfigEndpoints = {{
    {"hotel-identity", "hotel-identity.json", false},
    {"prompt/active", "prompt-active.json", false},
    {"personality", "personality.json", false},
    {"rules", "rules.json", false},
    {"booking", "booking.json", false},
    {"whatsapp", "whatsapp.json", false},
    {"greetings", "greetings.json", true},
    {"variables", "variables.json", true},
    {"intent-rule", "intent-rule.json", true},
    {"bot-triggers", "bot-triggers.json", true},
}};

// The webhooks the panel receives under "/api/webhook/".
inline constexpr std::array<std::string_view, 4> kWebhooks = {
    "escalation-reminder", "general-handoff", "payment-confirmation", "complaint"};

// What the stand-in serves: the body of every AI-configuration endpoint and the folder whose
// files are the panel's public storage ("/storage/<path>").
struct PanelContent {
  std::map<std::string, std::string, std::less<>> bodies;  // endpoint -> JSON body, as served
  std::string storageDir;                                  // "<content>/storage"
};

// Reads the ten bodies from `contentDir` (db/panel in this repository). Fails, naming the file,
// when one is missing, is not JSON, or is not of its endpoint's shape (object or array).
Result<PanelContent> loadPanelContent(const std::string& contentDir);

// One line describing a received webhook: its name and its body on one line (JSON re-written
// compactly; any other body with its line breaks escaped).
std::string webhookLine(std::string_view name, std::string_view body);

// Registers on `server`: GET /api/ai-config/<endpoint> (200 with the body, whatever the company
// id and token: the sample hotel's rows are shared by every company), GET /storage/<path> from
// the storage folder, and POST /api/webhook/<name> for the four webhooks (200 {"status":"ok"},
// after handing webhookLine to onWebhook; another name gets 404). `content` must outlive the
// server. onWebhook runs on the server's threads.
void registerPanelRoutes(httplib::Server& server, const PanelContent& content,
                         std::function<void(const std::string&)> onWebhook);

}  // namespace velmora::panel_standin
