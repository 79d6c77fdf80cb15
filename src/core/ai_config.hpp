// The bot's persona and behaviour data owned by the hotel's panel, fetched from the panel's
// ten AI-configuration endpoints at start and on every reload request, and published as one
// immutable snapshot: readers always see an old or a new configuration whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"

namespace velmora {

struct HotelIdentity {
  nlohmann::json ContactDepartments = nlohmann::json::object();  // "contact_departments": key -> any JSON value
};
struct AiPrompt {
  std::string SystemPrompt;  // "system_prompt"
};
struct AiPersonality {
  std::string Tone;            // "tone"
  std::string LanguagePolicy;  // "language_policy"
  std::string EmojiPolicy;     // "emoji_policy"
};
struct AiRule {
  std::vector<std::string> RuleList;  // "rule_list"
  int64_t MaxWordCount = 0;           // "max_word_count"
  std::string SummaryStrategy;        // "summary_strategy"
};
struct BookingConfigData {
  std::string BaseUrl;                // "base_url"
  std::string PropertyId;             // "property_id"
  std::vector<std::string> RoomIds;   // "room_ids"
  std::string GsId;                   // "gs_id"
};
struct WhatsappConfigData {
  int64_t TimeoutHandover = 0;  // "timeout_handover"
};
struct Greeting {
  std::string Type;     // "type"
  std::string Message;  // "message"
};
struct DynamicVariable {
  std::string Key;    // "key"
  std::string Value;  // "value"
};
struct IntentRuleData {
  std::string IntentName;             // "intent_name"
  std::vector<std::string> Keywords;  // "keywords"
  std::string ResponseType;           // "response_type"
  std::string ResponseText;           // "response_text"
};
struct BotTriggerData {
  std::string Keyword;       // "keyword"
  std::string ResponseText;  // "response_text"
  std::string ImagePath;     // "image_path" (inside the panel's public storage; may start with "public/")
};

struct DynamicAiConfig {
  velmora::HotelIdentity HotelIdentity;
  AiPrompt ActivePrompt;
  AiPersonality Personality;
  AiRule Rules;
  BookingConfigData Booking;
  WhatsappConfigData Whatsapp;
  std::vector<Greeting> Greetings;
  std::vector<DynamicVariable> Variables;
  std::vector<IntentRuleData> IntentRules;
  std::vector<BotTriggerData> BotTriggers;
};

// Holder of CurrentAiConfig. Thread-safe; snapshots are immutable once published.
class AiConfigStore {
 public:
  AiConfigStore() : current_(std::make_shared<const DynamicAiConfig>()) {}
  std::shared_ptr<const DynamicAiConfig> current() const;
  void publish(std::shared_ptr<const DynamicAiConfig> next);
  // Applies fn to a copy of the latest snapshot and publishes the result atomically with
  // respect to other updates.
  void update(const std::function<void(DynamicAiConfig&)>& fn);

 private:
  mutable Mutex mu_;
  std::shared_ptr<const DynamicAiConfig> current_ GUARDED_BY(mu_);
};

// Decoders with merge semantics: keys missing from `body` keep the target's values, lists
// replace, contact departments are added or overwritten one by one. A type mismatch on one
// field skips that field and is reported after the rest was decoded.
Status decodeHotelIdentity(const std::string& body, HotelIdentity& target);
Status decodeAiPrompt(const std::string& body, AiPrompt& target);
Status decodeAiPersonality(const std::string& body, AiPersonality& target);
Status decodeAiRule(const std::string& body, AiRule& target);
Status decodeBookingConfig(const std::string& body, BookingConfigData& target);
Status decodeWhatsappConfig(const std::string& body, WhatsappConfigData& target);
Status decodeGreetings(const std::string& body, std::vector<Greeting>& target);
Status decodeVariables(const std::string& body, std::vector<DynamicVariable>& target);
Status decodeIntentRules(const std::string& body, std::vector<IntentRuleData>& target);
Status decodeBotTriggers(const std::string& body, std::vector<BotTriggerData>& target);

struct PanelClientSettings {
  std::string baseUrl;          // LaravelAPIBaseURL
  std::string internalToken;    // InternalAPIToken
  int64_t companyId = 0;        // CompanyID
  std::chrono::milliseconds timeout{10000};
};

// Fetches the panel's AI configuration (FetchAiConfigFromLaravel).
// How many redirects a panel configuration request follows (all on the panel's own host).
inline constexpr int kMaxPanelRedirects = 3;

// The lower-cased host of an absolute http(s) address ("" when it has none).
std::string urlHost(std::string_view url);
// The address a Location header names, seen from the address that answered it.
std::string resolveLocation(std::string_view current, std::string_view location);

class PanelConfigFetcher {
 public:
  PanelConfigFetcher(PanelClientSettings settings, AiConfigStore& store, Logger& log);

  // Called after every fetch run with the published configuration (rebuilds the intent index).
  void setOnLoaded(std::function<void(const DynamicAiConfig&)> hook) { onLoaded_ = std::move(hook); }

  // Fetches the ten parts in order; each failure logs its warning and keeps that part as it was.
  void fetchAll();

  // One GET of "<base>/api/ai-config/<endpoint>", following up to kMaxPanelRedirects redirects
  // on the panel's own host (never to another); the body on status 200, else an error
  // ("HTTP <status> from <endpoint>" or the transport error).
  Result<std::string> fetchFromLaravel(const std::string& endpoint);
  std::string endpointUrl(const std::string& endpoint) const;

 private:
  const PanelClientSettings settings_;
  AiConfigStore& store_;
  Logger& log_;
  HttpClient http_;
  std::function<void(const DynamicAiConfig&)> onLoaded_;
};

}  // namespace velmora
