// The queued guests' chats on a real SQLite file: what is kept survives the process (a new
// connection reads it back), a later chat of the same guest replaces the earlier one, and
// entries not refreshed for the keeping time go on the next write.

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "schedule/queue_chats.hpp"
#include "temp_db_path.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

class QueueChatStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<QueueChatStore> open() {
    auto store = QueueChatStore::open(path_, clock_);
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }
  static std::optional<std::string> chatOf(QueueChatStore& store, const std::string& nomor) {
    auto chat = store.chatFor(nomor);
    EXPECT_TRUE(chat) << chat.error().message;
    return chat ? *chat : std::nullopt;
  }

  testing::TempDbPath file_;
  const std::string& path_ = file_.str();
  testing::FakeClock clock_;
};

TEST_F(QueueChatStoreTest, KeptAcrossRestartsReplacedAndDroppedWhenOld) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->remember("123456789012", "123456789012@lid"));
    ASSERT_TRUE(store->remember("6281299990002", "6281299990002@s.whatsapp.net"));
    ASSERT_TRUE(store->remember("6281299990002", "99887766554433@lid"));
    EXPECT_EQ(chatOf(*store, "628999"), std::nullopt);
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(chatOf(*store, "123456789012"), "123456789012@lid");
  EXPECT_EQ(chatOf(*store, "6281299990002"), "99887766554433@lid") << "the later chat replaces the earlier";

  // One guest writes again within the keeping time, the other does not.
  clock_.advance(kSimpanChatAntrian - 1h);
  ASSERT_TRUE(store->remember("6281299990002", "99887766554433@lid"));
  clock_.advance(2h);
  ASSERT_TRUE(store->remember("628111", "628111@s.whatsapp.net"));
  EXPECT_EQ(chatOf(*store, "123456789012"), std::nullopt);
  EXPECT_EQ(chatOf(*store, "6281299990002"), "99887766554433@lid");
  EXPECT_EQ(chatOf(*store, "628111"), "628111@s.whatsapp.net");
}

}  // namespace
}  // namespace velmora
