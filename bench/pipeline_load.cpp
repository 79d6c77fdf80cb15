// Pipeline load driver: the assembled Assistant in-process (the same wiring main builds, assembled
// by the harness of tests/support that the flow and robustness tests use too) on a fake WhatsApp
// client, the private MariaDB with the sample hotel data, a loopback gateway that answers at once
// or after a set latency, and a clock without conversation pauses (PIPELINE_PAUSES=false).
// N guests send M messages each, one after the other; every guest runs on its own thread.
//
// Reports messages/s, per-message overhead (event in -> last send out) p50/p90/p99/max overall
// and per path, CPU seconds per 1000 messages, peak RSS, SQL statements per message by path
// (from the server's general log) and the SQL floor of each path: the same statements replayed
// through Connector/C on one connection, and overhead / floor.
//
// Usage: pipeline_load [--guests 1,10,100,1000] [--messages 20] [--latency-ms 0]
//                      [--profile-paths 1] [--memory 0] [--guest-workers W]
//        pipeline_load --flood N [--pauses 1] [--pacing 1] [--regular-after-ms 0]
//                      [--guest-workers W] [--newcomer-window-ms 2000]
//   --flood: a regular guest who has talked before asks "wifi" right after N first messages from
//   new numbers arrived at once; reports the regular guest's wait, the flood's answer times and
//   the process's peak threads and RSS. Pauses and pacing are on by default there, as deployed;
//   the guest pool has its default size unless --guest-workers says otherwise, and the newcomer
//   window is shortened so that the regular guest (who talked just before) counts as known.
//        pipeline_load --voice-notes M [--guests 1,10] [--transcribe-ms 300,1500] [--latency-ms 0]
//   --voice-notes: per guests count and transcription delay, fresh guests (after a first contact)
//   type M questions of a small mix (two rule-answered, two for the model), then fresh guests send
//   the same questions as voice notes (an 8 KB ogg from the fake client's media download), which
//   the gateway's transcription endpoint answers after the delay. Reports per message the time
//   from the event to the reply's send, for voice notes split into the transcription call and the
//   rest, beside the typed texts' overhead; the turn's CPU on its thread and the process's CPU per
//   message; RSS.
// Needs VELMORA_BENCH_DB_PORT (bench/run.sh starts the server and loads the data).
#include <httplib.h>
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "admin/admin_api.hpp"
#include "app/admin_wiring.hpp"
#include "app/assistant.hpp"
#include "assistant_harness.hpp"
#include "bench_support.hpp"
#include "fake_gateway.hpp"
#include "whatsapp/testing/fake_client.hpp"

using namespace velmora;
using namespace velmora::bench;
using namespace std::chrono_literals;

namespace {

thread_local double tlLastSend = 0;

double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}
// A voice note's turn on this thread: when the note's audio was downloaded, and when its "[VN]"
// line was written (right after the transcription call returned). Between the two: the ogg file
// written to the media folder and the transcription call.
thread_local double tlAudioDownloaded = 0;
thread_local double tlVoiceHeard = 0;

// The fake client, stamping the time of every message send on the sending thread.
class TimedClient : public wa::testing::FakeClient {
 public:
  Result<wa::SendResponse> sendText(const wa::JID& to, const std::string& text) override {
    auto r = FakeClient::sendText(to, text);
    tlLastSend = nowUs();
    return r;
  }
  Result<wa::SendResponse> sendExtendedText(const wa::JID& to, const std::string& text,
                                            const std::optional<wa::QuotedMessage>& quote) override {
    auto r = FakeClient::sendExtendedText(to, text, quote);
    tlLastSend = nowUs();
    return r;
  }
  Result<wa::SendResponse> sendImage(const wa::JID& to, const wa::ImageSend& image) override {
    auto r = FakeClient::sendImage(to, image);
    tlLastSend = nowUs();
    return r;
  }
  Result<wa::SendResponse> sendDocument(const wa::JID& to, const wa::DocumentSend& d) override {
    auto r = FakeClient::sendDocument(to, d);
    tlLastSend = nowUs();
    return r;
  }
  Result<std::string> downloadMedia(const wa::MediaRef& media) override {
    auto r = FakeClient::downloadMedia(media);
    tlAudioDownloaded = nowUs();
    return r;
  }
};

// Counts warning and error lines and drops the rest (the pipeline logs several lines a message).
class CountingSink : public LogSink {
 public:
  void write(LogStream, std::string_view line) override {
    if (line.starts_with("[VN] Pesan suara")) tlVoiceHeard = nowUs();
    if (line.find("[ERROR]") != std::string_view::npos || line.find("[WARN]") != std::string_view::npos ||
        line.find("Gagal") != std::string_view::npos || line.find("gagal") != std::string_view::npos) {
      std::lock_guard lock(mu_);
      ++problems_;
      if (samples_.size() < 5) samples_.emplace_back(line);
    }
    if (std::getenv("BENCH_LOG")) std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  }
  int problems() {
    std::lock_guard lock(mu_);
    return problems_;
  }
  std::vector<std::string> samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  std::mutex mu_;
  int problems_ = 0;
  std::vector<std::string> samples_;
};

struct Path {
  std::string name;
  std::string text;
};

// The message mix after a guest's first contact (which always gets the welcome menu).
const std::vector<Path> kMix = {
    {"menu", "menu"},
    {"intent", "wifi"},
    {"intent", "2"},
    {"template", "terima kasih"},
    {"model+kb", "kolam renang buka jam berapa ya?"},
    {"intent", "parkir"},
    {"template", "selamat pagi"},
    {"model+kb", "apakah boleh membawa hewan peliharaan?"},
    {"model", "zxqv plomb wurf"},
    {"intent", "sarapan"},
};

// The rule-answered part of the mix (menu, intents, templates): no model call.
std::vector<Path> ruleMix() {
  std::vector<Path> out;
  for (const auto& p : kMix)
    if (p.name.rfind("model", 0) != 0) out.push_back(p);
  return out;
}

// A loopback chat-completions gateway (and panel webhook sink) with a thread per waiting request.
class LoopbackGateway {
 public:
  LoopbackGateway(int latencyMs, size_t threads) {
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_.set_tcp_nodelay(true);
    body_ = nlohmann::json{{"id", "chatcmpl-1"},
                           {"choices", {{{"index", 0},
                                         {"message", {{"role", "assistant"},
                                                      {"content", "Kolam renang buka pukul 06.00 sampai 20.00, Kak."}}}}}},
                           {"usage", {{"total_tokens", 10}}}}
                .dump();
    server_.Post("/v1/chat/completions", [this, latencyMs](const httplib::Request&, httplib::Response& res) {
      ++calls_;
      if (latencyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs));
      // With a charset the content type is not compressed: a real gateway spends its own CPU on
      // compression, which should not count as the bot's.
      res.set_content(body_, "application/json; charset=utf-8");
    });
    server_.Post(R"(/api/webhook/(.*))", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    transcriptions_.serveOn(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LoopbackGateway() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int calls() const { return calls_.load(); }
  testing::FakeTranscriptions& transcriptions() { return transcriptions_; }

 private:
  httplib::Server server_;
  testing::FakeTranscriptions transcriptions_;
  std::string body_;
  int port_ = 0;
  std::atomic<int> calls_{0};
  std::thread thread_;
};

struct Sample {
  std::string path;
  double overheadUs = 0;
  bool answered = false;
};

// Completion of one guest's message in flight, signalled by the handler wrapper.
struct GuestSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  double lastSend = 0;
  double transcribeUs = 0;  // a voice note's download-to-"[VN]" time (0 for a typed text)
  double cpuUs = 0;         // CPU of the handler on the thread that ran the message's turn
};

// How the driver assembles the assistant.
struct DriverOptions {
  int latencyMs = 0;
  // The gateway's server threads: one per request that may wait at once. The flood needs few
  // (no text of it reaches the model), and fewer threads of the driver's own keep the process's
  // thread count readable.
  size_t gatewayThreads = 1100;
  testing::AssistantOptions::ClockKind clock = testing::AssistantOptions::ClockKind::NoPause;
  wa::SendPacingSettings pacing;  // off unless Enabled
  GuestWorkOptions guestWork;     // the defaults of main
  Duration newcomerWindow = std::chrono::minutes(10);
};

class Driver {
 public:
  explicit Driver(const DriverOptions& o) : gateway_(o.latencyMs, o.gatewayThreads), harness_(harnessOptions(o)) {
    auto db = Database::open(benchDbOptions());
    if (!db) {
      std::fprintf(stderr, "bench: %s\n", db.error().message.c_str());
      std::exit(2);
    }
    db_ = std::move(*db);

    // Greeting templates as the panel's AI configuration delivers them.
    harness_.cfg().GuestNewcomerWindow = o.newcomerWindow;
    harness_.aiConfig().update([](DynamicAiConfig& c) {
      c.IntentRules = {
          IntentRuleData{"terima_kasih", {"terima kasih", "makasih", "thanks"}, "static", "Sama-sama, Kak {namaPanggil} 😊"},
          IntentRuleData{"sapaan", {"selamat pagi", "selamat siang", "selamat malam"}, "static",
                         "Selamat datang kembali, Kak! Ada yang bisa kami bantu?"},
      };
    });
    harness_.intentIndex().BuildIntentCache(*harness_.aiConfig().current());

    // The loopback gateway also receives the panel's webhooks.
    testing::AssistantPeers peers;
    peers.db = db_.get();
    peers.gatewayUrl = gateway_.base() + "/v1";
    peers.panelUrl = gateway_.base();
    if (auto built = harness_.build(peers); !built) {
      std::fprintf(stderr, "bench: %s\n", built.error().message.c_str());
      std::exit(2);
    }
    // The same handler main installs, wrapped to tell the driver when a message is finished.
    assistant().channel().setMessageHandler([this](const wa::MessageEvent& evt) {
      tlLastSend = tlAudioDownloaded = tlVoiceHeard = 0;
      const double cpu0 = threadCpuUs();
      assistant().pipeline().handleMessage(evt);
      const double cpu = threadCpuUs() - cpu0;
      GuestSlot* slot = slotOf(evt.Info.Sender.User);
      if (!slot) return;
      std::lock_guard lock(slot->mu);
      slot->lastSend = tlLastSend;
      slot->cpuUs = cpu;
      slot->transcribeUs = tlAudioDownloaded > 0 && tlVoiceHeard > tlAudioDownloaded ? tlVoiceHeard - tlAudioDownloaded : 0;
      slot->done = true;
      slot->cv.notify_all();
    });
  }

  // The harness shuts the assistant down in the process's order and removes its folder.
  ~Driver() = default;

  Assistant& assistant() { return *harness_.assistant(); }
  CountingSink& sink() { return sink_; }
  Database& db() { return *db_; }
  Config& cfg() { return harness_.cfg(); }
  Logger& log() { return harness_.log(); }
  Lifecycle& lifecycle() { return harness_.lifecycle(); }
  Clock& clock() { return harness_.clock(); }
  HttpClient& gemini() { return harness_.gemini(); }
  PanelConfigFetcher& panelConfig() { return harness_.panelConfig(); }

  // Sends one message as `number` and waits until it is handled; the overhead in microseconds
  // (0 when nothing was sent).
  double say(GuestSlot& slot, const std::string& number, const std::string& text) {
    double t0 = post(slot, number, text);
    return waitAnswer(slot, t0);
  }

  // Raises one message as `number` (the channel admits it on this thread, as on the event
  // thread) and returns when it was raised, without waiting for its answer.
  double post(GuestSlot& slot, const std::string& number, const std::string& text) {
    return post(slot, wa::testing::makeTextEvent(number, text, wa::kDefaultUserServer, "B" + std::to_string(++msgId_)));
  }
  double post(GuestSlot& slot, wa::MessageEvent evt) {
    evt.Info.PushName = "Tamu";
    evt.Info.Timestamp = clock().now();
    {
      std::lock_guard lock(slot.mu);
      slot.done = false;
      slot.lastSend = 0;
      slot.transcribeUs = 0;
    }
    double t0 = nowUs();
    client_->raise(evt);
    return t0;
  }

  // Waits until the slot's message is handled; the time from t0 to its last send in
  // microseconds (0 when nothing was sent).
  static double waitAnswer(GuestSlot& slot, double t0) {
    std::unique_lock lock(slot.mu);
    slot.cv.wait(lock, [&] { return slot.done; });
    return slot.lastSend > 0 ? slot.lastSend - t0 : 0;
  }

  void registerSlots(const std::vector<std::string>& numbers, std::vector<std::unique_ptr<GuestSlot>>& slots) {
    std::lock_guard lock(slotsMu_);
    slotByNumber_.clear();
    for (size_t i = 0; i < numbers.size(); ++i) slotByNumber_[numbers[i]] = slots[i].get();
  }
  // A voice note as `number`, built as WhatsApp delivers a push-to-talk recording (an audio
  // message with its declared length and the media reference the download resolves), whose
  // audio the fake client serves under `sha`; waits for its answer like say().
  double speak(GuestSlot& slot, const std::string& number, const std::string& sha, uint32_t seconds) {
    auto evt = wa::testing::makeTextEvent(number, "", wa::kDefaultUserServer, "V" + std::to_string(++msgId_));
    evt.Message = wa::MessageContent{};
    evt.Message.AudioMessage = wa::AudioContent{seconds, true, {}};
    evt.Message.AudioMessage->Media.Type = wa::MediaType::Audio;
    evt.Message.AudioMessage->Media.FileSHA256 = sha;
    evt.Message.AudioMessage->Media.Mimetype = "audio/ogg; codecs=opus";
    double t0 = post(slot, std::move(evt));
    return waitAnswer(slot, t0);
  }
  void addMedia(const std::string& sha, std::string bytes) { client_->addMedia(sha, std::move(bytes)); }
  testing::FakeTranscriptions& transcriptions() { return gateway_.transcriptions(); }
  void clearSent() { client_->clearSent(); }
  int gatewayCalls() const { return gateway_.calls(); }

 private:
  GuestSlot* slotOf(const std::string& number) {
    std::lock_guard lock(slotsMu_);
    auto it = slotByNumber_.find(number);
    return it == slotByNumber_.end() ? nullptr : it->second;
  }

  // The harness's choices: the clock (no conversation pauses unless the flood asks for them),
  // the timed client, the counting sink and the pacing (off unless the flood asks for it); the
  // other settings are the harness's.
  testing::AssistantOptions harnessOptions(const DriverOptions& d) {
    testing::AssistantOptions o;
    o.clock = d.clock;
    o.client = client_;
    o.logSink = &sink_;
    o.sendPacing = d.pacing;
    o.guestWork = d.guestWork;
    return o;
  }

  LoopbackGateway gateway_;
  std::unique_ptr<Database> db_;
  CountingSink sink_;
  std::shared_ptr<TimedClient> client_ = std::make_shared<TimedClient>();
  testing::AssistantHarness harness_;
  std::atomic<long> msgId_{0};
  std::mutex slotsMu_;
  std::map<std::string, GuestSlot*> slotByNumber_;
};

std::vector<int> parseList(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

std::string guestNumber(int run, int g) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "62899%03d%06d", run, g);
  return buf;
}

void printStats(const char* label, std::vector<double> us) {
  std::printf("  %-10s n=%-6zu p50=%8.2f ms  p90=%8.2f ms  p99=%8.2f ms  max=%8.2f ms\n", label, us.size(),
              pct(us, 0.5) / 1000, pct(us, 0.9) / 1000, pct(us, 0.99) / 1000,
              us.empty() ? 0 : *std::max_element(us.begin(), us.end()) / 1000);
}

// The SQL of one message of a path, with its arguments, seen by the pool's statement observer,
// and its floor: the same statements replayed on one connection.
struct Statement {
  std::string sql;
  SqlParams params;
};
struct PathProfile {
  std::vector<Statement> statements;
  double floorUs = 0;
  double overheadP50Us = 0;
};

std::map<std::string, PathProfile> profilePaths(Driver& d, int runId) {
  std::mutex capturedMu;
  std::vector<Statement> captured;
  bool capturing = false;
  d.db().setStatementObserver([&](std::string_view sql, const SqlParams& params) {
    std::lock_guard lock(capturedMu);
    if (capturing) captured.push_back(Statement{std::string(sql), params});
  });
  // Runs one message with the observer recording and returns its statements, including those of
  // work the message left running after its last send.
  auto record = [&](GuestSlot& slot, const std::string& number, const std::string& text) {
    {
      std::lock_guard lock(capturedMu);
      captured.clear();
      capturing = true;
    }
    d.say(slot, number, text);
    d.lifecycle().activeWorkers().waitUntil(std::chrono::steady_clock::now() + 2s);
    std::lock_guard lock(capturedMu);
    capturing = false;
    return std::move(captured);
  };

  std::map<std::string, PathProfile> out;
  std::vector<Path> paths = {{"first", "halo, selamat siang"}};
  for (const auto& p : kMix)
    if (!out.count(p.name)) {
      out[p.name] = {};
      paths.push_back(p);
    }
  out["first"] = {};
  int g = 0;
  RawConn raw;
  for (const auto& p : paths) {
    // Guest 1 has its message's statements recorded; guests 2 and up are timed. Each is first
    // greeted, except for the first-contact path.
    const int timed = 20, reps = 2 + timed;
    std::vector<std::string> numbers;
    std::vector<std::unique_ptr<GuestSlot>> slots;
    for (int i = 0; i < reps; ++i) {
      numbers.push_back(guestNumber(runId, g++));
      slots.push_back(std::make_unique<GuestSlot>());
    }
    d.registerSlots(numbers, slots);
    if (p.name != "first")
      for (int i = 0; i < reps; ++i) d.say(*slots[i], numbers[i], "halo");
    // Warm the intent-rule cache so the measured message sees the steady state.
    d.say(*slots[0], numbers[0], p.text);
    auto& prof = out[p.name];
    prof.statements = record(*slots[1], numbers[1], p.text);
    std::vector<double> ov;
    for (int i = 2; i < reps; ++i) ov.push_back(d.say(*slots[i], numbers[i], p.text));
    prof.overheadP50Us = pct(ov, 0.5);
    // Replay the statements with their arguments 50 times on one connection, each prepared once as
    // the pool keeps them; the floor is the mean per message. Writes run again (history rows are
    // added, counters raised): the floor pays for them as the pipeline does.
    const int loops = 50;
    std::vector<std::string> sqls;
    for (const auto& st : prof.statements) sqls.push_back(st.sql);
    auto prepared = raw.prepareAll(sqls);
    if (prepared.size() != sqls.size()) {
      std::printf("  (path %s: %zu of %zu statements did not prepare)\n", p.name.c_str(),
                  sqls.size() - prepared.size(), sqls.size());
      for (MYSQL_STMT* st : prepared) mysql_stmt_close(st);
      continue;
    }
    int failures = 0;
    double t0 = nowUs();
    for (int k = 0; k < loops; ++k)
      for (size_t i = 0; i < prepared.size(); ++i)
        if (!RawConn::execute(prepared[i], prof.statements[i].params)) ++failures;
    prof.floorUs = (nowUs() - t0) / loops;
    for (MYSQL_STMT* st : prepared) mysql_stmt_close(st);
    if (failures) std::printf("  (path %s: %d of %zu replayed statements refused, e.g. a repeated insert of one guest)\n",
                              p.name.c_str(), failures / loops, prof.statements.size());
  }
  d.db().setStatementObserver(nullptr);
  return out;
}

struct LoadOptions {
  int messages = 20;
  int thinkMs = 0;            // a guest's pause between a reply and its next message (0: none)
  bool rulesOnly = false;     // only rule-answered texts after the first contact
};

// The numbers of a run's `guests` and a slot each, registered with the driver.
void registerGuests(Driver& d, int runId, int guests, std::vector<std::string>& numbers,
                    std::vector<std::unique_ptr<GuestSlot>>& slots) {
  for (int g = 0; g < guests; ++g) {
    numbers.push_back(guestNumber(runId, g));
    slots.push_back(std::make_unique<GuestSlot>());
  }
  d.registerSlots(numbers, slots);
}

void runLoad(Driver& d, int runId, int guests, const LoadOptions& opt) {
  const int messages = opt.messages;
  const std::vector<Path> mix = opt.rulesOnly ? ruleMix() : kMix;
  std::vector<std::string> numbers;
  std::vector<std::unique_ptr<GuestSlot>> slots;
  registerGuests(d, runId, guests, numbers, slots);
  d.clearSent();
  int problemsBefore = d.sink().problems();
  int gwBefore = d.gatewayCalls();
  std::vector<std::vector<Sample>> results(guests);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  double cpu0 = cpuSeconds();
  std::vector<std::thread> threads;
  threads.reserve(guests);
  for (int g = 0; g < guests; ++g) {
    threads.emplace_back([&, g] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      auto& out = results[g];
      out.reserve(messages);
      unsigned seed = static_cast<unsigned>(g * 7919 + 17);
      // With think time the guests also arrive spread over one think time, not all at once.
      if (opt.thinkMs > 0) std::this_thread::sleep_for(std::chrono::microseconds(rand_r(&seed) % (opt.thinkMs * 1000 + 1)));
      for (int m = 0; m < messages; ++m) {
        // Think time: uniform between half and one and a half times the mean, so guests drift apart.
        if (m > 0 && opt.thinkMs > 0)
          std::this_thread::sleep_for(std::chrono::microseconds(opt.thinkMs * 500 + rand_r(&seed) % (opt.thinkMs * 1000 + 1)));
        Path p = m == 0 ? Path{"first", "halo, selamat siang"} : mix[(g + m) % mix.size()];
        double ov = d.say(*slots[g], numbers[g], p.text);
        out.push_back(Sample{p.name, ov, ov > 0});
      }
    });
  }
  while (ready.load() < guests) std::this_thread::sleep_for(1ms);
  double t0 = nowUs();
  go = true;
  for (auto& t : threads) t.join();
  double wall = (nowUs() - t0) / 1e6;
  double cpu = cpuSeconds() - cpu0;

  std::map<std::string, std::vector<double>> byPath;
  std::vector<double> all, rule;
  int unanswered = 0;
  for (auto& v : results)
    for (auto& s : v) {
      if (!s.answered) {
        ++unanswered;
        continue;
      }
      byPath[s.path].push_back(s.overheadUs);
      all.push_back(s.overheadUs);
      if (s.path.rfind("model", 0) != 0) rule.push_back(s.overheadUs);
    }
  long total = static_cast<long>(guests) * messages;
  std::printf("N=%d guests x M=%d messages%s%s: %ld messages in %.2f s = %.0f msgs/s; CPU %.2f s per 1000 msgs; "
              "peak RSS %.1f MB; unanswered %d; warnings/errors logged %d; gateway calls %d\n",
              guests, messages, opt.rulesOnly ? ", rule-answered texts only" : "",
              opt.thinkMs > 0 ? fmt::format(", think time ~{} ms", opt.thinkMs).c_str() : "", total, wall,
              total / wall, cpu / total * 1000, peakRssMB(), unanswered, d.sink().problems() - problemsBefore,
              d.gatewayCalls() - gwBefore);
  printStats("all", all);
  printStats("rule-only", rule);
  for (auto& [name, v] : byPath) printStats(name.c_str(), v);
  std::fflush(stdout);
}

// The SQL floor under the same load: N threads, each with its own Connector/C connection and the
// statements of each path prepared once, replay the recorded statements of the same message mix
// with the same think time. Its percentiles are what the database alone gives at that load.
void runFloorLoad(const std::map<std::string, PathProfile>& prof, int guests, const LoadOptions& opt) {
  const std::vector<Path> mix = opt.rulesOnly ? ruleMix() : kMix;
  std::vector<std::vector<double>> results(guests);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int g = 0; g < guests; ++g)
    threads.emplace_back([&, g] {
      RawConn conn;
      std::map<std::string, std::vector<MYSQL_STMT*>> prepared;
      for (const auto& [name, p] : prof) {
        std::vector<std::string> sqls;
        for (const auto& st : p.statements) sqls.push_back(st.sql);
        prepared[name] = conn.prepareAll(sqls);
      }
      unsigned seed = static_cast<unsigned>(g * 7919 + 17);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      if (opt.thinkMs > 0) std::this_thread::sleep_for(std::chrono::microseconds(rand_r(&seed) % (opt.thinkMs * 1000 + 1)));
      for (int m = 0; m < opt.messages; ++m) {
        if (m > 0 && opt.thinkMs > 0)
          std::this_thread::sleep_for(std::chrono::microseconds(opt.thinkMs * 500 + rand_r(&seed) % (opt.thinkMs * 1000 + 1)));
        const std::string& name = m == 0 ? std::string("first") : mix[(g + m) % mix.size()].name;
        const auto& stmts = prepared[name];
        const auto& recorded = prof.at(name).statements;
        if (stmts.size() != recorded.size()) continue;
        double t0 = nowUs();
        for (size_t i = 0; i < stmts.size(); ++i) RawConn::execute(stmts[i], recorded[i].params);
        results[g].push_back(nowUs() - t0);
      }
      for (auto& [name, v] : prepared)
        for (MYSQL_STMT* st : v) mysql_stmt_close(st);
    });
  while (ready.load() < guests) std::this_thread::sleep_for(1ms);
  go = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : results) all.insert(all.end(), v.begin(), v.end());
  printStats("SQL floor", all);
  std::fflush(stdout);
}

struct FloodOptions {
  int newcomers = 300;       // first messages from new numbers, raised at once
  int regularAfterMs = 0;    // the regular guest writes this long after the last of them
  Duration newcomerWindow = std::chrono::seconds(2);
};

// Samples the process's thread count and RSS every 5 ms until destroyed; keeps the peaks.
class ProcessSampler {
 public:
  ProcessSampler() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const double threads = procStatus("Threads"), rssKb = procStatus("VmRSS");
        {
          std::lock_guard lock(mu_);
          peakThreads_ = std::max(peakThreads_, threads);
          peakRssKb_ = std::max(peakRssKb_, rssKb);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~ProcessSampler() {
    stop_ = true;
    thread_.join();
  }
  double peakThreads() {
    std::lock_guard lock(mu_);
    return peakThreads_;
  }
  double peakRssMB() {
    std::lock_guard lock(mu_);
    return peakRssKb_ / 1024;
  }

 private:
  std::mutex mu_;
  double peakThreads_ = 0, peakRssKb_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// N new numbers write at once ("halo, selamat siang": each gets the welcome menu), then a guest
// who has talked before asks "wifi". Reports how long that guest waited for the answer, when the
// newcomers got theirs, and the process's peak threads and RSS while it lasted.
void runFlood(Driver& d, int runId, const FloodOptions& opt) {
  const int n = opt.newcomers;
  std::vector<std::string> numbers;
  std::vector<std::unique_ptr<GuestSlot>> slots;
  for (int g = 0; g <= n; ++g) {
    numbers.push_back(guestNumber(runId, g));
    slots.push_back(std::make_unique<GuestSlot>());
  }
  const std::string& regular = numbers[n];
  GuestSlot& regularSlot = *slots[n];
  d.registerSlots(numbers, slots);
  // The regular guest's earlier conversation: the first contact and one question, then the
  // newcomer window passes (shortened for the benchmark), so the guest counts as known.
  const auto firstContact = std::chrono::steady_clock::now();
  d.say(regularSlot, regular, "halo");
  d.say(regularSlot, regular, "sarapan");
  d.lifecycle().activeWorkers().waitUntil(std::chrono::steady_clock::now() + 10s);
  std::this_thread::sleep_until(firstContact + opt.newcomerWindow + 100ms);

  const double threadsBefore = procStatus("Threads"), rssBefore = currentRssMB();
  int problemsBefore = d.sink().problems();
  double cpu0 = cpuSeconds();
  ProcessSampler sampler;
  const double t0 = nowUs();
  std::vector<double> raisedAt(n);
  for (int g = 0; g < n; ++g) raisedAt[g] = d.post(*slots[g], numbers[g], "halo, selamat siang");
  const double raised = nowUs();
  if (opt.regularAfterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt.regularAfterMs));
  const double regularAt = d.post(regularSlot, regular, "wifi");
  const double regularWait = Driver::waitAnswer(regularSlot, regularAt);
  const double regularDone = nowUs();
  std::printf("flood: %d new numbers raised in %.0f ms; regular guest's \"wifi\" %s %.2f s after it was sent "
              "(%.2f s after the first newcomer)\n",
              n, (raised - t0) / 1000, regularWait > 0 ? "answered" : "handled without an answer",
              (regularWait > 0 ? regularWait : regularDone - regularAt) / 1e6, (regularDone - t0) / 1e6);
  std::fflush(stdout);

  std::vector<double> waits;
  int unanswered = 0;
  for (int g = 0; g < n; ++g) {
    double w = Driver::waitAnswer(*slots[g], raisedAt[g]);
    if (w > 0)
      waits.push_back(w);
    else
      ++unanswered;
  }
  const double drained = nowUs();
  const double cpu = cpuSeconds() - cpu0;
  std::printf("flood: all %d newcomers handled after %.1f s; unanswered %d; warnings/errors logged %d; CPU %.2f s\n", n,
              (drained - t0) / 1e6, unanswered, d.sink().problems() - problemsBefore, cpu);
  printStats("newcomers", waits);
  std::printf("flood: threads %.0f before, peak %.0f (+%.0f); RSS %.1f MB before, peak %.1f MB (+%.1f)\n",
              threadsBefore, sampler.peakThreads(), sampler.peakThreads() - threadsBefore, rssBefore,
              sampler.peakRssMB(), sampler.peakRssMB() - rssBefore);
  const WorkerPoolStats pool = d.lifecycle().guestPoolStats();
  std::printf("flood: guest pool peak %zu threads, peak %zu waiting, %llu run on the event thread\n", pool.peakThreads,
              pool.peakQueued, static_cast<unsigned long long>(pool.ranOnCaller));
  if (const wa::SendPacer* pacer = d.assistant().channel().sendPacer()) {
    const wa::SendPacerStats st = pacer->stats();
    std::printf("flood: pacer sent %llu, delayed %llu, peak queue %llu, longest wait %.1f s\n",
                static_cast<unsigned long long>(st.sent), static_cast<unsigned long long>(st.delayed),
                static_cast<unsigned long long>(st.peakQueueDepth),
                std::chrono::duration<double>(st.longestWait).count());
  }
  std::fflush(stdout);
}

// The questions of the voice-note scenario: two the rules answer, two for the model (one with a
// knowledge hint, one nothing matches), typed by some guests and spoken by others.
const std::vector<Path> kVoiceMix = {
    {"intent", "wifi"},
    {"model+kb", "kolam renang buka jam berapa ya?"},
    {"intent", "sarapan"},
    {"model", "zxqv plomb wurf"},
};

// A voice note's audio as the fake client serves it: an Ogg capture pattern and filler to the size
// of a 4-second WhatsApp voice note (Opus at about 2 KB a second). The fake gateway decodes
// nothing; its table is keyed by the bytes, so each question has audio of its own.
constexpr uint32_t kVoiceSeconds = 4;
std::string voiceAudio(const std::string& text) {
  std::string audio = "OggS" + text;
  audio.resize(kVoiceSeconds * 2048, 'Z');
  return audio;
}
std::string voiceSha(const std::string& text) { return "vn-" + text; }

struct TurnSample {
  std::string path;
  double totalUs = 0;       // event raised -> reply sent
  double transcribeUs = 0;  // a voice note's audio downloaded -> its "[VN]" line (0 when typed)
  double cpuUs = 0;         // CPU of the turn on the thread that ran it
};
struct VoicePhase {
  std::vector<TurnSample> samples;  // answered messages
  int unanswered = 0;
  int problems = 0;
  double cpuS = 0;  // the process's, over the phase
  double rssBeforeMB = 0, rssAfterMB = 0;
  double rssTrimmedMB = 0;  // after malloc_trim: what the allocator held free is given back
  double fakeKeptMB = 0;    // what the fake gateway added to its record of transcription requests
};

// The bytes the fake gateway keeps of its transcription requests (it records every one).
double fakeRecordMB(Driver& d) {
  double bytes = 0;
  for (const auto& r : d.transcriptions().requests())
    bytes += static_cast<double>(sizeof r + r.audio.capacity() + r.authorization.capacity() + r.fileName.capacity() +
                                 r.fileType.capacity() + r.model.capacity());
  return bytes / (1024 * 1024);
}

// Fresh guests get the welcome menu first (not measured), then each sends `messages` questions of
// kVoiceMix, typed or as voice notes, waiting for each answer before the next; all guests at once.
VoicePhase runVoicePhase(Driver& d, int runId, int guests, int messages, bool spoken) {
  std::vector<std::string> numbers;
  std::vector<std::unique_ptr<GuestSlot>> slots;
  registerGuests(d, runId, guests, numbers, slots);
  for (int g = 0; g < guests; ++g) d.say(*slots[g], numbers[g], "halo");
  d.lifecycle().activeWorkers().waitUntil(std::chrono::steady_clock::now() + 10s);

  d.clearSent();
  VoicePhase out;
  const double fakeBefore = fakeRecordMB(d);
  out.rssBeforeMB = currentRssMB();
  const int problemsBefore = d.sink().problems();
  std::vector<std::vector<TurnSample>> results(guests);
  std::atomic<int> unanswered{0};
  const double cpu0 = cpuSeconds();
  std::vector<std::thread> threads;
  for (int g = 0; g < guests; ++g)
    threads.emplace_back([&, g] {
      GuestSlot& slot = *slots[g];
      for (int m = 0; m < messages; ++m) {
        const Path& p = kVoiceMix[(g + m) % kVoiceMix.size()];
        const double total = spoken ? d.speak(slot, numbers[g], voiceSha(p.text), kVoiceSeconds)
                                    : d.say(slot, numbers[g], p.text);
        double transcribe = 0, cpu = 0;
        {
          std::lock_guard lock(slot.mu);
          transcribe = slot.transcribeUs;
          cpu = slot.cpuUs;
        }
        if (total > 0)
          results[g].push_back(TurnSample{p.name, total, transcribe, cpu});
        else
          ++unanswered;
      }
    });
  for (auto& t : threads) t.join();
  // Work a turn leaves running after its answer (webhooks) is part of its cost.
  d.lifecycle().activeWorkers().waitUntil(std::chrono::steady_clock::now() + 10s);
  out.cpuS = cpuSeconds() - cpu0;
  out.rssAfterMB = currentRssMB();
  malloc_trim(0);
  out.rssTrimmedMB = currentRssMB();
  out.fakeKeptMB = fakeRecordMB(d) - fakeBefore;
  out.unanswered = unanswered.load();
  out.problems = d.sink().problems() - problemsBefore;
  for (auto& v : results) out.samples.insert(out.samples.end(), v.begin(), v.end());
  return out;
}

// Typed texts and voice notes of the same questions, per path: p50 / p90 in ms.
void printVoice(const VoicePhase& typed, const VoicePhase& voice) {
  auto column = [](const VoicePhase& ph, const std::string& path, double TurnSample::*field) {
    std::vector<double> v;
    for (const auto& s : ph.samples)
      if (path == "all" || s.path == path) v.push_back(s.*field);
    return v;
  };
  auto p50 = [](const std::vector<double>& v) { return pct(v, 0.5) / 1000; };
  auto p90 = [](const std::vector<double>& v) { return pct(v, 0.9) / 1000; };
  std::printf("  %-9s %4s | %-17s | %-19s | %-19s | %-17s | %-10s | %-15s\n", "path", "n", "typed p50 / p90",
              "voice p50 / p90", "transcription call", "rest p50 / p90", "rest-typed", "turn CPU t / v");
  std::vector<std::string> paths = {"all"};
  for (const auto& p : kVoiceMix)
    if (std::find(paths.begin(), paths.end(), p.name) == paths.end()) paths.push_back(p.name);
  for (const auto& path : paths) {
    const auto typedTotal = column(typed, path, &TurnSample::totalUs);
    const auto voiceTotal = column(voice, path, &TurnSample::totalUs);
    const auto call = column(voice, path, &TurnSample::transcribeUs);
    std::vector<double> rest;
    for (const auto& s : voice.samples)
      if (path == "all" || s.path == path) rest.push_back(s.totalUs - s.transcribeUs);
    std::printf("  %-9s %4zu | %7.2f / %7.2f | %8.1f / %8.1f | %8.1f / %8.1f | %7.2f / %7.2f | %+8.2f | %6.3f / %6.3f\n",
                path.c_str(), voiceTotal.size(), p50(typedTotal), p90(typedTotal), p50(voiceTotal), p90(voiceTotal),
                p50(call), p90(call), p50(rest), p90(rest), p50(rest) - p50(typedTotal),
                p50(column(typed, path, &TurnSample::cpuUs)), p50(column(voice, path, &TurnSample::cpuUs)));
  }
  for (const auto* ph : {&typed, &voice}) {
    const size_t n = ph->samples.size() + static_cast<size_t>(ph->unanswered);
    std::printf("  %-5s: process CPU %.2f ms per message; RSS %.1f -> %.1f MB (%.1f after malloc_trim; the fake "
                "gateway's record of requests grew %.2f MB); unanswered %d; warnings/errors %d\n",
                ph == &typed ? "typed" : "voice", n ? ph->cpuS * 1000 / static_cast<double>(n) : 0, ph->rssBeforeMB,
                ph->rssAfterMB, ph->rssTrimmedMB, ph->fakeKeptMB, ph->unanswered, ph->problems);
  }
  std::fflush(stdout);
}

// Memory: RSS after assembly (idle), then with 10k sessions of 10 turns and 10k ownership entries.
void runMemory(Driver& d) {
  std::printf("memory: idle RSS after assembly %.1f MB\n", currentRssMB());
  auto& sessions = d.assistant().sessions();
  auto& owners = d.assistant().ownership();
  const int n = 10000;
  double t0 = nowUs();
  for (int i = 0; i < n; ++i) {
    std::string nomor = guestNumber(900, i);
    auto look = sessions.getOrCreate(nomor);
    for (int t = 0; t < 5; ++t)
      sessions.appendExchange(*look.sesi, "Pertanyaan tamu nomor " + std::to_string(t) + " tentang kamar dan sarapan",
                              "Jawaban asisten yang cukup panjang untuk satu giliran percakapan, Kak. Terima kasih.");
    owners.handleCustomerTurn(nomor);
  }
  std::printf("memory: %d sessions x 10 turns + %d ownership entries: RSS %.1f MB (filled in %.1f s)\n", n, n,
              currentRssMB(), (nowUs() - t0) / 1e6);
}

// Admin API under wrk: 10k guests in the database, 1k sessions in memory, then /ping and
// /api/v1/summary on loopback for `seconds` each.
void runAdmin(Driver& d, int seconds) {
  RawConn raw;
  for (int i = 0; i < 10000; i += 1000) {
    std::string sql = "INSERT IGNORE INTO crm_leads (phone_number, name, created_at, updated_at) VALUES ";
    for (int k = i; k < i + 1000; ++k)
      sql += std::string(k > i ? "," : "") + "('" + guestNumber(950, k) + "','Tamu " + std::to_string(k) + "',NOW(),NOW())";
    if (!raw.run(sql)) std::printf("admin: guest fill failed: %s\n", raw.error());
  }
  for (int i = 0; i < 1000; ++i) d.assistant().sessions().getOrCreate(guestNumber(950, i));
  auto guests = raw.rows("SELECT COUNT(*) FROM crm_leads");
  d.cfg().AdminAPIEnabled = true;
  d.cfg().AdminAPIHost = "127.0.0.1";
  d.cfg().AdminAPIPort = "0";
  d.cfg().AdminAPIKey = "bench-admin-key";
  LlmGateway gateway(d.gemini(), d.clock(), d.log(), GatewaySettings::fromConfig(d.cfg()));
  auto hooks = makeAdminHooks(d.assistant().channel(), d.assistant().ownership(), d.assistant().sessions(),
                              gateway, d.panelConfig(), d.lifecycle());
  admin::AdminApi api(d.cfg(), d.lifecycle(), d.log(), d.clock(), &d.db(), hooks);
  api.start();
  if (api.port() == 0) {
    std::printf("admin: the API did not start\n");
    return;
  }
  std::printf("admin API on 127.0.0.1:%d with %s guests in crm_leads and 1000 sessions in memory\n", api.port(),
              guests.empty() ? "?" : guests[0][0].c_str());
  std::fflush(stdout);
  for (const char* path : {"/ping", "/api/v1/summary"}) {
    std::string cmd = "wrk -t2 -c32 -d" + std::to_string(seconds) + "s --timeout 5s --latency -H 'X-API-Key: bench-admin-key' http://127.0.0.1:" +
                      std::to_string(api.port()) + path;
    std::printf("$ %s\n", cmd.c_str());
    std::fflush(stdout);
    if (std::system(cmd.c_str()) != 0) std::printf("admin: wrk failed (is the wrk package installed?)\n");
    std::fflush(stdout);
  }
  api.stop(std::chrono::steady_clock::now() + 5s);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> guests = {1, 10, 100, 1000};
  int latency = 0;
  LoadOptions load;
  bool profile = true, memory = false;
  int adminSeconds = 0;
  FloodOptions flood;
  flood.newcomers = 0;
  bool pauses = true, pacing = true;
  size_t guestWorkers = 0;
  int voiceNotes = 0;
  std::vector<int> transcribeMs = {300, 1500};
  bool guestsGiven = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--guests") {
      guests = parseList(v);
      guestsGiven = true;
    }
    else if (k == "--voice-notes") voiceNotes = std::stoi(v);
    else if (k == "--transcribe-ms") transcribeMs = parseList(v);
    else if (k == "--messages") load.messages = std::stoi(v);
    else if (k == "--think-ms") load.thinkMs = std::stoi(v);
    else if (k == "--mix") load.rulesOnly = v == "rules";
    else if (k == "--latency-ms") latency = std::stoi(v);
    else if (k == "--profile-paths") profile = v != "0";
    else if (k == "--memory") memory = v != "0";
    else if (k == "--admin-seconds") adminSeconds = std::stoi(v);
    else if (k == "--flood") flood.newcomers = std::stoi(v);
    else if (k == "--regular-after-ms") flood.regularAfterMs = std::stoi(v);
    else if (k == "--pauses") pauses = v != "0";
    else if (k == "--pacing") pacing = v != "0";
    else if (k == "--guest-workers") guestWorkers = static_cast<size_t>(std::stoul(v));
    else if (k == "--newcomer-window-ms") flood.newcomerWindow = std::chrono::milliseconds(std::stoi(v));
  }
  std::srand(static_cast<unsigned>(::getpid()));
  int base = (std::rand() % 800) * 1;  // guest numbers differ between invocations on one database
  if (flood.newcomers > 0) {
    // As deployed: the conversation pauses and the pacer with its default rates.
    DriverOptions o;
    o.latencyMs = latency;
    o.gatewayThreads = 8;
    o.clock = pauses ? testing::AssistantOptions::ClockKind::Real : testing::AssistantOptions::ClockKind::NoPause;
    o.pacing.Enabled = pacing;
    o.guestWork.workers = guestWorkers;
    o.newcomerWindow = flood.newcomerWindow;
    Driver d(o);
    std::printf("flood: %d new numbers, then a regular guest; pauses %s, pacing %s (%.1f/s, jitter %.1f, chat gap "
                "%.1f s); %u cores, %zu guest workers, newcomer window %.1f s\n",
                flood.newcomers, pauses ? "on" : "off", pacing ? "on" : "off", o.pacing.RatePerSecond, o.pacing.Jitter,
                std::chrono::duration<double>(o.pacing.ChatGap).count(), std::thread::hardware_concurrency(),
                guestWorkers > 0 ? guestWorkers : defaultGuestWorkers(),
                std::chrono::duration<double>(flood.newcomerWindow).count());
    runFlood(d, base % 900, flood);
    return 0;
  }
  if (voiceNotes > 0 && !guestsGiven) guests = {1, 10};
  DriverOptions driverOptions{.latencyMs = latency, .guestWork = GuestWorkOptions{.workers = guestWorkers}};
  // The voice notes' gateway threads: two per guest (a transcription and a chat call may wait at
  // once) and a few more. The 1100 of the load runs would each grow a stack and an allocator
  // cache of their own while parsing uploads, in this process: 14 KB more RSS per voice note.
  if (voiceNotes > 0) driverOptions.gatewayThreads = 2 * static_cast<size_t>(*std::max_element(guests.begin(), guests.end())) + 8;
  Driver d(driverOptions);
  std::printf("guest pool: %zu workers\n", guestWorkers > 0 ? guestWorkers : defaultGuestWorkers());
  if (adminSeconds > 0) {
    runAdmin(d, adminSeconds);
    return 0;
  }
  if (memory) {
    runMemory(d);
    return 0;
  }
  if (voiceNotes > 0) {
    for (const auto& p : kVoiceMix) d.addMedia(voiceSha(p.text), voiceAudio(p.text));
    int run = base + 1;
    for (int ms : transcribeMs) {
      for (const auto& p : kVoiceMix)
        d.transcriptions().transcribes(voiceAudio(p.text), {{200, p.text, std::chrono::milliseconds(ms)}});
      // One guest through the mix both ways first, unmeasured: caches warm, connections open.
      (void)runVoicePhase(d, run++ % 900, 1, static_cast<int>(kVoiceMix.size()), false);
      (void)runVoicePhase(d, run++ % 900, 1, static_cast<int>(kVoiceMix.size()), true);
      for (int n : guests) {
        std::printf("voice notes: %d guests x %d messages, typed then spoken (%u s, %zu bytes); transcription "
                    "answers after %d ms, chat completions after %d ms; times in ms\n",
                    n, voiceNotes, kVoiceSeconds, voiceAudio("").size(), ms, latency);
        VoicePhase typed = runVoicePhase(d, run++ % 900, n, voiceNotes, false);
        VoicePhase voice = runVoicePhase(d, run++ % 900, n, voiceNotes, true);
        printVoice(typed, voice);
      }
    }
    std::printf("peak RSS %.1f MB; transcription requests %zu\n", peakRssMB(), d.transcriptions().requests().size());
    for (auto& s : d.sink().samples()) std::printf("  logged: %s\n", s.c_str());
    return 0;
  }
  std::printf("pipeline load: gateway latency %d ms, pauses off, mix of %zu texts after a first contact\n", latency,
              kMix.size());
  std::map<std::string, PathProfile> prof;
  if (profile) prof = profilePaths(d, base);
  int run = base + 1;
  for (int n : guests) {
    runLoad(d, run++ % 900, n, load);
    if (profile) runFloorLoad(prof, n, load);
  }
  if (profile) {
    std::printf("SQL per message by path (1 guest, steady state) and the floor (same statements replayed on one "
                "connection):\n");
    for (auto& [name, p] : prof)
      std::printf("  %-10s statements=%-3zu floor=%8.3f ms  overhead p50=%8.3f ms  overhead/floor=%5.2f\n",
                  name.c_str(), p.statements.size(), p.floorUs / 1000, p.overheadP50Us / 1000,
                  p.floorUs > 0 ? p.overheadP50Us / p.floorUs : 0);
    if (std::getenv("BENCH_SHOW_SQL"))
      for (auto& [name, p] : prof) {
        std::printf("-- %s\n", name.c_str());
        for (auto& s : p.statements) std::printf("   %s\n", s.sql.substr(0, 160).c_str());
      }
  }
  auto samples = d.sink().samples();
  for (auto& s : samples) std::printf("  logged: %s\n", s.c_str());
  return 0;
}
