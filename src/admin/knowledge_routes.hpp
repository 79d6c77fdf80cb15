// The two routes that call the model, behind "X-Admin-API-Key" and answering in their own JSON
// shape with plain-text errors: scraping a web page into the knowledge base
// ("/api/admin/knowledge/scrape") and the internal analysis agent over recent conversations
// ("/api/admin/agen-lumo/chat").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "admin/admin_hooks.hpp"
#include "admin/admin_server.hpp"
#include "admin/scraper.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"

namespace velmora::admin {

class KnowledgeRoutes {
 public:
  // Uses the gateway address and the two model names of `config`; model calls and page fetches
  // end when lifecycle.appToken() is stopped. `db` may be null (nothing is stored, no history is
  // read). With `debugLog` the agent's whole model request is printed. Every reference must
  // outlive this object.
  KnowledgeRoutes(const Config& config, const Lifecycle& lifecycle, Logger& log, const Clock& clock, Database* db,
                  ModelCall aiCall, ScraperSettings scraper, bool debugLog);

  void addRoutesTo(AdminServer& server);

 private:
  void handleKnowledgeScrape(const httplib::Request&, httplib::Response&);
  void handleAgenLumoChat(const httplib::Request&, httplib::Response&);

  Result<std::string> summarizeURLText(const std::string& rawText);
  Result<std::string> panggilGemini(const std::string& systemPrompt, const std::string& userPrompt,
                                    const std::vector<std::pair<std::string, std::string>>& history);

  const Config& config_;
  const Lifecycle& lifecycle_;
  Logger& log_;
  const Clock& clock_;
  Database* const db_;
  const ModelCall aiCall_;
  const ScraperClient scraper_;
  const bool debugLog_;
};

}  // namespace velmora::admin
