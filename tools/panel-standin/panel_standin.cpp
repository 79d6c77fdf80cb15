/*
 * Loads the panel's JSON answers into memory once, then serves them over HTTP and turns incoming
 * webhooks into printable lines. loadPanelContent must succeed first, because the routes read its
 * PanelContent by reference on each configuration request. Webhooks take the other direction: the
 * route checks the name, webhookLine formats the body, and the callback receives the result.
 */
#include "panel_standin.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace velmora::panel_standin {

namespace {

// Binary mode keeps the bytes as they are on disk. An empty file is no error here; it comes back
// as an empty string, which the JSON check in loadPanelContent then rejects.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Result<PanelContent> loadPanelContent(const std::string& contentDir) {
  PanelContent content;
  for (const auto& e : kAiConfigEndpoints) {
    const std::string path = contentDir + "/" + std::string(e.file);
    auto body = readFile(path);
    if (!body) return tl::unexpected(body.error());
    // Checked here so a broken file stops the stand-in at start instead of surfacing as a
    // "[WARN] Gagal fetch" line in the assistant.
    nlohmann::json parsed = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return fail(path + ": not valid JSON");
    // The shape must match the table entry: greetings.json holding {} is refused because its entry
    // has isArray true.
    if (e.isArray ? !parsed.is_array() : !parsed.is_object())
      return fail(path + (e.isArray ? ": must be a JSON array" : ": must be a JSON object"));
    // The original text is stored, not the parsed value, so formatting and key order reach the
    // client unchanged.
    content.bodies.emplace(std::string(e.endpoint), std::move(*body));
  }
  content.storageDir = contentDir + "/storage";
  return content;
}

std::string webhookLine(std::string_view name, std::string_view body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::string shown;
  if (!parsed.is_discarded()) {
    // Indent -1 puts everything on one line, and line breaks inside strings stay escaped. The
    // replace handler substitutes invalid UTF-8 where the default one would throw.
    shown = parsed.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
  } else {
    for (char c : body) {
      if (c == '\n') shown += "\\n";
      else if (c == '\r') shown += "\\r";
      else shown += c;
    }
  }
  return "panel-standin: webhook " + std::string(name) + " " + shown;
}

void registerPanelRoutes(httplib::Server& server, const PanelContent& content,
                         std::function<void(const std::string&)> onWebhook) {
  // The pattern accepts slashes because "prompt/active" is a single key in the map.
  server.Get(R"(/api/ai-config/(.+))", [&content](const httplib::Request& req, httplib::Response& res) {
    auto it = content.bodies.find(std::string(req.matches[1]));
    if (it == content.bodies.end()) {
      res.status = 404;
      res.set_content(R"({"message":"Not Found"})", "application/json");
      return;
    }
    res.set_content(it->second, "application/json");
  });
  // The panel serves its public storage under /storage/ (bot-trigger images live there).
  server.set_mount_point("/storage", content.storageDir);
  server.Post(R"(/api/webhook/([^/]+))", [onWebhook = std::move(onWebhook)](const httplib::Request& req,
                                                                              httplib::Response& res) {
    const std::string name = req.matches[1];
    if (std::find(kWebhooks.begin(), kWebhooks.end(), name) == kWebhooks.end()) {
      res.status = 404;
      res.set_content(R"({"message":"Not Found"})", "application/json");
      return;
    }
    // An empty callback is allowed and skipped, since calling one would throw. The line is handed
    // over before the ok answer is set.
    if (onWebhook) onWebhook(webhookLine(name, req.body));
    res.set_content(R"({"status":"ok"})", "application/json");
  });
}

}  // namespace velmora::panel_standin
