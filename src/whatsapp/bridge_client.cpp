#include "whatsapp/bridge_client.hpp"

#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/time_format.hpp"
#include "whatsapp/bridge_protocol.hpp"

namespace velmora::wa {

using nlohmann::json;
namespace proto = bridge;

namespace {

constexpr size_t kSeenLimit = 4096;
// The longest protocol line accepted: a media payload of the largest size in base64, plus room.
size_t maxLineFor(const WhatsAppSettings& s) { return static_cast<size_t>(s.MediaMaxBytes / 3 * 4 + (1u << 20)); }

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string str(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The child's environment: only what Node needs. The process's own secrets (database
// password, gateway keys) are not handed to a third-party library.
std::vector<std::string> childEnvironment(const BridgeSettings& b) {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"));
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  env.push_back("NODE_ENV=production");
  env.push_back("WA_BRIDGE_LOG_LEVEL=" + b.LogLevel);
  return env;
}

}  // namespace

BridgeClient::BridgeClient(const WhatsAppSettings& settings, BridgeSettings bridge, SessionStore& store,
                           std::unique_ptr<BridgeKeyStore> keys, Clock& clock, Logger& log)
    : settings_(settings),
      bridge_(std::move(bridge)),
      store_(store),
      keys_(std::move(keys)),
      clock_(clock),
      log_(log),
      seen_(kSeenLimit),
      uploads_(bridge_.PendingUploadMaxBytes),
      backoff_(bridge_.BackoffMin) {
  if (auto creds = keys_->loadCreds(); creds && *creds) {
    MutexLock lock(mu_);
    own_ = proto::ownJIDFromCreds(**creds);
  }
  supervisor_ = std::jthread([this](std::stop_token st) { superviseLoop(st); });
}

BridgeClient::~BridgeClient() {
  disconnect();
  supervisor_.request_stop();
  if (supervisor_.joinable()) supervisor_.join();
  // The supervisor may have started a child on its way out.
  stopChild(false);
  joinRetired();
  events_.stop();
  std::shared_ptr<QRChannel> qr;
  {
    MutexLock lock(mu_);
    qr = std::move(qr_);
  }
  if (qr) qr->close();
}

Status BridgeClient::prepareStore(const WhatsAppSettings& settings, SessionStore& store) {
  auto keys = BridgeKeyStore::open(settings.SessionDBPath);
  if (!keys) return tl::unexpected(keys.error());
  auto creds = (*keys)->loadCreds();
  if (!creds) return wrap("gagal membaca kredensial WhatsApp: ", creds.error());
  std::optional<JID> own;
  std::string pushName;
  if (*creds) {
    own = proto::ownJIDFromCreds(**creds);
    json parsed = json::parse(**creds, nullptr, false);
    if (parsed.is_object() && parsed.contains("me") && parsed["me"].is_object()) pushName = str(parsed["me"], "name");
  }
  // Credentials of a pairing that never finished (a pairing code asked for, a QR code never
  // scanned) are no login: handed to the library they would make it try one, which the server
  // refuses. The next pairing starts from fresh credentials.
  if (*creds && !own) {
    if (Status s = (*keys)->clear(); !s) return wrap("gagal menghapus kredensial WhatsApp: ", s.error());
  }
  auto device = store.getFirstDevice();
  if (!device) return tl::unexpected(device.error());
  if (own && device->ID != own) return store.saveDevice(Device{own, pushName});
  if (!own && device->ID) return store.deleteDevice();
  return ok();
}

// ---------------------------------------------------------------------------------------------
// Events to the handler

void BridgeClient::setEventHandler(EventHandler handler) { events_.setHandler(std::move(handler)); }

// ---------------------------------------------------------------------------------------------
// The sidecar's life

Result<std::shared_ptr<BridgeClient::Child>> BridgeClient::ensureChild() {
  joinRetired();
  MutexLock spawnLock(spawnMu_);
  {
    MutexLock lock(mu_);
    if (child_ && child_->alive) return child_;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(bridge_.ScriptPath, ec))
    return fail(fmt::format("skrip wa-bridge {} tidak ditemukan (atur WA_BRIDGE_SCRIPT)", bridge_.ScriptPath));
  std::vector<std::string> argv{bridge_.NodePath};
  argv.insert(argv.end(), bridge_.NodeArgs.begin(), bridge_.NodeArgs.end());
  argv.push_back(fmt::format("--max-old-space-size={}", sidecarHeapCeilingMB(settings_.MediaMaxBytes)));
  argv.push_back(bridge_.ScriptPath);
  argv.insert(argv.end(), bridge_.ScriptArgs.begin(), bridge_.ScriptArgs.end());
  auto proc = BridgeProcess::spawn(argv, childEnvironment(bridge_));
  if (!proc) return wrap("gagal menjalankan wa-bridge: ", proc.error());
  auto child = std::make_shared<Child>();
  child->proc = std::move(*proc);
  {
    MutexLock lock(mu_);
    child->gen = nextGen_++;
    ++spawnCount_;
    if (child_) retired_.push_back(child_);
    child_ = child;
  }
  child->reader = std::thread([this, child] { readerLoop(child); });
  return child;
}

Status BridgeClient::startSession() {
  auto child = ensureChild();
  if (!child) return tl::unexpected(child.error());
  auto creds = keys_->loadCreds();
  if (!creds) return wrap("gagal membaca kredensial WhatsApp: ", creds.error());
  json req{{"op", "start"},
           {"creds", *creds ? json(**creds) : json(nullptr)},
           {"browser", bridge_.BrowserName},
           {"connect_timeout_ms", bridge_.ConnectTimeout.count()},
           {"media_hosts", bridge_.MediaHosts}};
  if (!bridge_.WebSocketURL.empty()) req["ws_url"] = bridge_.WebSocketURL;
  if (bridge_.WebVersion) req["version"] = *bridge_.WebVersion;
  // While pairing, the sidecar also asks for a code to type on the configured phone.
  bool pairing = false;
  {
    MutexLock lock(mu_);
    pairing = qr_ != nullptr;
  }
  if (pairing && !settings_.PairingPhone.empty()) req["pairing_phone"] = settings_.PairingPhone;
  auto reply = call(std::move(req), bridge_.RequestTimeout);
  if (!reply) return tl::unexpected(reply.error());
  return ok();
}

void BridgeClient::stopChild(bool wait) {
  MutexLock stopLock(stopMu_);
  std::shared_ptr<Child> child;
  {
    MutexLock lock(mu_);
    child = child_;
    if (!child) return;
    child->expectedExit = true;
  }
  bool alive;
  {
    MutexLock lock(mu_);
    alive = child->alive;
  }
  if (alive && wait) {
    // Ask politely first: the sidecar closes its socket and leaves.
    (void)call(json{{"op", "stop"}}, bridge_.StopTimeout);
  }
  child->proc->closeInput();
  if (!child->proc->waitExit(wait ? bridge_.StopTimeout : std::chrono::milliseconds(0))) {
    child->proc->signal(SIGTERM);
    if (!child->proc->waitExit(std::chrono::milliseconds(1000))) {
      child->proc->signal(SIGKILL);
      (void)child->proc->waitExit(std::chrono::milliseconds(5000));
    }
  }
  child->proc->shutdownOutput();
  if (child->reader.joinable() && child->reader.get_id() != std::this_thread::get_id()) child->reader.join();
  MutexLock lock(mu_);
  if (child_ == child) child_.reset();
}

void BridgeClient::joinRetired() {
  std::vector<std::shared_ptr<Child>> done;
  {
    MutexLock lock(mu_);
    done.swap(retired_);
  }
  for (auto& c : done)
    if (c->reader.joinable() && c->reader.get_id() != std::this_thread::get_id()) c->reader.join();
}

void BridgeClient::readerLoop(std::shared_ptr<Child> child) {
  const size_t maxLine = maxLineFor(settings_);
  for (;;) {
    auto r = child->proc->readLine(maxLine);
    if (r.kind == BridgeProcess::ReadKind::End) break;
    if (r.kind == BridgeProcess::ReadKind::TooLong) {
      log_.line("[WARN] wa-bridge: baris keluaran {} byte terlalu panjang, diabaikan.", r.bytes);
      continue;
    }
    onLine(child, r.line);
  }
  onChildExit(child);
}

void BridgeClient::onChildExit(const std::shared_ptr<Child>& child) {
  auto status = child->proc->waitExit(std::chrono::milliseconds(2000));
  std::string how = status ? BridgeProcess::describeStatus(*status) : std::string("masih berjalan");
  bool wasConnected = false, expected = false, restart = false;
  std::chrono::milliseconds wait{0};
  int attempt = 0;
  std::shared_ptr<QRChannel> qr;
  {
    MutexLock lock(mu_);
    child->alive = false;
    expected = child->expectedExit;
    calls_.failGeneration(child->gen, fmt::format("wa-bridge berhenti ({})", how));
    if (child_ == child) {
      wasConnected = connected_;
      connected_ = false;
      if (!expected) {
        if (connecting_ && !outcome_) outcome_ = fail(fmt::format("wa-bridge berhenti sebelum terhubung ({})", how));
        if (qr_) {
          // A pairing that lost its sidecar has failed; a new QR flow needs a new start.
          qr = std::move(qr_);
          wantConnected_ = false;
        } else if (wantConnected_ && !connecting_) {
          restart = true;
          wait = scheduleReconnect(false);
          attempt = reconnects_;
        }
      }
    }
  }
  changed_.notifyAll();
  if (expected) return;
  if (restart)
    log_.line("[WARN] wa-bridge berhenti ({}); dijalankan ulang (sambung ulang ke-{}) dalam {}.", how, attempt,
              formatDuration(wait));
  else
    log_.line("[WARN] wa-bridge berhenti ({}).", how);
  if (qr) {
    qr->push(QRItem{"error", ""});
    qr->close();
  }
  if (wasConnected) events_.post(DisconnectedEvent{});
}

std::chrono::milliseconds BridgeClient::scheduleReconnect(bool immediate) {
  reconnectPending_ = true;
  if (immediate) reconnectImmediate_ = true;
  changed_.notifyAll();
  if (immediate) return std::chrono::milliseconds(0);
  ++reconnects_;
  // The supervisor waits backoff_ before this attempt (and doubles it after).
  return backoff_;
}

void BridgeClient::superviseLoop(std::stop_token stop) {
  for (;;) {
    bool immediate;
    std::chrono::milliseconds delay{0};
    {
      MutexLock lock(mu_);
      changed_.wait(mu_, stop, [&]() REQUIRES(mu_) { return reconnectPending_; });
      if (stop.stop_requested()) return;
      reconnectPending_ = false;
      immediate = reconnectImmediate_;
      reconnectImmediate_ = false;
      if (!wantConnected_) continue;
      if (!immediate) {
        delay = backoff_;
        backoff_ = std::min(backoff_ * 2, bridge_.BackoffMax);
      }
    }
    if (delay.count() > 0 && !clock_.sleepFor(delay, stop)) return;
    {
      MutexLock lock(mu_);
      if (!wantConnected_) continue;
    }
    Status s = startSession();
    bool wanted;
    std::chrono::milliseconds wait{0};
    int attempt = 0;
    {
      MutexLock lock(mu_);
      wanted = wantConnected_;
      if (!s && wanted) {
        wait = scheduleReconnect(false);
        attempt = reconnects_;
      }
    }
    if (!s && wanted)
      log_.line("[WARN] WhatsApp: gagal menyambung ulang: {}; sambung ulang ke-{} dalam {}.", s.error().message,
                attempt, formatDuration(wait));
    // disconnect() ran meanwhile: the sidecar just started must not linger.
    if (!wanted) stopChild(true);
  }
}

// ---------------------------------------------------------------------------------------------
// Lines from the sidecar

void BridgeClient::onLine(const std::shared_ptr<Child>& child, const std::string& line) {
  json msg = json::parse(line, nullptr, false);
  if (!msg.is_object()) {
    // Whatever it was, it is not printed: stray library output may carry key material.
    log_.line("[WARN] wa-bridge: {} byte keluaran bukan protokol diabaikan.", line.size());
    return;
  }
  if (msg.contains("re")) return onReply(msg, child->gen);
  if (msg.contains("op")) return onRequest(child, msg);
  if (msg.contains("ev")) return onEvent(msg);
  log_.line("[WARN] wa-bridge: {} byte keluaran bukan protokol diabaikan.", line.size());
}

void BridgeClient::onReply(const json& msg, uint64_t gen) {
  const json& re = msg["re"];
  if (!re.is_number_integer()) return;
  PendingCalls::Answer answer{msg.value("ok", false), msg, str(msg, "error")};
  if (!answer.ok && answer.error.empty()) answer.error = "permintaan gagal";
  calls_.answer(re.get<int64_t>(), gen, std::move(answer));
}

void BridgeClient::onRequest(const std::shared_ptr<Child>& child, const json& msg) {
  json reply{{"re", msg.value("id", json(nullptr))}};
  std::string op = str(msg, "op");
  if (op == "keys_get") {
    std::vector<std::string> ids;
    if (auto it = msg.find("ids"); it != msg.end() && it->is_array())
      for (const auto& id : *it)
        if (id.is_string()) ids.push_back(id.get<std::string>());
    auto values = keys_->getKeys(str(msg, "type"), ids);
    if (values) {
      reply["ok"] = true;
      reply["data"] = *values;
    } else {
      reply["ok"] = false;
      reply["error"] = values.error().message;
    }
  } else if (op == "sent_get") {
    // The library's getMessage for a retry receipt: the content when kept, else nothing.
    auto sent = keys_->sentMessage(str(msg, "msg_id"), clock_.now());
    reply["ok"] = sent.has_value();
    if (!sent) reply["error"] = sent.error().message;
    else if (*sent) reply["message"] = (*sent)->Content;
  } else if (op == "keys_set") {
    auto writes = proto::parseKeyWrites(msg.value("data", json()));
    Status s = writes ? keys_->setKeys(*writes) : Status(tl::unexpected(writes.error()));
    reply["ok"] = s.has_value();
    if (!s) {
      reply["error"] = s.error().message;
      log_.line("[ERROR] Gagal menyimpan kunci sesi WhatsApp: {}", s.error().message);
    }
  } else {
    reply["ok"] = false;
    reply["error"] = "operasi tidak dikenal: " + op;
  }
  (void)child->proc->writeLine(dump(reply));
}

void BridgeClient::onEvent(const json& msg) {
  std::string ev = str(msg, "ev");
  if (ev == "creds") {
    std::string creds = str(msg, "creds");
    if (creds.empty()) return;
    if (Status s = keys_->saveCreds(creds); !s)
      log_.line("[ERROR] Gagal menyimpan kredensial WhatsApp: {}", s.error().message);
    return;
  }
  if (ev == "qr") {
    std::shared_ptr<QRChannel> qr;
    {
      MutexLock lock(mu_);
      qr = qr_;
      if (connecting_ && !outcome_ && qr) outcome_ = ok();
    }
    changed_.notifyAll();
    if (qr) qr->push(QRItem{kQREventCode, str(msg, "code")});
    return;
  }
  if (ev == "pairing_code") {
    std::shared_ptr<QRChannel> qr;
    {
      MutexLock lock(mu_);
      qr = qr_;
    }
    if (qr) qr->push(QRItem{kQREventPairingCode, str(msg, "code")});
    return;
  }
  if (ev == "pairing_code_error") {
    // The QR code stays on offer; only the alternative is missing.
    log_.line("[WARN] Kode pairing untuk {} tidak dapat diminta: {}", settings_.PairingPhone,
              quoteGo(str(msg, "reason")));
    return;
  }
  if (ev == "paired" || ev == "open") {
    auto jid = parseJID(str(msg, "jid"));
    std::shared_ptr<QRChannel> qr;
    bool saveDevice = false, opened = ev == "open";
    {
      MutexLock lock(mu_);
      if (jid && !jid->User.empty()) {
        saveDevice = own_ != *jid;
        own_ = *jid;
      }
      qr = std::move(qr_);
      if (opened) {
        connected_ = true;
        backoff_ = bridge_.BackoffMin;
        reconnects_ = 0;
        if (connecting_ && !outcome_) outcome_ = ok();
      }
    }
    changed_.notifyAll();
    if (saveDevice) {
      if (Status s = store_.saveDevice(Device{*jid, str(msg, "push_name")}); !s)
        log_.line("[ERROR] Gagal menyimpan device WhatsApp: {}", s.error().message);
    }
    if (qr) {
      qr->push(QRItem{kQREventSuccess, ""});
      qr->close();
    }
    if (opened) events_.post(ConnectedEvent{});
    return;
  }
  if (ev == "close") {
    const json& st = msg.contains("status") ? msg["status"] : json(0);
    int status = st.is_number() ? st.get<int>() : 0;
    return onClose(status, msg.value("logged_out", false), str(msg, "reason"));
  }
  if (ev == "message") {
    auto evt = proto::parseMessageEvent(msg);
    if (!evt) {
      log_.line("[WARN] wa-bridge: pesan masuk tidak terbaca diabaikan: {}", evt.error().message);
      return;
    }
    // The account's own number is never the phone-number address of the person in a chat (a
    // staff reply typed in a LID chat names it in sender_pn): handed on, it would key the guest.
    if (const auto own = ownID(); own && !own->User.empty() && evt->Info.SenderAlt.User == own->User)
      evt->Info.SenderAlt = JID{};
    std::string key = evt->Info.Chat.toString() + "|" + (evt->Info.IsFromMe ? "1|" : "0|") + evt->Info.ID;
    if (!seen_.firstDelivery(key)) return;  // a redelivery: handled once already
    events_.post(std::move(*evt));
    return;
  }
  if (ev == "undecryptable") {
    auto evt = proto::parseUndecryptableEvent(msg);
    if (!evt) {
      log_.line("[WARN] wa-bridge: kabar pesan tak terbaca tidak terbaca diabaikan: {}", evt.error().message);
      return;
    }
    events_.post(std::move(*evt));
    return;
  }
  // "ready", "send_error" (a refusal also fails its send, which is what counts) and anything
  // newer than this build: nothing to do.
}

void BridgeClient::onClose(int status, bool loggedOut, const std::string& reason) {
  auto action = proto::closeAction(status, loggedOut);
  std::string text = fmt::format("koneksi WhatsApp ditutup (status {}): {}", status, reason);
  if (action == proto::CloseAction::VersionRefused)
    text += "; WhatsApp menolak versi WhatsApp Web yang dipakai: atur WA_BRIDGE_VERSION ke versi yang berlaku "
            "(bentuk 2.3000.x) atau perbarui paket wa-bridge";
  bool wasConnected, pairingFailed = false, forget = false, notifyLoggedOut = false, outcomeAfterForget = false;
  std::optional<std::chrono::milliseconds> retryIn;  // a reconnect after back-off follows
  int attempt = 0;
  std::shared_ptr<QRChannel> qr;
  std::shared_ptr<Child> stop;
  {
    MutexLock lock(mu_);
    wasConnected = connected_;
    connected_ = false;
    if (!wantConnected_) return;  // closed on request (stop, log-out)
    if (action == proto::CloseAction::ReconnectNow) {
      // The restart that follows pairing (and any restart the server asks for).
      scheduleReconnect(true);
      return;
    }
    const bool duringConnect = connecting_ && !outcome_;
    // connect() learns the outcome of a log-out only after the login is forgotten (below): the
    // process may exit as soon as connect() returns.
    if (duringConnect && action != proto::CloseAction::LoggedOut) outcome_ = fail(text);
    if (action == proto::CloseAction::LoggedOut) {
      // Also during connect(): a device unlinked while the process was down must be forgotten,
      // or every start would try the same dead login again; the next start offers a QR code.
      forget = true;
      notifyLoggedOut = !loggingOut_ && !duringConnect;
      own_.reset();
      wantConnected_ = false;
      qr = std::move(qr_);
    } else if (duringConnect) {
      changed_.notifyAll();
      return;
    } else if (qr_) {
      // Pairing ended without success (the codes ran out, or the connection broke): no new
      // QR flow until the process starts again.
      pairingFailed = true;
      qr = std::move(qr_);
      wantConnected_ = false;
    } else if (action != proto::CloseAction::Reconnect) {
      wantConnected_ = false;
    } else {
      retryIn = scheduleReconnect(false);
      attempt = reconnects_;
    }
    if (!wantConnected_) stop = child_;
    if (duringConnect) changed_.notifyAll();
    outcomeAfterForget = duringConnect && forget;
  }
  if (forget) forgetLogin();
  if (outcomeAfterForget) {
    {
      MutexLock lock(mu_);
      if (connecting_ && !outcome_) outcome_ = fail(text);
    }
    changed_.notifyAll();
  }
  if (qr) {
    qr->push(QRItem{pairingFailed && status == proto::kCloseTimedOut ? kQREventTimeout : "error", ""});
    qr->close();
  }
  if (action == proto::CloseAction::StayDisconnected && !pairingFailed)
    log_.line("[WARN] WhatsApp: {}; tidak menyambung ulang otomatis (satu sesi per nomor).", text);
  if (action == proto::CloseAction::VersionRefused)
    log_.line("[ERROR] {}; tidak menyambung ulang otomatis.", text);
  // One line per attempt, each naming the wait before the next: the back-off doubles, so a
  // server that keeps refusing costs a line every few seconds at first, a minute at most later.
  if (retryIn)
    log_.line("[WARN] WhatsApp: {}; sambung ulang ke-{} dalam {}.", text, attempt, formatDuration(*retryIn));
  if (stop) {
    // The sidecar has nothing more to do; it is told to leave without waiting here (this is
    // its reader thread).
    MutexLock lock(mu_);
    stop->expectedExit = true;
    (void)stop->proc->writeLine(R"({"id":0,"op":"stop"})");
  }
  if (pairingFailed) return;
  if (notifyLoggedOut) {
    events_.post(LoggedOutEvent{reason.empty() ? std::string("logged out") : reason});
  } else if (wasConnected || (action != proto::CloseAction::Reconnect && !forget)) {
    events_.post(DisconnectedEvent{});
  }
}

void BridgeClient::forgetLogin() {
  if (Status s = keys_->clear(); !s) log_.line("[ERROR] Gagal menghapus kredensial WhatsApp: {}", s.error().message);
  if (Status s = store_.deleteDevice(); !s) log_.line("[ERROR] Gagal menghapus device WhatsApp: {}", s.error().message);
}

// ---------------------------------------------------------------------------------------------
// Requests

Result<std::pair<std::shared_ptr<BridgeClient::Child>, int64_t>> BridgeClient::openRequest() {
  // Opened under mu_, like the child's exit fails its requests under mu_: a request is either
  // refused here or failed by that exit, never left to its time-out.
  MutexLock lock(mu_);
  if (!child_ || !child_->alive) return fail("wa-bridge tidak berjalan");
  return std::make_pair(child_, calls_.open(child_->gen));
}

Result<json> BridgeClient::call(json request, std::chrono::milliseconds timeout) {
  std::string op = str(request, "op");
  auto opened = openRequest();
  if (!opened) return tl::unexpected(opened.error());
  auto [child, id] = std::move(*opened);
  request["id"] = id;
  if (Status w = child->proc->writeLine(dump(request)); !w) {
    calls_.drop(id);
    return tl::unexpected(w.error());
  }
  auto answer = calls_.wait(id, timeout);
  if (!answer) return fail(fmt::format("wa-bridge: waktu habis menunggu jawaban {} ({})", op, formatDuration(timeout)));
  // A refused message carries the server's code (isServerRefusal).
  if (!answer->ok) {
    auto code = answer->reply.find("code");
    const bool refused = code != answer->reply.end() && code->is_number_integer();
    return fail(answer->error, refused ? code->get<int>() : 0);
  }
  return std::move(answer->reply);
}

Status BridgeClient::post(json request) {
  auto opened = openRequest();
  if (!opened) return tl::unexpected(opened.error());
  auto [child, id] = std::move(*opened);
  // Forgotten at once: the answer, when it comes, is a late answer to a request given up.
  calls_.drop(id);
  request["id"] = id;
  return child->proc->writeLine(dump(request));
}

Result<SendResponse> BridgeClient::sendResult(const Result<json>& reply) {
  if (!reply) return tl::unexpected(reply.error());
  SendResponse r;
  r.ID = str(*reply, "msg_id");
  auto ts = reply->find("timestamp");
  int64_t secs = ts != reply->end() && ts->is_number() ? ts->get<int64_t>() : 0;
  r.Timestamp = secs > 0 ? TimePoint(std::chrono::seconds(secs)) : clock_.now();
  // The content as sent, kept in the session file for a guest's phone that asks for it again
  // (sent_get). A failure to keep it is no failure of the send.
  if (const std::string content = str(*reply, "message"); !r.ID.empty() && !content.empty()) {
    const TimePoint now = clock_.now();
    if (Status kept = keys_->keepSent(SentMessage{r.ID, str(*reply, "chat"), content, now}, now); !kept)
      log_.line("[WARN] Pesan terkirim {} tidak tersimpan untuk kirim ulang: {}", r.ID, kept.error().message);
  }
  return r;
}

json BridgeClient::quoteJson(const QuotedMessage& quote) const {
  return json{{"id", quote.StanzaID},
              {"participant", quote.Participant},
              {"text", quote.Content ? quote.Content->text() : std::string()}};
}

Status BridgeClient::connect() {
  {
    MutexLock lock(mu_);
    if (connected_) return ok();
    if (connecting_) return fail("koneksi WhatsApp sedang dibuka");
    connecting_ = true;
    outcome_.reset();
    wantConnected_ = true;
    reconnectPending_ = false;
    backoff_ = bridge_.BackoffMin;
    reconnects_ = 0;
  }
  Status result = startSession();
  if (result) {
    MutexLock lock(mu_);
    if (!changed_.waitFor(mu_, bridge_.ConnectTimeout, [&]() REQUIRES(mu_) { return outcome_.has_value(); }))
      result = fail(fmt::format("waktu habis menunggu koneksi WhatsApp ({})", formatDuration(bridge_.ConnectTimeout)));
    else
      result = *outcome_;
  }
  {
    MutexLock lock(mu_);
    connecting_ = false;
    if (!result) {
      wantConnected_ = false;
      reconnectPending_ = false;
    }
  }
  if (!result) stopChild(true);
  return result;
}

void BridgeClient::disconnect() {
  {
    MutexLock lock(mu_);
    wantConnected_ = false;
    reconnectPending_ = false;
    connected_ = false;
  }
  stopChild(true);
}

Status BridgeClient::logout() {
  {
    MutexLock lock(mu_);
    loggingOut_ = true;
  }
  auto reply = call(json{{"op", "logout"}}, bridge_.RequestTimeout);
  {
    MutexLock lock(mu_);
    loggingOut_ = false;
    if (reply) {
      wantConnected_ = false;
      connected_ = false;
      own_.reset();
    }
  }
  if (!reply) return wrap("gagal logout WhatsApp: ", reply.error());
  forgetLogin();
  stopChild(true);
  return ok();
}

bool BridgeClient::isConnected() const {
  MutexLock lock(mu_);
  return connected_;
}

bool BridgeClient::isLoggedIn() const {
  MutexLock lock(mu_);
  return own_.has_value();
}

std::optional<JID> BridgeClient::ownID() const {
  MutexLock lock(mu_);
  return own_;
}

std::optional<JID> BridgeClient::lidForPhone(const std::string& phone) const {
  // The library keeps its phone-number -> linked-identity pairs in the key store under the
  // type "lid-mapping", keyed by the number's user part, each value a JSON string.
  auto found = keys_->getKeys("lid-mapping", {phone});
  if (!found || found->empty()) return std::nullopt;
  json value = json::parse(found->begin()->second, nullptr, false);
  if (!value.is_string() || value.get<std::string>().empty()) return std::nullopt;
  return newJID(value.get<std::string>(), kHiddenUserServer);
}

int BridgeClient::spawnCount() const {
  MutexLock lock(mu_);
  return spawnCount_;
}

Result<std::shared_ptr<QRChannel>> BridgeClient::getQRChannel() {
  MutexLock lock(mu_);
  if (own_) return fail("perangkat sudah tertaut; QR tidak diperlukan");
  if (qr_) qr_->close();
  qr_ = std::make_shared<QRChannel>();
  return qr_;
}

Result<SendResponse> BridgeClient::sendText(const JID& to, const std::string& text) {
  return sendResult(call(json{{"op", "send_text"}, {"to", to.toString()}, {"text", text}}, bridge_.RequestTimeout));
}

Result<SendResponse> BridgeClient::sendExtendedText(const JID& to, const std::string& text,
                                                    const std::optional<QuotedMessage>& quote) {
  json req{{"op", "send_text"}, {"to", to.toString()}, {"text", text}, {"extended", true}};
  if (quote) req["quote"] = quoteJson(*quote);
  return sendResult(call(std::move(req), bridge_.RequestTimeout));
}

Result<UploadResponse> BridgeClient::upload(const std::string& data, MediaType type) {
  if (data.empty()) return fail("media kosong");
  if (data.size() > settings_.MediaMaxBytes)
    return fail(fmt::format("media {} byte melebihi batas {} byte", data.size(), settings_.MediaMaxBytes));
  UploadResponse r;
  r.FileSHA256 = sha256(data);
  r.FileLength = data.size();
  r.URL = uploads_.keep(data, type);
  return r;
}

Result<SendResponse> BridgeClient::sendImage(const JID& to, const ImageSend& image) {
  auto data = uploads_.take(image.Upload.URL, MediaType::Image);
  if (!data) return tl::unexpected(data.error());
  json req{{"op", "send_image"},
           {"to", to.toString()},
           {"data", base64Encode(*data)},
           {"mimetype", image.Mimetype},
           {"caption", image.Caption}};
  if (image.Quote) req["quote"] = quoteJson(*image.Quote);
  return sendResult(call(std::move(req), bridge_.MediaTimeout));
}

Result<SendResponse> BridgeClient::sendDocument(const JID& to, const DocumentSend& document) {
  auto data = uploads_.take(document.Upload.URL, MediaType::Document);
  if (!data) return tl::unexpected(data.error());
  json req{{"op", "send_document"},
           {"to", to.toString()},
           {"data", base64Encode(*data)},
           {"mimetype", document.Mimetype},
           {"file_name", document.FileName},
           {"title", document.Title},
           {"caption", document.Caption}};
  if (document.Quote) req["quote"] = quoteJson(*document.Quote);
  return sendResult(call(std::move(req), bridge_.MediaTimeout));
}

// A typing state is handed to the sidecar and not waited for. Nothing depends on its answer (the
// callers ignore it), and a reply that waited for it waited one more round trip to the sidecar,
// and behind that any key write the reader thread was applying, before its own send: on the
// rule answers that was most of the sidecar's share of the guest's wait (bench/README.md, "The
// real WhatsApp path"). Order is kept: the sidecar reads lines in order and writes a typing state
// to the socket within the same turn of its event loop, before it reads the next line.
Status BridgeClient::sendChatPresence(const JID& chat, ChatPresence state) {
  return post(json{{"op", "presence"}, {"to", chat.toString()}, {"state", toString(state)}});
}

Status BridgeClient::markRead(const JID& chat, const std::vector<std::string>& ids) {
  if (ids.empty()) return ok();
  json keys = json::array();
  for (const auto& id : ids) keys.push_back(json{{"chat", chat.toString()}, {"id", id}});
  auto reply = call(json{{"op", "read"}, {"keys", std::move(keys)}}, bridge_.RequestTimeout);
  if (!reply) return tl::unexpected(reply.error());
  return ok();
}

Result<std::string> BridgeClient::downloadMedia(const MediaRef& media) {
  if (media.DirectPath.empty() && media.URL.empty()) return fail("media tanpa alamat unduhan");
  if (media.FileLength > settings_.MediaMaxBytes)
    return fail(fmt::format("media {} byte melebihi batas {} byte", media.FileLength, settings_.MediaMaxBytes));
  auto reply = call(json{{"op", "download"}, {"media", proto::mediaRefToJson(media)}, {"max_bytes", settings_.MediaMaxBytes}},
                    bridge_.MediaTimeout);
  if (!reply) return tl::unexpected(reply.error());
  auto data = base64Decode(str(*reply, "data"));
  if (!data) return wrap("media rusak: ", data.error());
  if (data->size() > settings_.MediaMaxBytes) return fail("media melebihi batas ukuran");
  return data;
}

// ---------------------------------------------------------------------------------------------
// Factory

Result<std::unique_ptr<Client>> makeBridgeClient(const WhatsAppSettings& settings, const BridgeSettings& bridge,
                                                  SessionStore& store, Clock& clock, Logger& log) {
  auto keys = BridgeKeyStore::open(settings.SessionDBPath);
  if (!keys) return tl::unexpected(keys.error());
  return std::unique_ptr<Client>(new BridgeClient(settings, bridge, store, std::move(*keys), clock, log));
}

Backend makeBridgeBackend(const WhatsAppSettings& settings, BridgeSettings bridge, Clock& clock, Logger& log) {
  Backend b;
  b.name = "whatsapp";
  b.prepareStore = [&settings](SessionStore& store) { return BridgeClient::prepareStore(settings, store); };
  b.create = [&settings, bridge = std::move(bridge), &clock, &log](SessionStore& store,
                                                                     const Device&) -> Result<std::shared_ptr<Client>> {
    auto client = makeBridgeClient(settings, bridge, store, clock, log);
    if (!client) return tl::unexpected(client.error());
    return std::shared_ptr<Client>(std::move(*client));
  };
  return b;
}

}  // namespace velmora::wa
