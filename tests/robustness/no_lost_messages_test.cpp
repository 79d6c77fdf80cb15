// Many guests writing at once, in bursts, while one gateway call in five fails: every guest
// message is recorded once in the guest's history and answered in exactly one turn. A guest's
// burst arrives faster than it can be answered, so all but the first message wait in the
// sender's queue, and the texts that waited together are answered together: every text reaches
// the model in exactly one request, and every request gives the guest exactly one reply. The
// size is VELMORA_LOAD_GUESTS guests (default 200) x 10 messages; the full run uses 1000.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "assistant_fixture.hpp"

namespace velmora::testing {
namespace {

constexpr int kMessagesPerGuest = 10;
constexpr const char* kAnswer = "Kolam renang buka pukul 06.00 sampai 20.00, Kak.";

int guestCount() {
  const char* v = std::getenv("VELMORA_LOAD_GUESTS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 200;
}

std::string guestNumber(int g) { return fmt::format("62812{:07d}", g); }
std::string guestText(int g, int m) {
  return fmt::format("kolam renang buka jam berapa ya kak? (tamu {} pertanyaan {})", g, m);
}

class NoLostMessagesTest : public AssistantFixture {
 protected:
  void SetUp() override { prepare("robust_nolost"); }
};

TEST_F(NoLostMessagesTest, EveryMessageIsRecordedOnceAndAnsweredOnce) {
  const int guests = guestCount();
  // One call in five answers 500: the guest then gets the forwarding text instead of an answer.
  std::vector<ScriptedReply> script;
  for (int i = 0; i < guests * kMessagesPerGuest + 10; ++i)
    script.push_back(i % 5 == 4 ? ScriptedReply{500, R"({"error":"upstream"})"} : ScriptedReply{200, completionBody(kAnswer)});
  gateway_.script(std::move(script));
  build();
  ASSERT_TRUE(assistant_);

  // Guests go in waves; within a wave every guest sends its messages in bursts of 3 to 5.
  std::mt19937 rng(12);
  const int wave = 100;
  for (int first = 0; first < guests; first += wave) {
    const int last = std::min(guests, first + wave);
    std::vector<int> next(last - first, 0);
    bool more = true;
    while (more) {
      more = false;
      for (int g = first; g < last; ++g) {
        int& m = next[g - first];
        const int burst = std::uniform_int_distribution<int>(3, 5)(rng);
        for (int k = 0; k < burst && m < kMessagesPerGuest; ++k, ++m)
          deliver(guestNumber(g), guestText(g, m), fmt::format("M{}-{}", g, m));
        more = more || m < kMessagesPerGuest;
      }
    }
    waitIdle();
  }

  // Count per guest: user rows carrying each sent text, the turns the model was asked (each
  // request's guest message is one text or several joined by line feeds) and the replies.
  std::map<std::string, int> sentTo, turnsOf, asked;
  for (const auto& item : client_->messages()) sentTo[item.To.User]++;
  for (const auto& body : gateway_.bodies()) {
    const std::string turn = nlohmann::json::parse(body)["messages"].back()["content"];
    std::string guest;
    for (size_t start = 0; start <= turn.size();) {
      size_t end = turn.find('\n', start);
      if (end == std::string::npos) end = turn.size();
      const std::string line = turn.substr(start, end - start);
      asked[line]++;
      if (int g = -1; std::sscanf(line.c_str(), "kolam renang buka jam berapa ya kak? (tamu %d", &g) == 1) guest = guestNumber(g);
      start = end + 1;
    }
    turnsOf[guest]++;
  }
  int sent = 0, recorded = 0, replied = 0, lost = 0, duplicated = 0, unanswered = 0, extraReplies = 0, turns = 0;
  for (int g = 0; g < guests; ++g) {
    std::map<std::string, int> userRows;
    int notAsked = 0;
    for (const auto& [role, message] : history(guestNumber(g)))
      if (role == "user") userRows[message]++;
    for (int m = 0; m < kMessagesPerGuest; ++m) {
      ++sent;
      const int n = userRows[guestText(g, m)];
      if (n == 0) ++lost;
      if (n > 1) duplicated += n - 1;
      if (n >= 1) ++recorded;
      // A text the model never saw was answered by the rules on its own (a guest's first
      // message gets the welcome): a turn of its own. One the model saw twice was answered twice.
      const int a = asked[guestText(g, m)];
      if (a == 0) ++notAsked;
      if (a > 1) extraReplies += a - 1;
    }
    const int t = turnsOf[guestNumber(g)] + notAsked, r = sentTo[guestNumber(g)];
    turns += t;
    replied += std::min(r, t);
    if (r < t) unanswered += t - r;
    if (r > t) extraReplies += r - t;
  }
  std::printf("[LOAD] guests=%d sent=%d recorded=%d turns=%d replied=%d lost=%d duplicated=%d unanswered=%d "
              "extra_replies=%d gateway_calls=%d\n",
              guests, sent, recorded, turns, replied, lost, duplicated, unanswered, extraReplies, gateway_.arrivals());
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(extraReplies, 0);
  EXPECT_FALSE(sink_.contains("[ERROR] Penanganan pesan"));
}

}  // namespace
}  // namespace velmora::testing
