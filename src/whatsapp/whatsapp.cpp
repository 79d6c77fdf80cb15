/*
 * Connects the bot to WhatsApp: opens the session store, creates the chosen backend, logs in with
 * the saved session or offers pairing codes, and turns incoming events into work for guests.
 * Outgoing calls go through a handle that holds the current backend, paces message sends and
 * reports server refusals. Incoming events pass a gate that can be shut, then a standby check when
 * the number is shared between processes, then the admitter, whose returned work runs on a worker.
 * Callbacks and the backend pointer are copied under a mutex and called after it is released.
 * Shutting down follows a fixed order: standby, events, QR reader, backend.
 */
#include "whatsapp/whatsapp.hpp"

#include <qrencode.h>

#include <random>

#include <fmt/format.h>

#include "core/time_format.hpp"
#include "whatsapp/simulator.hpp"
#include "whatsapp/standby_gate.hpp"

namespace velmora::wa {

// ---------------------------------------------------------------------------------------------
// ClientHandle

namespace {
constexpr const char* kNotReady = "whatsapp client belum siap";
}

// Swaps the backend for later calls. A call already under way holds its own shared_ptr, so the old
// backend lives until that call returns. Null detaches, after which calls that return a result
// fail with kNotReady.
void ClientHandle::attach(std::shared_ptr<Client> backend) {
  MutexLock lock(mu_);
  backend_ = std::move(backend);
}

std::shared_ptr<Client> ClientHandle::backend() const {
  MutexLock lock(mu_);
  return backend_;
}

void ClientHandle::setPacer(std::shared_ptr<SendPacer> pacer) {
  MutexLock lock(mu_);
  pacer_ = std::move(pacer);
}

// Takes the backend and the pacer in one locked step, then waits for the pacer with mu_ released,
// so a slow chat does not hold up other callers of the handle. Without a backend no turn is taken
// from the pacer, since nothing would be sent.
std::shared_ptr<Client> ClientHandle::backendForSend(const JID& to) {
  std::shared_ptr<Client> backend;
  std::shared_ptr<SendPacer> pacer;
  {
    MutexLock lock(mu_);
    backend = backend_;
    pacer = pacer_;
  }
  // The device part never matters for pacing: a chat is the account it goes to. A send made by
  // a new guest's work (the guest pool runs it in the newcomer lane) waits in the pacer's
  // newcomer lane.
  if (backend && pacer) pacer->acquire(to.toNonAD().toString(), currentWorkLane());
  return backend;
}

void ClientHandle::setEventHandler(EventHandler handler) {
  // The handler is passed on and not kept, so a backend must be attached first; without one it is
  // dropped.
  if (auto b = backend()) b->setEventHandler(std::move(handler));
}
Result<std::shared_ptr<QRChannel>> ClientHandle::getQRChannel() {
  if (auto b = backend()) return b->getQRChannel();
  return fail(kNotReady);
}
Status ClientHandle::connect() {
  if (auto b = backend()) return b->connect();
  return fail(kNotReady);
}
void ClientHandle::disconnect() {
  if (auto b = backend()) b->disconnect();
}
Status ClientHandle::logout() {
  if (auto b = backend()) return b->logout();
  return fail(kNotReady);
}
bool ClientHandle::isConnected() const {
  auto b = backend();
  return b && b->isConnected();
}
bool ClientHandle::isLoggedIn() const {
  auto b = backend();
  return b && b->isLoggedIn();
}
std::optional<JID> ClientHandle::ownID() const {
  if (auto b = backend()) return b->ownID();
  return std::nullopt;
}
Result<SendResponse> ClientHandle::sendText(const JID& to, const std::string& text) {
  // The four message sends share this path: wait for a turn, send, then let observed() look at the
  // result. Uploads, typing states, read receipts and downloads use backend() and are not paced.
  if (auto b = backendForSend(to)) return observed(to, b->sendText(to, text));
  return fail(kNotReady);
}
Result<SendResponse> ClientHandle::sendExtendedText(const JID& to, const std::string& text,
                                                    const std::optional<QuotedMessage>& quote) {
  if (auto b = backendForSend(to)) return observed(to, b->sendExtendedText(to, text, quote));
  return fail(kNotReady);
}
Result<SendResponse> ClientHandle::sendImage(const JID& to, const ImageSend& image) {
  if (auto b = backendForSend(to)) return observed(to, b->sendImage(to, image));
  return fail(kNotReady);
}
Result<SendResponse> ClientHandle::sendDocument(const JID& to, const DocumentSend& document) {
  if (auto b = backendForSend(to)) return observed(to, b->sendDocument(to, document));
  return fail(kNotReady);
}
void ClientHandle::setRefusalObserver(std::function<void(const JID& to, int code)> observer) {
  MutexLock lock(mu_);
  refusalObserver_ = std::move(observer);
}

// Hands the result back unchanged and tells the observer only about errors that count as a refusal
// by the server. The observer runs on the sending thread, before the caller sees the result, so a
// slow one delays the sender.
Result<SendResponse> ClientHandle::observed(const JID& to, Result<SendResponse> result) {
  if (result || !isServerRefusal(result.error())) return result;
  std::function<void(const JID&, int)> observer;
  {
    MutexLock lock(mu_);
    observer = refusalObserver_;
  }
  if (observer) observer(to, result.error().code);
  return result;
}

Result<UploadResponse> ClientHandle::upload(const std::string& data, MediaType type) {
  if (auto b = backend()) return b->upload(data, type);
  return fail(kNotReady);
}
Status ClientHandle::sendChatPresence(const JID& chat, ChatPresence state) {
  if (auto b = backend()) return b->sendChatPresence(chat, state);
  return fail(kNotReady);
}
Status ClientHandle::markRead(const JID& chat, const std::vector<std::string>& ids) {
  if (auto b = backend()) return b->markRead(chat, ids);
  return fail(kNotReady);
}
Result<std::string> ClientHandle::downloadMedia(const MediaRef& media) {
  if (auto b = backend()) return b->downloadMedia(media);
  return fail(kNotReady);
}

std::optional<JID> ClientHandle::lidForPhone(const std::string& phone) const {
  if (auto b = backend()) return b->lidForPhone(phone);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Backends

Result<Backend> selectBackend(const WhatsAppSettings& settings, const Clock& clock, Logger& log,
                              const std::function<Result<Backend>()>& linkedDevice) {
  // The pairing phone is checked for every backend, before the name is looked at, so a bad number
  // stops the start even with the simulator.
  if (Status s = checkPairingPhone(settings.PairingPhone); !s) return tl::unexpected(s.error());
  if (settings.Backend == "simulator") {
    if (Status s = SimulatorClient::checkSettings(settings); !s) return tl::unexpected(s.error());
    Backend b;
    b.name = "simulator";
    // Both closures keep references to the settings, and the second also to the clock and the log,
    // so these must outlive the returned Backend.
    b.prepareStore = [&settings](SessionStore& store) { return SimulatorClient::prepareStore(settings, store); };
    b.create = [&settings, &clock, &log](SessionStore& store, const Device& device) -> Result<std::shared_ptr<Client>> {
      return std::make_shared<SimulatorClient>(settings, store, device, clock, log);
    };
    return b;
  }
  if (settings.Backend == "whatsapp") {
    // A build without a linked-device backend passes an empty function and gets the error below
    // instead of a silent fallback to the simulator.
    if (linkedDevice) return linkedDevice();
    return fail("WA_BACKEND=whatsapp: backend linked-device WhatsApp belum tersedia di build ini (gunakan WA_BACKEND=simulator)");
  }
  return fail(fmt::format("WA_BACKEND tidak dikenal: {} (pilihan: whatsapp, simulator)", quoteGo(settings.Backend)));
}

// ---------------------------------------------------------------------------------------------
// WhatsAppChannel

WhatsAppChannel::WhatsAppChannel(const WhatsAppSettings& settings, Database& db, Lifecycle& lifecycle, Logger& log,
                                 Clock& clock, WAStatus& status, Backend backend)
    : settings_(settings),
      db_(db),
      lifecycle_(lifecycle),
      log_(log),
      clock_(clock),
      status_(status),
      backend_(std::move(backend)),
      newcomers_(settings_.NewcomerWindow),
      alerts_(db_, log_, clock_, status_, settings_.CompanyID, settings_.DisconnectAlertAfter,
              settings_.UnreadableAlertAfter) {
  // Refusals are reported under the guest's phone number where it is known; chatNumber translates
  // a hidden chat address back to it.
  handle_.setRefusalObserver([this](const JID& to, int code) { alerts_.sendRefused(chatNumber(to), code); });
  if (settings_.SendPacing.Enabled) {
    // Every caller (replies, notices, the dispatcher, macros, the admin API) sends through the
    // handle, so one pacer there covers them all.
    pacer_ = std::make_shared<SendPacer>(settings_.SendPacing, clock_, lifecycle_.appToken(),
                                         SendPacer::seededRandom(std::random_device{}()));
    handle_.setPacer(pacer_);
  }
  // standby_ stays null when the number lock is off, and code that uses it checks for that: no
  // gate means this process answers. Messages the gate lets through enter admitMessage like direct
  // ones.
  if (settings_.NumberLock)
    standby_ = std::make_unique<StandbyGate>(std::make_unique<NumberLock>(db_.options(), log_), log_,
                                             [this](const MessageEvent& msg) { admitMessage(msg); });
}

// The order matters: sources of new work stop first, then the reader thread is joined, and the
// backend is let go last, while the objects it refers to still exist.
WhatsAppChannel::~WhatsAppChannel() {
  if (standby_) standby_->stop();  // no takeover replays into a channel going away
  stopEvents();
  // The reader ends when its channel closes; make sure it does before joining.
  if (qrChannel_) qrChannel_->close();
  if (qrReader_.joinable()) qrReader_.join();
  // The backend goes before the session store it writes to.
  handle_.attach(nullptr);
}

// Each event holds the gate's reader lock while it is handled, so taking the writer lock waits for
// those in progress, and later ones find the gate closed. Must not be called from inside an event
// handler: that thread would wait for itself.
void WhatsAppChannel::stopEvents() {
  WriterMutexLock lock(gate_->mu);  // waits for events being handled right now
  gate_->closed = true;
}

// Wraps a plain handler as an admitter that does nothing at admission and leaves all the work for
// later. The message is copied into the job, since the job can outlive the event. A null handler
// removes the admitter, and messages are then dropped.
void WhatsAppChannel::setMessageHandler(MessageHandler handler) {
  if (!handler) return setMessageAdmitter(nullptr);
  setMessageAdmitter([handler = std::move(handler)](const MessageEvent& m) -> std::function<void()> {
    return [handler, m] { handler(m); };
  });
}

void WhatsAppChannel::setMessageAdmitter(MessageAdmitter admitter) {
  MutexLock lock(mu_);
  admitter_ = std::move(admitter);
}

void WhatsAppChannel::setConnectionObserver(std::function<void(bool connected)> observer) {
  MutexLock lock(mu_);
  connectionObserver_ = std::move(observer);
}

// Brings the client up step by step: store, device, backend, event handler, connection. A failed
// step is logged and returned as an error, and the later steps do not run. A device with an ID
// connects with its saved session; one without goes through pairing, which is still open when this
// returns ok.
Status WhatsAppChannel::initWhatsAppClient() {
  auto store = SessionStore::open(settings_.SessionDBPath);
  if (!store) {
    log_.line("[FATAL] Gagal membuka database: {}", store.error().message);
    return tl::unexpected(store.error());
  }
  store_ = std::move(*store);
  // Runs before the device is read, so whatever this step changes in the store is seen by
  // getFirstDevice.
  if (backend_.prepareStore) {
    if (Status prepared = backend_.prepareStore(*store_); !prepared) {
      log_.line("[FATAL] Gagal membuka database: {}", prepared.error().message);
      return prepared;
    }
  }

  auto device = store_->getFirstDevice();
  if (!device) {
    log_.line("[FATAL] Gagal mengambil data device: {}", device.error().message);
    return tl::unexpected(device.error());
  }

  auto client = backend_.create ? backend_.create(*store_, *device) : Result<std::shared_ptr<Client>>(fail("backend kosong"));
  if (!client) {
    log_.line("[FATAL] Gagal membuat client WhatsApp: {}", client.error().message);
    return tl::unexpected(client.error());
  }
  // Attach has to precede setEventHandler, because the handle passes the handler straight to the
  // backend it holds.
  handle_.attach(*client);
  // The closure owns a share of the gate, so an event that arrives late can still lock it and see
  // that it is closed, without touching the channel.
  handle_.setEventHandler([this, gate = gate_](const Event& evt) {
    ReaderMutexLock lock(gate->mu);
    if (gate->closed) return true;
    return eventHandler(evt);
  });
  // Down until the first connection: a device that never connects is an outage too.
  alerts_.disconnected();

  if (device->ID) {
    log_.raw("[INFO] Menghubungkan otomatis dengan sesi tersimpan...");
    if (Status c = handle_.connect(); !c) {
      log_.line("[FATAL] Gagal terhubung: {}", c.error().message);
      return c;
    }
    status_.setStatus(kWAStatusConnected);
    log_.raw("[✓] Terhubung ke WhatsApp! Bot aktif.");
    return ok();
  }

  log_.raw("[INFO] Belum ada sesi. Menyiapkan QR Code...");
  status_.setStatus(kWAStatusWaitingQR);
  // Fetched before connecting, so the channel exists by the time the first code is offered.
  auto channel = handle_.getQRChannel();
  if (!channel) {
    log_.line("[FATAL] Gagal koneksi awal: {}", channel.error().message);
    return tl::unexpected(channel.error());
  }
  if (Status c = handle_.connect(); !c) {
    log_.line("[FATAL] Gagal koneksi awal: {}", c.error().message);
    return c;
  }
  // Kept so that the destructor can close the channel; that ends the reader's loop and lets the
  // join return.
  qrChannel_ = *channel;
  qrReader_ = std::jthread([this, ch = *channel] { readQRChannel(ch); });
  return ok();
}

// Runs on its own thread until receive() yields nothing, which is how a closed channel shows.
void WhatsAppChannel::readQRChannel(std::shared_ptr<QRChannel> channel) {
  while (auto item = channel->receive()) {
    if (item->Event == kQREventCode) {
      // Published before drawing, so the admin API can offer the code even when the console
      // picture fails.
      status_.setQRCode(item->Code);
      // One block: start-up lines printed by other threads must not cut the picture.
      std::vector<std::string> picture{"┌─────────────────────────────────────┐",
                                       "│         SCAN QR CODE INI            │",
                                       "└─────────────────────────────────────┘"};
      auto lines = renderQRHalfBlock(item->Code);
      if (lines) picture.insert(picture.end(), lines->begin(), lines->end());
      picture.emplace_back();
      log_.block(picture);
      if (!lines) log_.line("[WARN] QR code tidak dapat digambar: {}", lines.error().message);
    } else if (item->Event == kQREventPairingCode) {
      auto shown = formatPairingCode(item->Code);
      // A code in an unexpected form is skipped, and the pairing code already published, if there
      // is one, stays on offer.
      if (!shown) {
        log_.line("[WARN] Kode pairing tidak dipakai: {}", shown.error().message);
        continue;
      }
      status_.setPairingCode(*shown);
      log_.block(pairingCodeBox(*shown));
    } else if (item->Event == kQREventSuccess) {
      // One locked step, so snapshot() cannot return the connected status together with a leftover
      // QR code.
      status_.setStatusClearQR(kWAStatusConnected);
      log_.raw("[✓] Login sukses! Sesi disimpan.");
    }
    // Other pairing events (time-out, errors) change nothing: the status stays WAITING_QR and
    // the last code stays on offer until the process starts again.
  }
}

// Remembers which hidden chat address belongs to which phone number, taken from private messages
// that reveal both. Groups, ordinary addresses and messages whose number is hidden teach nothing.
void LidChatDirectory::learn(const MessageInfo& info) {
  if (info.IsGroup || info.Chat.Server != kHiddenUserServer || numberIsHidden(info)) return;
  MutexLock lock(mu_);
  // At the limit the whole map is emptied rather than one entry evicted. An entry returns with
  // that guest's next message; until then guestChat asks the backend's own mapping.
  if (chats_.size() >= kLidChatDirectoryLimit) chats_.clear();
  chats_[personNumber(info)] = info.Chat.toNonAD();
}

std::optional<JID> LidChatDirectory::find(const std::string& phone) const {
  MutexLock lock(mu_);
  auto it = chats_.find(phone);
  if (it == chats_.end()) return std::nullopt;
  return it->second;
}

// The map is keyed by phone, so this direction walks through it, at most kLidChatDirectoryLimit
// entries, with the lock held. Device parts are stripped on both sides, so any device of the
// account matches.
std::optional<std::string> LidChatDirectory::phoneFor(const JID& chat) const {
  const JID plain = chat.toNonAD();
  MutexLock lock(mu_);
  for (const auto& [phone, known] : chats_)
    if (known.toNonAD() == plain) return phone;
  return std::nullopt;
}

// Tries the address the guest last wrote from, then the backend's mapping, and at last builds an
// ordinary address from the number itself. That final step checks nothing, so the result is no
// proof that the account exists.
JID WhatsAppChannel::guestChat(const std::string& phone) const {
  if (auto chat = lidChats_.find(phone)) return *chat;
  if (auto lid = handle_.lidForPhone(phone)) return lid->toNonAD();
  return newJID(phone, kDefaultUserServer);
}

void WhatsAppChannel::runGuarded(const std::string& id, const std::function<void()>& step) {
  // A failure inside one message must not take the process down with it.
  try {
    step();
  } catch (const std::exception& e) {
    log_.line("[ERROR] Penanganan pesan {} gagal: {}", id, e.what());
  } catch (...) {
    log_.line("[ERROR] Penanganan pesan {} gagal.", id);
  }
}

// Works in two stages. The admitter runs here at once, on the calling thread, and returns the slow
// part as a function, which goes to a worker. An empty function means nothing is left to do.
void WhatsAppChannel::admitMessage(const MessageEvent& msg) {
  MessageAdmitter admitter;
  {
    MutexLock lock(mu_);
    admitter = admitter_;
  }
  if (!admitter) return;
  // Holds the id by value because the job built from it runs after the event, and msg with it, may
  // be gone.
  auto guarded = [this, id = msg.Info.ID](const std::function<void()>& step) { runGuarded(id, step); };
  std::function<void()> work;
  // If the admitter throws, the error is logged and work stays empty, so the check below ends the
  // message here.
  guarded([&] { work = admitter(msg); });
  if (!work) return;
  auto job = [guarded, work = std::move(work)] { guarded(work); };
  if (msg.Info.IsFromMe) {
    // The hotel's own messages: few, typed by staff, and a hand-over must take effect while
    // guests wait, so they keep threads of their own.
    lifecycle_.spawnCounted(std::move(job));
    return;
  }
  const std::string sender = personNumber(msg.Info);
  // The lane is chosen per sender: a number still inside the newcomer window goes to the newcomer
  // lane, so a wave of new guests queues apart from the regulars.
  const WorkLane lane = newcomers_.note(sender, clock_.now()) ? WorkLane::Newcomer : WorkLane::Regular;
  if (lifecycle_.spawnGuestWork(lane, std::move(job)) == WorkerPool::Placement::Caller) {
    // The guest pool's queue was full: the message was handled here, on the event thread,
    // which held back the next events meanwhile.
    log_.line("[WARN] Antrean pesan tamu penuh ({} menunggu); pesan {} dari {} ditangani langsung.",
              lifecycle_.guestPoolStats().queued, msg.Info.ID, sender);
  }
}

void WhatsAppChannel::keepDuringShutdown(const MessageEvent& msg) {
  // The library acknowledged the message before handing it on (handleMessage in
  // Socket/messages-recv.js sends the delivery receipt before upsertMessage emits it), so
  // WhatsApp never delivers it again and dropping it here would lose it for good. The
  // admitter keeps what it can for the next start; no work is started: the workers are being
  // waited for and WhatsApp is going away.
  MessageAdmitter admitter;
  {
    MutexLock lock(mu_);
    admitter = admitter_;
  }
  if (!admitter) return log_.raw("[SHUTDOWN] Pesan baru diabaikan — bot sedang dalam proses shutdown.");
  // Separates a throw from an empty result. After a throw runGuarded has already logged the error;
  // an empty result means the admitter left nothing to run, so nothing is logged; returned work is
  // not run and is logged as ignored.
  bool failed = true;
  std::function<void()> work;
  runGuarded(msg.Info.ID, [&] {
    work = admitter(msg);
    failed = false;
  });
  if (!failed && work) log_.raw("[SHUTDOWN] Pesan baru diabaikan — bot sedang dalam proses shutdown.");
}

// Sorts events by type and returns true on every path, also for types it does not act on. Runs
// under the gate's reader lock.
bool WhatsAppChannel::eventHandler(const Event& evt) {
  if (const auto* msg = std::get_if<MessageEvent>(&evt)) {
    // Done before the shutdown and standby checks, so a message that ends up held or ignored still
    // teaches the chat address and settles an open decryption alert.
    lidChats_.learn(msg->Info);
    alerts_.readable(msg->Info.ID);  // a readable copy of a message that could not be decrypted
    if (lifecycle_.isShuttingDown()) {
      // Held messages of a number another process answers are that process's to answer.
      if (!standby_ || standby_->answering())
        keepDuringShutdown(*msg);
      else
        log_.raw("[SHUTDOWN] Pesan baru diabaikan — bot sedang dalam proses shutdown.");
      return true;
    }
    if (standby_)
      standby_->pass(*msg);  // held while another process answers on this number
    else
      admitMessage(*msg);
    return true;
  }
  if (const auto* lost = std::get_if<UndecryptableEvent>(&evt)) {
    // Only private messages from guests count; the hotel's own and group messages have no guest
    // waiting for an answer.
    if (!lost->Info.IsFromMe && !lost->Info.IsGroup) alerts_.undecryptable(personNumber(lost->Info), lost->Info.ID);
    return true;
  }
  if (std::holds_alternative<ConnectedEvent>(evt)) {
    log_.raw("[EVENT] WhatsApp Connected");
    alerts_.connected();
    onConnection(true);
  } else if (std::holds_alternative<DisconnectedEvent>(evt)) {
    log_.raw("[EVENT] WhatsApp Disconnected");
    alerts_.disconnected();
    onConnection(false);
  } else if (std::holds_alternative<LoggedOutEvent>(evt)) {
    log_.raw("[EVENT] WhatsApp Logged Out");
    alerts_.loggedOut();
    onConnection(false);
  }
  return true;
}

// Publishes the new state in order of urgency: status, observer, counters, then the history row,
// so a slow or failing database cannot keep the status stale.
void WhatsAppChannel::onConnection(bool connected) {
  status_.setStatus(connected ? kWAStatusConnected : kWAStatusDisconnected);
  std::function<void(bool)> observer;
  {
    MutexLock lock(mu_);
    observer = connectionObserver_;
  }
  if (observer) observer(connected);
  // The reconnect check reads the count before this connection is added: the first connect gives 1
  // connection and 0 reconnects, the second gives 2 and 1.
  if (connected) {
    // Events come one at a time from the client, so the count read here is not raced.
    if (connections_.value() > 0) reconnects_.add();
    connections_.add();
  } else {
    disconnections_.add();
  }
  auto own = handle_.ownID();
  // Without an own number there is nothing to file the row under. The status, the observer and the
  // counters have been updated by now.
  if (!own || own->User.empty()) return;
  // The gate learns the number here because a freshly paired device has none before its first
  // login.
  if (connected && standby_) standby_->loggedIn(own->User);
  if (Status s = insertLoginHistory(own->User, connected); !s) {
    if (connected)
      log_.line("[DB ERROR] Gagal insert login history: {}", s.error().message);
    else
      log_.line("[DB ERROR] Gagal insert logout history: {}", s.error().message);
  }
}

// Adds one row per event and updates none: a login fills login_time, a logout fills logout_time in
// a row of its own.
Status WhatsAppChannel::insertLoginHistory(const std::string& phone, bool connected) {
  static constexpr const char* kLoginScoped =
      "INSERT INTO whatsapp_login_histories (company_id, phone_number, status, login_time, created_at, updated_at) "
      "VALUES (?, ?, 'CONNECTED', ?, ?, ?)";
  static constexpr const char* kLogin =
      "INSERT INTO whatsapp_login_histories (phone_number, status, login_time, created_at, updated_at) "
      "VALUES (?, 'CONNECTED', ?, ?, ?)";
  static constexpr const char* kLogoutScoped =
      "INSERT INTO whatsapp_login_histories (company_id, phone_number, status, logout_time, created_at, updated_at) "
      "VALUES (?, ?, 'DISCONNECTED', ?, ?, ?)";
  static constexpr const char* kLogout =
      "INSERT INTO whatsapp_login_histories (phone_number, status, logout_time, created_at, updated_at) "
      "VALUES (?, 'DISCONNECTED', ?, ?, ?)";

  CompanyScope scope{settings_.CompanyID};
  SqlParams params;
  // Parameters must follow the order of the placeholders: the company id only in the scoped
  // statements, then the phone, then three times. That makes five values when scoped and four when
  // not.
  if (scope.scoped()) params.emplace_back(scope.id);
  params.emplace_back(phone);
  // Each column takes its own reading of the clock.
  params.emplace_back(nowMySQL(clock_));
  params.emplace_back(nowMySQL(clock_));
  params.emplace_back(nowMySQL(clock_));
  auto sql = connected ? scope.pick(kLoginScoped, kLogin) : scope.pick(kLogoutScoped, kLogout);
  auto r = db_.exec(sql, params);
  if (!r) return tl::unexpected(r.error());
  return ok();
}

void WhatsAppChannel::waitQRReader() {
  // Returns at once when a saved session made pairing unnecessary, or when the thread was joined
  // before; otherwise it blocks until the pairing channel closes.
  if (qrReader_.joinable()) qrReader_.join();
}

void WhatsAppChannel::disconnect() {
  // Stopped while the client is still online, so that no held messages are released into a
  // connection about to end.
  if (standby_) standby_->stop();
  alerts_.stopWatching();  // going offline on purpose is no outage
  handle_.disconnect();
}

// Refills the in-memory list of known guests after a restart; otherwise every regular would be
// treated as a newcomer. With no newcomer window there is nothing to tell apart, so the query is
// skipped.
void WhatsAppChannel::rememberKnownGuests() {
  if (settings_.NewcomerWindow <= Duration::zero()) return;
  static constexpr const char* kScoped =
      "SELECT phone_number, COALESCE(created_at, last_interaction_at) AS first_at, last_interaction_at "
      "FROM crm_leads WHERE company_id = ? AND last_interaction_at >= ? ORDER BY last_interaction_at DESC LIMIT ?";
  static constexpr const char* kUnscoped =
      "SELECT phone_number, COALESCE(created_at, last_interaction_at) AS first_at, last_interaction_at "
      "FROM crm_leads WHERE last_interaction_at >= ? ORDER BY last_interaction_at DESC LIMIT ?";
  const TimePoint now = clock_.now();
  CompanyScope scope{settings_.CompanyID};
  SqlParams params;
  if (scope.scoped()) params.emplace_back(scope.id);
  // Older guests would be forgotten by now anyway. Sorting by latest contact means that the LIMIT
  // cuts off those who have been quiet longest.
  params.emplace_back(mysqlTimestamp(now - Newcomers::kForgetAfter));
  params.emplace_back(static_cast<int64_t>(Newcomers::kDefaultCapacity));
  auto rows = db_.query(scope.pick(kScoped, kUnscoped), params);
  // Not fatal: the bot runs on, and guests merely count as new until the window has passed.
  if (!rows) {
    log_.line("[WARN] Tamu yang baru menulis tidak terbaca ({}); semua nomor dianggap baru selama {}.",
              rows.error().message, formatDuration(settings_.NewcomerWindow));
    return;
  }
  size_t known = 0;
  for (const auto& row : *rows) {
    auto first = parseTimestamp(row.text(1));
    auto latest = parseTimestamp(row.text(2));
    // A row with an unreadable time or no number is skipped, so one bad lead does not cost the
    // others their place.
    if (!first || !latest || row.text(0).empty()) continue;
    if (newcomers_.remember(row.text(0), *first, *latest)) ++known;
  }
  if (known > 0) log_.line("[WA] {} tamu yang menulis dalam sehari terakhir dikenali.", known);
}

// Known guests are loaded before the gate starts polling, because a takeover sends held messages
// through admitMessage, which picks their lane from that list.
void WhatsAppChannel::startBackgroundLoops() {
  rememberKnownGuests();
  alerts_.startWatching(lifecycle_);
  if (standby_) standby_->startPolling(lifecycle_, settings_.NumberLockPoll);
}

bool WhatsAppChannel::answersGuests() const { return !standby_ || standby_->answering(); }

Status WhatsAppChannel::closeSessionStore() {
  // Succeeds when the store was never opened. Closing keeps the store object itself, as the
  // backend was created with a reference to it.
  if (!store_) return ok();
  return store_->close();
}

// ---------------------------------------------------------------------------------------------
// QR rendering

Result<std::string> formatPairingCode(std::string_view code) {
  // The library draws the code from Crockford's base-32 alphabet without 0, I, O and U
  // (Utils/generics.js, bytesToCrockford): eight characters from five random bytes.
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
  // The length is checked first, so both substr calls below are in range. "ABCD1234" becomes
  // "ABCD-1234"; lower-case letters, a 0 or a code that already has its dash are refused.
  if (code.size() != 8 || code.find_first_not_of(kAlphabet) != std::string_view::npos)
    return fail(fmt::format("bukan delapan karakter kode pairing: {}", quoteGo(code)));
  return fmt::format("{}-{}", code.substr(0, 4), code.substr(4));
}

// Text is centred in 37 columns, the inner width of the QR heading box. A nine-character code gets
// 14 blanks on each side.
std::vector<std::string> pairingCodeBox(const std::string& shown) {
  return {"┌─────────────────────────────────────┐",
          fmt::format("│{:^37}│", "ATAU MASUKKAN KODE INI DI HP"),
          fmt::format("│{:^37}│", shown),
          "└─────────────────────────────────────┘",
          "WhatsApp > Perangkat tertaut > Tautkan perangkat > Tautkan dengan nomor telepon saja",
          ""};
}

Result<std::vector<std::string>> renderQRHalfBlock(const std::string& code) {
  // Version 0 lets the library pick the smallest symbol that fits, and the final 1 keeps upper and
  // lower case apart, which the pairing data needs. Null comes back for an empty string or data
  // that does not fit.
  QRcode* qr = QRcode_encodeString(code.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (!qr) return fail(fmt::format("qrencode: {}", code.empty() ? "kode kosong" : "kode tidak dapat dikodekan"));
  constexpr int kQuiet = 2;  // light modules around the symbol so phones can find it
  const int width = qr->width;
  // A symbol 21 modules wide gives 25 with its margins, and so 13 text lines.
  const int size = width + 2 * kQuiet;
  // Takes coordinates that include the margin and shifts them back: (0, 0) becomes (-2, -2),
  // outside the symbol and therefore light, while (2, 2) is the symbol's first module.
  auto dark = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    // Only the lowest bit tells the colour; libqrencode uses the other bits for its own notes on
    // the module.
    return (qr->data[y * width + x] & 1) != 0;
  };
  // Light modules are drawn as filled blocks (light on a dark console), dark ones as blanks;
  // each line carries two module rows: upper half and lower half of a character cell.
  std::vector<std::string> lines;
  for (int y = 0; y < size; y += 2) {
    std::string line;
    for (int x = 0; x < size; ++x) {
      bool top = dark(x, y);
      // QR widths are odd, so the total height is odd too and the last line has no lower row; it
      // counts as light. At size 25 that is the line for y = 24.
      bool bottom = y + 1 < size ? dark(x, y + 1) : false;
      // The block covers the light half: a dark module above a light one gives the lower half
      // block.
      if (!top && !bottom)
        line += "█";
      else if (!top && bottom)
        line += "▀";
      else if (top && !bottom)
        line += "▄";
      else
        line += " ";
    }
    lines.push_back(std::move(line));
  }
  // Freed only after the loop, since dark() reads the module data until then.
  QRcode_free(qr);
  return lines;
}

void WhatsAppChannel::writeMetrics(MetricsText& out) const {
  static constexpr std::string_view kStates[] = {kWAStatusStarting, kWAStatusWaitingQR, kWAStatusConnected,
                                                 kWAStatusDisconnected};
  out.family("velmora_whatsapp_connected", "gauge", "1 while the WhatsApp client has a live connection, else 0.");
  // Asks the client itself, while the status samples below come from WAStatus, so the two can
  // differ, for instance before the first event arrives.
  out.sample("velmora_whatsapp_connected", uint64_t{handle_.isConnected() ? 1u : 0u});
  out.family("velmora_whatsapp_status", "gauge", "The WhatsApp status the admin API reports: 1 for the current one.");
  // Read once for all four samples, so a change in between cannot mark two states as current.
  const std::string current = status_.CurrentWAStatus();
  for (auto state : kStates)
    out.sample("velmora_whatsapp_status", {{"status", state}}, uint64_t{state == current ? 1u : 0u});
  out.family("velmora_whatsapp_connections_total", "counter", "WhatsApp connected events.");
  out.sample("velmora_whatsapp_connections_total", connections_.value());
  out.family("velmora_whatsapp_disconnections_total", "counter", "WhatsApp disconnected and logged-out events.");
  out.sample("velmora_whatsapp_disconnections_total", disconnections_.value());
  out.family("velmora_whatsapp_reconnects_total", "counter",
             "WhatsApp connections made after an earlier connection of this process.");
  out.sample("velmora_whatsapp_reconnects_total", reconnects_.value());
  alerts_.writeMetrics(out);
}

// Gives the number under which alerts name a chat. A hidden address not yet learned falls through
// to its own user part, which is then not a phone number.
std::string WhatsAppChannel::chatNumber(const JID& chat) const {
  if (chat.Server == kHiddenUserServer)
    if (auto phone = lidChats_.phoneFor(chat)) return *phone;
  return chat.User;
}

}  // namespace velmora::wa
