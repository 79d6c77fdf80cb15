/*
 * Loads the AI settings from the panel's HTTP API and holds them as a snapshot that readers share.
 * PanelConfigFetcher::fetchAll asks for one endpoint after another; each JSON body goes to its
 * decode function, which fills a copy of the configuration inside AiConfigStore::update, and the
 * store then swaps the copy in. Decoding is tolerant: a field of the wrong type is reported but
 * the other fields still count, and a part that cannot be fetched or parsed keeps its earlier
 * values. urlHost and resolveLocation serve the redirect loop, which must stay on the panel's host
 * because each request carries the internal token.
 */
#include "core/ai_config.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace velmora {

using nlohmann::json;

namespace {

// Collects the first type error while decoding goes on with the remaining fields, the way
// the panel's JSON is tolerated: one bad field does not throw away the good ones.
struct Decoder {
  std::string typeName;
  // Empty means no error so far; result() turns it into the status, so later mismatches in the
  // same body go unreported.
  std::string firstError;

  // With rule_list sent as 5, the text becomes "json: cannot unmarshal number into Go struct field
  // AiRule.rule_list of type []string".
  void mismatch(const std::string& field, const json& v, const char* want) {
    if (firstError.empty())
      firstError = fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", v.type_name(),
                               typeName, field, want);
  }

  // Looks a key up exactly, else ignoring ASCII case.
  static const json* find(const json& obj, const std::string& key) {
    // The exact spelling wins over other casings, whatever their position in the object.
    if (auto it = obj.find(key); it != obj.end()) return &*it;
    // Only the object's key is lowered, so callers must pass key in lower case. If several casings
    // match, the last one in the object's sorted order wins: of "TONE" and "Tone", "Tone" is
    // taken.
    const json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it)
      if (asciiLower(it.key()) == key) found = &it.value();
    return found;
  }

  // A missing key, a null or a wrong type leaves out as it was, so a partial answer from the panel
  // keeps the earlier value. Only an actual string, the empty one included, overwrites it.
  void text(const json& obj, const std::string& key, std::string& out) {
    const json* v = find(obj, key);
    if (!v || v->is_null()) return;
    if (v->is_string())
      out = v->get<std::string>();
    else
      mismatch(key, *v, "string");
  }

  // Same rules as text(). A number with a fraction part, such as 30.0, is parsed as a float and
  // counts as a mismatch.
  void integer(const json& obj, const std::string& key, int64_t& out) {
    const json* v = find(obj, key);
    if (!v || v->is_null()) return;
    if (v->is_number_integer() || v->is_number_unsigned())
      out = v->get<int64_t>();
    else
      mismatch(key, *v, "int");
  }

  // Unlike the scalar readers, this one tells a missing key (keeps the list) from an explicit null
  // (empties it).
  void textList(const json& obj, const std::string& key, std::vector<std::string>& out) {
    const json* v = find(obj, key);
    if (!v) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) {
      mismatch(key, *v, "[]string");
      return;
    }
    // Built aside so that the old list is replaced, not extended. Items of a wrong type are
    // dropped while null becomes an empty string: ["a", null, 5] gives "a" and "" and records an
    // error for the 5.
    std::vector<std::string> next;
    for (const auto& item : *v) {
      if (item.is_string())
        next.push_back(item.get<std::string>());
      else if (item.is_null())
        next.emplace_back();
      else
        mismatch(key, item, "string");
    }
    out = std::move(next);
  }

  // A failure here does not mean that nothing was applied: the fields that did decode are already
  // in the target.
  Status result() const {
    if (firstError.empty()) return ok();
    return fail(firstError);
  }
};

// Turns the parser's exception into a failed Result, so malformed or empty bodies reach the
// callers as ordinary errors.
Result<json> parseBody(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// For a null body the empty object makes each key lookup miss, which is how the target stays
// unchanged.
Result<json> parseObject(const std::string& body, const std::string& typeName) {
  auto v = parseBody(body);
  if (!v) return v;
  if (v->is_null()) return json::object();  // null leaves the record as it is
  if (!v->is_object()) return fail(fmt::format("json: cannot unmarshal {} into Go value of type main.{}", v->type_name(), typeName));
  return v;
}

// Decodes an array of records into a fresh list that replaces the target.
template <typename T, typename Fn>
Status decodeList(const std::string& body, std::vector<T>& target, const std::string& typeName, Fn decodeItem) {
  auto v = parseBody(body);
  if (!v) return tl::unexpected(v.error());
  // A null list empties the target, whereas a null body for a single record changes nothing.
  if (v->is_null()) {
    target.clear();
    return ok();
  }
  if (!v->is_array())
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type []main.{}", v->type_name(), typeName));
  // One decoder serves the whole array, so the reported error is the first one across all records.
  Decoder d{typeName, {}};
  std::vector<T> next;
  for (const auto& item : *v) {
    // Each array item yields a record, so positions match the panel's list: null or a non-object
    // becomes a default record, and only the non-object counts as an error.
    T rec{};
    if (item.is_object())
      decodeItem(d, item, rec);
    else if (!item.is_null() && d.firstError.empty())
      d.firstError = fmt::format("json: cannot unmarshal {} into Go value of type main.{}", item.type_name(), typeName);
    next.push_back(std::move(rec));
  }
  // The list is replaced even when some items had errors; only a body that fails to parse or is
  // not an array leaves the old list in place.
  target = std::move(next);
  return d.result();
}

}  // namespace

// The lock covers just the pointer copy. The caller's shared_ptr keeps its snapshot alive and
// unchanged while newer ones are swapped in, so one piece of work should take it once and reuse
// it.
std::shared_ptr<const DynamicAiConfig> AiConfigStore::current() const {
  MutexLock lock(mu_);
  return current_;
}

// Replaces everything at once. A configuration built from an earlier current() would overwrite
// updates made since then; use update() for partial changes. next must not be null, because
// update() dereferences the stored pointer.
void AiConfigStore::publish(std::shared_ptr<const DynamicAiConfig> next) {
  MutexLock lock(mu_);
  current_ = std::move(next);
}

// Copying, changing and swapping happen under one lock, so two updates cannot lose each other's
// changes. fn therefore holds up readers while it runs and should do no slow work. If it throws,
// the old snapshot stays.
void AiConfigStore::update(const std::function<void(DynamicAiConfig&)>& fn) {
  MutexLock lock(mu_);
  auto next = std::make_shared<DynamicAiConfig>(*current_);
  fn(*next);
  current_ = std::move(next);
}

Status decodeHotelIdentity(const std::string& body, HotelIdentity& target) {
  auto v = parseObject(body, "HotelIdentity");
  if (!v) return tl::unexpected(v.error());
  const json* deps = Decoder::find(*v, "contact_departments");
  if (!deps || deps->is_null()) return ok();
  if (!deps->is_object())
    return fail(fmt::format("json: cannot unmarshal {} into Go struct field HotelIdentity.contact_departments of type map[string]interface {{}}",
                            deps->type_name()));
  // Departments are merged key by key: those in the answer are added or overwritten, and those
  // absent from it remain. The target must be an object first, since indexing another JSON type by
  // key throws.
  if (!target.ContactDepartments.is_object()) target.ContactDepartments = json::object();
  for (auto it = deps->begin(); it != deps->end(); ++it) target.ContactDepartments[it.key()] = it.value();
  return ok();
}

Status decodeAiPrompt(const std::string& body, AiPrompt& target) {
  auto v = parseObject(body, "AiPrompt");
  if (!v) return tl::unexpected(v.error());
  Decoder d{"AiPrompt", {}};
  d.text(*v, "system_prompt", target.SystemPrompt);
  return d.result();
}

Status decodeAiPersonality(const std::string& body, AiPersonality& target) {
  auto v = parseObject(body, "AiPersonality");
  if (!v) return tl::unexpected(v.error());
  Decoder d{"AiPersonality", {}};
  d.text(*v, "tone", target.Tone);
  d.text(*v, "language_policy", target.LanguagePolicy);
  d.text(*v, "emoji_policy", target.EmojiPolicy);
  return d.result();
}

Status decodeAiRule(const std::string& body, AiRule& target) {
  auto v = parseObject(body, "AiRule");
  if (!v) return tl::unexpected(v.error());
  Decoder d{"AiRule", {}};
  // rule_list is replaced as a whole when present, while the other two fields keep their old
  // values if the panel omits them.
  d.textList(*v, "rule_list", target.RuleList);
  d.integer(*v, "max_word_count", target.MaxWordCount);
  d.text(*v, "summary_strategy", target.SummaryStrategy);
  return d.result();
}

Status decodeBookingConfig(const std::string& body, BookingConfigData& target) {
  auto v = parseObject(body, "BookingConfigData");
  if (!v) return tl::unexpected(v.error());
  Decoder d{"BookingConfigData", {}};
  d.text(*v, "base_url", target.BaseUrl);
  d.text(*v, "property_id", target.PropertyId);
  d.textList(*v, "room_ids", target.RoomIds);
  d.text(*v, "gs_id", target.GsId);
  return d.result();
}

Status decodeWhatsappConfig(const std::string& body, WhatsappConfigData& target) {
  auto v = parseObject(body, "WhatsappConfigData");
  if (!v) return tl::unexpected(v.error());
  Decoder d{"WhatsappConfigData", {}};
  d.integer(*v, "timeout_handover", target.TimeoutHandover);
  return d.result();
}

Status decodeGreetings(const std::string& body, std::vector<Greeting>& target) {
  return decodeList(body, target, "Greeting", [](Decoder& d, const json& o, Greeting& g) {
    d.text(o, "type", g.Type);
    d.text(o, "message", g.Message);
  });
}

Status decodeVariables(const std::string& body, std::vector<DynamicVariable>& target) {
  return decodeList(body, target, "DynamicVariable", [](Decoder& d, const json& o, DynamicVariable& x) {
    d.text(o, "key", x.Key);
    d.text(o, "value", x.Value);
  });
}

Status decodeIntentRules(const std::string& body, std::vector<IntentRuleData>& target) {
  return decodeList(body, target, "IntentRuleData", [](Decoder& d, const json& o, IntentRuleData& r) {
    d.text(o, "intent_name", r.IntentName);
    d.textList(o, "keywords", r.Keywords);
    d.text(o, "response_type", r.ResponseType);
    d.text(o, "response_text", r.ResponseText);
  });
}

Status decodeBotTriggers(const std::string& body, std::vector<BotTriggerData>& target) {
  return decodeList(body, target, "BotTriggerData", [](Decoder& d, const json& o, BotTriggerData& t) {
    d.text(o, "keyword", t.Keyword);
    d.text(o, "response_text", t.ResponseText);
    d.text(o, "image_path", t.ImagePath);
  });
}

std::string urlHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The authority is cut off first, so that an '@' or ':' in the path or query cannot be mistaken
  // for part of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 literal contains colons, so it is cut at its closing bracket, which is kept. With no
  // closing bracket, find returns npos, npos + 1 wraps to 0 and the host comes out empty.
  if (!rest.empty() && rest.front() == '[') return asciiLower(rest.substr(0, rest.find(']') + 1));
  return asciiLower(rest.substr(0, rest.find(':')));
}

// Turns a Location header into a full URL relative to the current one; an empty result means there
// is nothing to follow.
std::string resolveLocation(std::string_view current, std::string_view location) {
  if (location.empty()) return {};
  if (location.find("://") != std::string_view::npos) return std::string(location);
  const size_t scheme = current.find("://");
  if (scheme == std::string_view::npos) return {};
  const size_t pathStart = current.find('/', scheme + 3);
  const std::string_view origin = current.substr(0, pathStart);
  // Must come before the single-slash test, which would also match. Here only the scheme and its
  // colon are kept, so the host comes from location.
  if (location.substr(0, 2) == "//") return std::string(current.substr(0, scheme + 1)) + std::string(location);
  if (location.front() == '/') return std::string(origin) + std::string(location);
  // Relative to the current path's folder.
  std::string_view path = pathStart == std::string_view::npos ? "/" : current.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

PanelConfigFetcher::PanelConfigFetcher(PanelClientSettings settings, AiConfigStore& store, Logger& log)
    : settings_(std::move(settings)), store_(store), log_(log), http_(settings_.timeout) {}

// With company 7, "rules" becomes "{baseUrl}/api/ai-config/rules?company_id=7"; an endpoint that
// already has a query gets "&" instead. A company ID of zero or less adds no parameter.
std::string PanelConfigFetcher::endpointUrl(const std::string& endpoint) const {
  std::string url = fmt::format("{}/api/ai-config/{}", settings_.baseUrl, endpoint);
  if (settings_.companyId > 0)
    url += fmt::format("{}company_id={}", endpoint.find('?') != std::string::npos ? "&" : "?", settings_.companyId);
  return url;
}

Result<std::string> PanelConfigFetcher::fetchFromLaravel(const std::string& endpoint) {
  HttpRequest req;
  req.method = "GET";
  req.url = endpointUrl(endpoint);
  req.timeout = settings_.timeout;
  req.headers.emplace_back("X-Internal-Token", settings_.internalToken);
  if (settings_.companyId > 0) req.headers.emplace_back("X-Company-ID", std::to_string(settings_.companyId));
  // Redirects are followed here, one at a time, and only on the panel's own host (a panel that
  // sends http to https must still load): the internal token never goes to another host.
  const std::string panelHost = urlHost(req.url);
  // hop counts the redirects already followed, so at most kMaxPanelRedirects are followed and one
  // request more than that is sent.
  for (int hop = 0;; ++hop) {
    auto resp = http_.send(req);
    if (!resp) return tl::unexpected(resp.error());
    const bool redirect = resp->status == 301 || resp->status == 302 || resp->status == 303 ||
                          resp->status == 307 || resp->status == 308;
    if (!redirect) {
      // Only 200 counts as success; other 2xx codes and the remaining 3xx codes fail as well.
      if (resp->status != 200) return fail(fmt::format("HTTP {} from {}", resp->status, endpoint));
      return std::move(resp->body);
    }
    const std::string next = resolveLocation(req.url, resp->header("location"));
    if (next.empty() || hop >= kMaxPanelRedirects)
      return fail(fmt::format("HTTP {} from {}: terlalu banyak pengalihan atau tanpa Location", resp->status, endpoint));
    // Compared with the host of the first request, not of the previous hop. Scheme and port may
    // change.
    if (urlHost(next) != panelHost)
      return fail(fmt::format("HTTP {} from {}: pengalihan ke host lain ditolak ({})", resp->status, endpoint, next));
    // Only the URL changes, so the next request repeats the same headers, token included; this is
    // why the host check has to come before it.
    req.url = next;
  }
}

void PanelConfigFetcher::fetchAll() {
  log_.stdlog("[CONFIG] Memuat konfigurasi AI dari Laravel (Company ID: {})...", settings_.companyId);

  // One entry per endpoint, in fetch order: where its answer goes and what a failure prints.
  struct Part {
    const char* endpoint;
    const char* warning;
    std::function<Status(const std::string&, DynamicAiConfig&)> decode;
  };
  const Part parts[] = {
      {"hotel-identity", "hotel-identity",
       [](const std::string& b, DynamicAiConfig& c) { return decodeHotelIdentity(b, c.HotelIdentity); }},
      {"prompt/active", "active prompt",
       [](const std::string& b, DynamicAiConfig& c) { return decodeAiPrompt(b, c.ActivePrompt); }},
      {"personality", "personality",
       [](const std::string& b, DynamicAiConfig& c) { return decodeAiPersonality(b, c.Personality); }},
      {"rules", "rules", [](const std::string& b, DynamicAiConfig& c) { return decodeAiRule(b, c.Rules); }},
      {"booking", "booking config",
       [](const std::string& b, DynamicAiConfig& c) { return decodeBookingConfig(b, c.Booking); }},
      {"whatsapp", "whatsapp config",
       [](const std::string& b, DynamicAiConfig& c) { return decodeWhatsappConfig(b, c.Whatsapp); }},
      {"greetings", "greetings",
       [](const std::string& b, DynamicAiConfig& c) { return decodeGreetings(b, c.Greetings); }},
      {"variables", "variables",
       [](const std::string& b, DynamicAiConfig& c) { return decodeVariables(b, c.Variables); }},
      {"intent-rule", "intent rules",
       [](const std::string& b, DynamicAiConfig& c) { return decodeIntentRules(b, c.IntentRules); }},
      {"bot-triggers", "bot-triggers",
       [](const std::string& b, DynamicAiConfig& c) { return decodeBotTriggers(b, c.BotTriggers); }},
  };

  for (const Part& part : parts) {
    // The request runs outside the store's lock, so a slow panel does not block readers. As parts
    // are swapped in one by one, a reader during loading can see new and old parts together.
    auto body = fetchFromLaravel(part.endpoint);
    Status decoded = ok();
    if (body) {
      // Decode into a private copy of the latest configuration, then publish it whole; a
      // decode error keeps whatever the decoder had applied before failing.
      store_.update([&](DynamicAiConfig& next) { decoded = part.decode(*body, next); });
    }
    // Checked first because decoded is still ok when the fetch failed. Either failure is only
    // logged, and the loop goes on to the next endpoint.
    if (!body) {
      log_.stdlog("[WARN] Gagal fetch {}: {}", part.warning, body.error().message);
    } else if (!decoded) {
      log_.stdlog("[WARN] Gagal fetch {}: {}", part.warning, decoded.error().message);
    }
  }

  // Runs once per fetchAll, even if some parts failed, on the thread that called it. The temporary
  // shared_ptr lives only until the callback returns, so the callback must copy what it wants to
  // keep.
  if (onLoaded_) onLoaded_(*store_.current());
  log_.stdlog("[CONFIG] Konfigurasi AI dari Laravel berhasil dimuat.");
}

}  // namespace velmora
