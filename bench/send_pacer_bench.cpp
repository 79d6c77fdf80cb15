// The cost of the send pacer on the send path (Google Benchmark): a text sent straight to a
// client that does nothing, the same through the client handle every caller uses
// (WhatsAppChannel::client()) with pacing off, as the channel sets it up for WA_SEND_PACING=0,
// and through a pacer that is on but never has to wait (the bookkeeping alone: lock, queue,
// per-chat table, jitter draw), beside the handle's bare forwarding as it was before pacing.
// Waiting itself is the point of the pacer and is not measured.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "whatsapp/send_pacer.hpp"
#include "whatsapp/whatsapp.hpp"

using namespace velmora;
using namespace velmora::wa;

namespace {

// A backend that answers every call at once and keeps nothing.
class NullClient : public Client {
 public:
  void setEventHandler(EventHandler) override {}
  Result<std::shared_ptr<QRChannel>> getQRChannel() override { return fail("none"); }
  Status connect() override { return ok(); }
  void disconnect() override {}
  Status logout() override { return ok(); }
  bool isConnected() const override { return true; }
  bool isLoggedIn() const override { return true; }
  std::optional<JID> ownID() const override { return std::nullopt; }
  Result<SendResponse> sendText(const JID&, const std::string&) override { return SendResponse{}; }
  Result<SendResponse> sendExtendedText(const JID&, const std::string&, const std::optional<QuotedMessage>&) override {
    return SendResponse{};
  }
  Result<SendResponse> sendImage(const JID&, const ImageSend&) override { return SendResponse{}; }
  Result<SendResponse> sendDocument(const JID&, const DocumentSend&) override { return SendResponse{}; }
  Result<UploadResponse> upload(const std::string&, MediaType) override { return UploadResponse{}; }
  Status sendChatPresence(const JID&, ChatPresence) override { return ok(); }
  Status markRead(const JID&, const std::vector<std::string>&) override { return ok(); }
  Result<std::string> downloadMedia(const MediaRef&) override { return std::string(); }
};

// 1000 guests' chats, cycled through.
const std::vector<JID>& guests() {
  static const std::vector<JID> all = [] {
    std::vector<JID> v;
    for (int i = 0; i < 1000; ++i) v.push_back(JID{"62812" + std::to_string(1000000 + i), 0, "s.whatsapp.net"});
    return v;
  }();
  return all;
}

void sendLoop(benchmark::State& state, Client& client) {
  const std::string text = "Terima kasih, Kak. Sarapan tersedia pukul 06.30-10.00 di restoran lantai 1.";
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    auto sent = client.sendText(guests()[i++ % guests().size()], text);
    benchmark::DoNotOptimize(sent);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SendText_BareClient(benchmark::State& state) {
  static NullClient client;
  sendLoop(state, client);
}

void BM_SendText_HandlePacingOff(benchmark::State& state) {
  static const std::unique_ptr<ClientHandle> handle = [] {
    auto h = std::make_unique<ClientHandle>();
    h->attach(std::make_shared<NullClient>());
    return h;
  }();
  sendLoop(state, *handle);
}

// The handle's forwarding as it was before the pacer existed (take the backend, send): the
// difference to the case above is what the pacing-off check costs.
void BM_SendText_HandleForwardingOnly(benchmark::State& state) {
  static const std::unique_ptr<ClientHandle> handle = [] {
    auto h = std::make_unique<ClientHandle>();
    h->attach(std::make_shared<NullClient>());
    return h;
  }();
  const std::string text = "Terima kasih, Kak. Sarapan tersedia pukul 06.30-10.00 di restoran lantai 1.";
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    std::shared_ptr<Client> b = handle->backend();
    auto sent = b->sendText(guests()[i++ % guests().size()], text);
    benchmark::DoNotOptimize(sent);
  }
  state.SetItemsProcessed(state.iterations());
}

// Pacing on, with a rate so high and a chat gap of zero that no send ever waits.
void BM_SendText_HandlePacerNeverWaits(benchmark::State& state) {
  static RealClock clock;
  static const std::unique_ptr<ClientHandle> handle = [] {
    SendPacingSettings s;
    s.Enabled = true;
    s.RatePerSecond = 1e12;
    s.Jitter = 0.5;
    s.ChatGap = Duration::zero();
    auto h = std::make_unique<ClientHandle>();
    h->attach(std::make_shared<NullClient>());
    h->setPacer(std::make_shared<SendPacer>(s, clock, std::stop_token{}, SendPacer::seededRandom(1)));
    return h;
  }();
  sendLoop(state, *handle);
}

}  // namespace

BENCHMARK(BM_SendText_BareClient)->Threads(1)->Threads(2);
BENCHMARK(BM_SendText_HandleForwardingOnly)->Threads(1)->Threads(2);
BENCHMARK(BM_SendText_HandlePacingOff)->Threads(1)->Threads(2);
BENCHMARK(BM_SendText_HandlePacerNeverWaits)->Threads(1)->Threads(2);

BENCHMARK_MAIN();
