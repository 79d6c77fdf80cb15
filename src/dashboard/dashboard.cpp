#include "dashboard/dashboard.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "core/browser_origin.hpp"
#include "core/http_server.hpp"
#include "core/http_client.hpp"
#include "core/time_format.hpp"

namespace velmora::dashboard {

namespace mstch = kainjow::mustache;
using nlohmann::json;

// The running server with the thread that serves it. Shared with that thread so a stop that
// gives up at its deadline can leave the thread to finish on its own.
namespace {

constexpr const char* kSummaryPath = "/api/v1/summary";
constexpr const char* kStatusPath = "/api/admin/whatsapp/status";

// ---- Reading the summary -------------------------------------------------------------------

// A decoding problem: the JSON path of the offending value and what was expected there.
Error typeError(const std::string& path, const char* expected, const json& got) {
  Error e;
  e.message = fmt::format("field \"{}\": expected {}, got {}", path, expected, got.type_name());
  return e;
}

// Each reader leaves the target unchanged for a missing key or a null value.
struct Reader {
  const json& obj;
  std::string prefix;
  std::optional<Error> error;

  const json* at(const char* key) {
    if (error) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string path(const char* key) const { return prefix.empty() ? key : prefix + "." + key; }

  void text(const char* key, std::string& out) {
    if (const json* v = at(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else error = typeError(path(key), "string", *v);
    }
  }
  void boolean(const char* key, bool& out) {
    if (const json* v = at(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else error = typeError(path(key), "boolean", *v);
    }
  }
  void integer(const char* key, int64_t& out) {
    if (const json* v = at(key)) {
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
        out = v->get<int64_t>();
      else error = typeError(path(key), "integer", *v);
    }
  }
  void number(const char* key, double& out) {
    if (const json* v = at(key)) {
      if (v->is_number()) out = v->get<double>();
      else error = typeError(path(key), "number", *v);
    }
  }
  // Runs `fill` on the nested object at key (absent or null: nothing).
  template <typename F>
  void object(const char* key, F&& fill) {
    if (const json* v = at(key)) {
      if (!v->is_object()) {
        error = typeError(path(key), "object", *v);
        return;
      }
      Reader inner{*v, path(key), std::nullopt};
      fill(inner);
      if (inner.error) error = inner.error;
    }
  }
};

void readSummary(Reader& r, dashSummaryData& d) {
  r.object("system", [&](Reader& s) {
    s.text("uptime", d.System.Uptime);
    s.text("startup_time", d.System.StartupTime);
    s.integer("pekerjas", d.System.Pekerjas);
    s.boolean("is_shutting_down", d.System.IsShuttingDown);
    s.number("memory_alloc_mb", d.System.MemoryAllocMB);
    s.number("memory_sys_mb", d.System.MemorySysMB);
    s.integer("gc_runs", d.System.GCRuns);
  });
  r.object("database", [&](Reader& db) {
    db.object("guest_profiles_db", [&](Reader& g) {
      auto& o = d.Database.GuestProfilesDB;
      g.text("status", o.Status);
      g.integer("total_tamu", o.TotalTamu);
      g.integer("total_vip", o.TotalVIP);
      g.integer("handover_aktif", o.HandoverAktif);
      g.integer("total_chat", o.TotalChat);
    });
    db.object("knowledge_db", [&](Reader& k) {
      auto& o = d.Database.KnowledgeDB;
      k.text("status", o.Status);
      k.integer("total", o.Total);
      k.object("tables", [&](Reader& t) {
        for (const auto& [name, value] : t.obj.items()) {
          int64_t count = 0;
          t.integer(name.c_str(), count);
          o.Tables[name] = count;
        }
      });
    });
  });
  r.object("whatsapp", [&](Reader& w) {
    w.boolean("connected", d.WhatsApp.Connected);
    w.boolean("logged_in", d.WhatsApp.LoggedIn);
    w.text("jid", d.WhatsApp.JID);
    w.object("alert", [&](Reader& a) {
      a.text("kind", d.WhatsApp.AlertKind);
      a.text("since", d.WhatsApp.AlertSince);
      a.boolean("cleared", d.WhatsApp.AlertCleared);
      a.text("cleared_at", d.WhatsApp.AlertClearedAt);
    });
  });
  r.object("memory", [&](Reader& m) {
    m.integer("active_sessions", d.Memory.ActiveSessions);
    m.integer("context_turns", d.Memory.ContextTurns);
    m.integer("context_limit", d.Memory.ContextLimit);
    m.text("session_expiry", d.Memory.SessionExpiry);
    m.text("oldest_activity", d.Memory.OldestActivity);
    m.text("newest_activity", d.Memory.NewestActivity);
  });
  r.object("ownership", [&](Reader& o) {
    o.integer("total", d.Ownership.Total);
    o.integer("bot", d.Ownership.Bot);
    o.integer("human", d.Ownership.Human);
    o.integer("waiting_human", d.Ownership.WaitingHuman);
    o.text("ttl_bot", d.Ownership.TTLBot);
    o.text("ttl_human", d.Ownership.TTLHuman);
    o.text("ttl_waiting", d.Ownership.TTLWaiting);
  });
  r.object("guests", [&](Reader& g) {
    g.integer("total", d.Guests.Total);
    g.integer("with_name", d.Guests.WithName);
    g.integer("vip", d.Guests.VIP);
    g.integer("max_visit_count", d.Guests.MaxVisitCount);
  });
  r.object("voice_notes", [&](Reader& v) {
    d.VoiceNotes.Present = true;
    v.integer("transcribed", d.VoiceNotes.Transcribed);
    v.integer("unheard", d.VoiceNotes.Unheard);
    v.integer("audio_seconds", d.VoiceNotes.AudioSeconds);
  });
}

// Checks that a request can be made to `url`: it parses and names an http or https server.
Status checkRequestURL(const std::string& url) {
  CURLU* h = curl_url();
  if (h == nullptr) return fail("out of memory");
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part != nullptr) scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return fail(fmt::format("parse {}: {}", quoteGo(url), curl_url_strerror(rc)));
  if (scheme != "http" && scheme != "https") return fail(fmt::format("unsupported protocol scheme {}", quoteGo(scheme)));
  return ok();
}

// ---- The template's view of a page ---------------------------------------------------------

mstch::data flag(bool b) { return mstch::data(b ? mstch::data::type::bool_true : mstch::data::type::bool_false); }
std::string num(int64_t v) { return std::to_string(v); }
std::string megabytes(double v) { return fmt::format("{:.2f} MB", v); }

// The status rows of a database section: "ok" is good, any other text is shown in red.
mstch::object dbStatus(const std::string& status) {
  mstch::object o;
  o["ok"] = flag(status == "ok");
  o["status"] = status;
  return o;
}

mstch::data viewOf(const dashboardPageData& page) {
  mstch::object v;
  v["FetchedAt"] = page.FetchedAt;
  v["FetchError"] = page.FetchError;
  v["hasError"] = flag(!page.FetchError.empty());
  v["hasData"] = flag(page.FetchError.empty() && page.Data.has_value());
  // The QR text goes into the page as escaped text; the page's own script draws the symbol.
  mstch::object link;
  const bool waiting = page.Link && page.Link->Status == "WAITING_QR";
  link["waiting"] = flag(waiting);
  link["hasQR"] = flag(waiting && !page.Link->QRCode.empty());
  link["qr"] = waiting ? page.Link->QRCode : std::string();
  link["hasPairingCode"] = flag(waiting && !page.Link->PairingCode.empty());
  link["pairingCode"] = waiting ? page.Link->PairingCode : std::string();
  v["link"] = link;
  // The device's alert: open in red until the connection is back, then when it cleared.
  mstch::object alert;
  const dashWhatsAppStats* device = page.FetchError.empty() && page.Data ? &page.Data->WhatsApp : nullptr;
  const bool alerted = device && !device->AlertKind.empty();
  alert["open"] = flag(alerted && !device->AlertCleared);
  alert["cleared"] = flag(alerted && device->AlertCleared);
  alert["what"] = !alerted                              ? std::string()
                  : device->AlertKind == "logged_out" ? std::string("Perangkat WhatsApp keluar dari akun hotel")
                                                      : std::string("WhatsApp terputus");
  alert["since"] = alerted ? device->AlertSince : std::string();
  alert["clearedAt"] = alerted ? device->AlertClearedAt : std::string();
  v["alert"] = alert;
  if (!page.FetchError.empty() || !page.Data) return v;
  const dashSummaryData& d = *page.Data;

  mstch::object sys;
  sys["uptime"] = d.System.Uptime;
  sys["startup"] = d.System.StartupTime;
  sys["pekerjas"] = num(d.System.Pekerjas);
  sys["alloc"] = megabytes(d.System.MemoryAllocMB);
  sys["sys"] = megabytes(d.System.MemorySysMB);
  sys["gc"] = num(d.System.GCRuns);
  sys["shuttingDown"] = flag(d.System.IsShuttingDown);
  v["sys"] = sys;

  mstch::object wa;
  wa["connected"] = flag(d.WhatsApp.Connected);
  wa["loggedIn"] = flag(d.WhatsApp.LoggedIn);
  wa["jid"] = d.WhatsApp.JID.empty() ? std::string("—") : d.WhatsApp.JID;
  v["wa"] = wa;

  mstch::object own;
  own["total"] = num(d.Ownership.Total);
  own["bot"] = num(d.Ownership.Bot);
  own["human"] = num(d.Ownership.Human);
  own["waiting"] = num(d.Ownership.WaitingHuman);
  own["ttlBot"] = d.Ownership.TTLBot;
  own["ttlHuman"] = d.Ownership.TTLHuman;
  own["ttlWaiting"] = d.Ownership.TTLWaiting;
  v["own"] = own;

  mstch::object mem;
  mem["active"] = num(d.Memory.ActiveSessions);
  mem["turns"] = num(d.Memory.ContextTurns);
  mem["limit"] = num(d.Memory.ContextLimit);
  mem["expiry"] = d.Memory.SessionExpiry;
  mem["hasOldest"] = flag(!d.Memory.OldestActivity.empty());
  mem["oldest"] = d.Memory.OldestActivity;
  mem["hasNewest"] = flag(!d.Memory.NewestActivity.empty());
  mem["newest"] = d.Memory.NewestActivity;
  v["mem"] = mem;

  mstch::object guests;
  guests["total"] = num(d.Guests.Total);
  guests["withName"] = num(d.Guests.WithName);
  guests["vip"] = num(d.Guests.VIP);
  guests["maxVisit"] = num(d.Guests.MaxVisitCount);
  guests["hasVoice"] = flag(d.VoiceNotes.Present);
  guests["voiceTranscribed"] = num(d.VoiceNotes.Transcribed);
  guests["voiceUnheard"] = num(d.VoiceNotes.Unheard);
  guests["voiceSeconds"] = num(d.VoiceNotes.AudioSeconds);
  v["guests"] = guests;

  mstch::object gp = dbStatus(d.Database.GuestProfilesDB.Status);
  gp["totalTamu"] = num(d.Database.GuestProfilesDB.TotalTamu);
  gp["handover"] = num(d.Database.GuestProfilesDB.HandoverAktif);
  gp["totalChat"] = num(d.Database.GuestProfilesDB.TotalChat);
  v["gp"] = gp;

  mstch::object kb = dbStatus(d.Database.KnowledgeDB.Status);
  kb["total"] = num(d.Database.KnowledgeDB.Total);
  mstch::list tables;
  for (const auto& [name, count] : d.Database.KnowledgeDB.Tables) {  // std::map: ascending names
    mstch::object row;
    row["name"] = name;
    row["count"] = num(count);
    tables.push_back(row);
  }
  kb["tables"] = tables;
  v["kb"] = kb;
  return v;
}


}  // namespace

std::string formatFetchedAt(TimePoint t) { return formatLocal(t, "%Y-%m-%d %H:%M:%S") + " WIB"; }

namespace {

// An answer of the admin API: a JSON object, else the decoder's text.
Result<json> parseAnswerObject(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!doc.is_object()) return fail(fmt::format("expected a JSON object, got {}", doc.type_name()));
  return doc;
}

}  // namespace

Result<std::optional<dashSummaryData>> parseSummaryResponse(std::string_view body) {
  auto parsed = parseAnswerObject(body);
  if (!parsed) return tl::unexpected(parsed.error());
  const json& doc = *parsed;
  auto it = doc.find("data");
  if (it == doc.end() || it->is_null()) return std::optional<dashSummaryData>{};
  if (!it->is_object()) return tl::unexpected(typeError("data", "object", *it));
  dashSummaryData data;
  Reader r{*it, "data", std::nullopt};
  readSummary(r, data);
  if (r.error) return tl::unexpected(*r.error);
  return std::optional<dashSummaryData>(std::move(data));
}

Result<dashWhatsAppLink> parseStatusResponse(std::string_view body) {
  auto doc = parseAnswerObject(body);
  if (!doc) return tl::unexpected(doc.error());
  dashWhatsAppLink link;
  Reader r{*doc, "", std::nullopt};
  r.object("data", [&](Reader& d) {
    d.text("status", link.Status);
    d.text("qr_code", link.QRCode);
    d.text("pairing_code", link.PairingCode);
  });
  if (r.error) return tl::unexpected(*r.error);
  return link;
}

namespace {

// One GET of an admin API path with the key in `keyHeader`; the body of a 200 answer, else the
// page's error texts.
Result<std::string> getFromAdminAPI(const std::string& baseURL, const char* path, const char* keyHeader,
                                    const std::string& apiKey, const DashboardOptions& options) {
  // "http://host:8090/" and "http://host:8090" name the same API: the path is joined without
  // doubling the slash (a doubled one answers 404).
  std::string_view base = baseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string url = std::string(base) + path;
  if (auto built = checkRequestURL(url); !built) return wrap("gagal membuat request ke Admin API: ", built.error());

  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{keyHeader, apiKey}};
  req.timeout = options.fetchTimeout;
  // One byte over the limit tells an answer that is too large from one that just fits.
  req.maxBodyBytes = options.maxSummaryBytes + 1;
  HttpClient client(options.fetchTimeout);  // a fresh client per page view: nothing shared
  auto res = client.send(req);
  if (!res) return wrap(fmt::format("Admin API tidak dapat diakses ({}): ", url), res.error());

  if (res->status == 401) return fail("autentikasi gagal (HTTP 401) — periksa ADMIN_API_KEY di .env");
  if (res->status != 200) return fail(fmt::format("Admin API mengembalikan HTTP {}", res->status));
  if (res->truncated || res->body.size() > options.maxSummaryBytes)
    return fail(fmt::format("gagal membaca response body: body lebih dari {} byte", options.maxSummaryBytes));
  return std::move(res->body);
}

}  // namespace

Result<std::optional<dashSummaryData>> fetchFromAdminAPI(const std::string& baseURL, const std::string& apiKey,
                                                         const DashboardOptions& options) {
  auto body = getFromAdminAPI(baseURL, kSummaryPath, "X-API-Key", apiKey, options);
  if (!body) return tl::unexpected(body.error());
  auto parsed = parseSummaryResponse(*body);
  if (!parsed) return wrap("gagal parse JSON response: ", parsed.error());
  return parsed;
}

Result<dashWhatsAppLink> fetchWhatsAppLink(const std::string& baseURL, const std::string& apiKey,
                                           const DashboardOptions& options) {
  auto body = getFromAdminAPI(baseURL, kStatusPath, "X-Admin-API-Key", apiKey, options);
  if (!body) return tl::unexpected(body.error());
  auto parsed = parseStatusResponse(*body);
  if (!parsed) return wrap("gagal parse JSON response: ", parsed.error());
  return parsed;
}

// ---- Template ------------------------------------------------------------------------------

struct DashboardTemplate::Impl {
  // The engine's render is not const (it records render errors in the object), so page views
  // take turns; a render takes microseconds.
  mutable Mutex mu;
  mutable mstch::mustache tmpl GUARDED_BY(mu);
  explicit Impl(const std::string& text) : tmpl(text) {}
};

DashboardTemplate::DashboardTemplate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DashboardTemplate::~DashboardTemplate() = default;

Result<std::unique_ptr<DashboardTemplate>> DashboardTemplate::parse(const std::string& text) {
  auto impl = std::make_unique<Impl>(text);
  {
    // Nobody else sees the new template yet; the lock is for the analysis and costs nothing.
    MutexLock lock(impl->mu);
    if (!impl->tmpl.is_valid()) return fail(impl->tmpl.error_message());
  }
  return std::unique_ptr<DashboardTemplate>(new DashboardTemplate(std::move(impl)));
}

Result<std::string> DashboardTemplate::render(const dashboardPageData& page, std::string* partial) const {
  mstch::data view = viewOf(page);
  MutexLock lock(impl_->mu);
  std::string out;
  impl_->tmpl.render(view, [&out](const std::string& s) { out += s; });
  if (!impl_->tmpl.error_message().empty()) {
    std::string why = impl_->tmpl.error_message();
    if (partial != nullptr) *partial = std::move(out);
    return fail(why);
  }
  return out;
}

// ---- Server --------------------------------------------------------------------------------

DashboardServer::DashboardServer(const Config& config, Logger& log, const Clock& clock, DashboardOptions options,
                                 std::string templateText)
    : config_(config), log_(log), clock_(clock), options_(options), templateText_(std::move(templateText)) {}

DashboardServer::~DashboardServer() {
  std::shared_ptr<ServedServer> running;
  {
    MutexLock lock(mu_);
    running = running_;
  }
  if (!running) return;
  // Also after a stop that gave up at its deadline: the page views still running use this
  // object, so it waits for them (each ends within the fetch and write time-outs).
  running->stopBy(std::chrono::steady_clock::time_point::max());
}

void DashboardServer::start() {
  if (!config_.DashboardEnabled) {
    log_.line("[DASHBOARD] Dilewati (DASHBOARD_ENABLED=false).");
    return;
  }
  auto parsed = DashboardTemplate::parse(templateText_);
  if (!parsed) {
    log_.line("[DASHBOARD][WARN] Gagal parse template: {} — dashboard tidak dijalankan.", parsed.error().message);
    return;
  }

  ServerLimits limits;
  limits.bodyLimit = [max = options_.maxRequestBodyBytes](const std::string&, const std::string&) { return max; };
  limits.maxBufferedBodyBytes = 16 * options_.maxRequestBodyBytes;
  limits.requestTimeout = options_.requestTimeout;
  limits.writeTimeout = options_.writeTimeout;
  limits.threads = options_.serverThreads;
  limits.maxConnections = options_.maxConnections;
  auto running = std::make_shared<ServedServer>(std::move(limits));
  // Every path and every method gets the page.
  routeEveryRequestTo(running->server(),
                      [this](const httplib::Request& req, httplib::Response& res) { handleDashboardIndex(req, res); });
  // A page of another site must not read the summary through a name rebound to this address.
  OwnNames own{config_.DashboardAllowedHosts};
  own.names.push_back(config_.DashboardHost);
  refuseForeignPages(*running, std::move(own), /*checkOrigin=*/false);

  const std::string address = fmt::format("{}:{}", config_.DashboardHost, config_.DashboardPort);
  {
    MutexLock lock(mu_);
    template_ = std::move(*parsed);
    running_ = running;
  }
  log_.line("[DASHBOARD] Mendengarkan di http://{}/", address);

  const BindOutcome bind = running->serve(config_.DashboardHost, config_.DashboardPort);
  if (bind.port == 0) log_.line("[DASHBOARD][WARN] Dashboard berhenti tidak normal: {}", bind.why);
}

void DashboardServer::stop(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<ServedServer> running;
  {
    MutexLock lock(mu_);
    running = running_;
  }
  if (!running) return;
  // Page views still running after the deadline are abandoned.
  if (!running->stopBy(deadline)) {
    log_.line("[DASHBOARD][WARN] Gagal shutdown dengan rapi: context deadline exceeded");
    return;
  }
  log_.line("[DASHBOARD]       Dashboard berhenti dengan aman.");
}

int DashboardServer::port() const {
  MutexLock lock(mu_);
  return running_ ? running_->port() : 0;
}

dashboardPageData DashboardServer::pageData() {
  dashboardPageData page;
  page.FetchedAt = formatFetchedAt(clock_.now());
  auto summary = fetchFromAdminAPI(config_.AdminAPIBaseURL, config_.AdminAPIKey, options_);
  if (!summary) page.FetchError = summary.error().message;
  else page.Data = std::move(*summary);
  // A device that is not linked may be waiting for a scan: the status endpoint has the codes.
  if (page.Data && !page.Data->WhatsApp.LoggedIn) {
    if (auto link = fetchWhatsAppLink(config_.AdminAPIBaseURL, config_.AdminAPIKey, options_)) page.Link = *link;
  }
  return page;
}

void DashboardServer::handleDashboardIndex(const httplib::Request&, httplib::Response& res) {
  DashboardTemplate* tmpl = nullptr;
  {
    MutexLock lock(mu_);
    tmpl = template_.get();  // set before serving began, never replaced
  }
  dashboardPageData page = pageData();
  // The page reloads itself; a cached copy would show stale figures. The policy also keeps
  // the page from loading anything from elsewhere or being framed by another site.
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                 "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res.status = 200;
  std::string body;
  if (tmpl == nullptr) {
    log_.line("[DASHBOARD][WARN] Gagal render template: {}", "template belum di-parse");
  } else if (auto rendered = tmpl->render(page, &body); !rendered) {
    log_.line("[DASHBOARD][WARN] Gagal render template: {}", rendered.error().message);
  } else {
    body = std::move(*rendered);
  }
  res.set_content(body, "text/html; charset=utf-8");
}

}  // namespace velmora::dashboard
