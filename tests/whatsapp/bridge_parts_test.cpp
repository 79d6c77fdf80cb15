// The linked-device client's stand-alone parts, at their edges: an answer reaches only the
// request of the sidecar it was sent to, a dead sidecar fails only its own requests, the
// de-duplication window and the upload stash forget oldest first and never the newest.
#include <gtest/gtest.h>

#include <thread>

#include "whatsapp/bridge_parts.hpp"

namespace velmora::wa {
namespace {

using std::chrono::milliseconds;

TEST(BridgePartsTest, PendingCallsMatchAnswersToTheirSidecar) {
  PendingCalls calls;
  const int64_t old = calls.open(1);
  const int64_t current = calls.open(2);
  const int64_t other = calls.open(2);

  // A late answer from the previous sidecar, under a reused id, is not taken for this one's.
  calls.answer(current, 1, {true, {{"from", "old"}}, ""});
  // The previous sidecar dies: only its own request fails.
  calls.failGeneration(1, "wa-bridge berhenti (sinyal 9)");
  // The answer arrives while the caller is already waiting.
  std::thread answerer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    calls.answer(current, 2, {true, {{"from", "current"}}, ""});
  });
  auto answered = calls.wait(current, milliseconds(5000));
  answerer.join();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->ok);
  EXPECT_EQ(answered->reply["from"], "current");

  auto failed = calls.wait(old, milliseconds(0));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->error, "wa-bridge berhenti (sinyal 9)");

  EXPECT_FALSE(calls.wait(other, milliseconds(10)));  // no answer: the time-out
  // Given up: a late answer is dropped, and a new request gets a fresh id.
  calls.answer(other, 2, {true, {}, ""});
  EXPECT_NE(calls.open(2), other);
}

TEST(BridgePartsTest, DedupAndUploadStashForgetOldestFirst) {
  InboundDedup seen(3);
  EXPECT_TRUE(seen.firstDelivery("a"));
  EXPECT_FALSE(seen.firstDelivery("a"));  // a redelivery
  EXPECT_TRUE(seen.firstDelivery("b"));
  EXPECT_TRUE(seen.firstDelivery("c"));
  EXPECT_TRUE(seen.firstDelivery("d"));   // "a" leaves the window
  EXPECT_TRUE(seen.firstDelivery("a"));
  EXPECT_FALSE(seen.firstDelivery("d"));

  UploadStash stash(10);
  const std::string first = stash.keep("123456", MediaType::Image);
  const std::string second = stash.keep("abcdef", MediaType::Document);  // 12 bytes: the first goes
  EXPECT_NE(first, second);
  EXPECT_FALSE(stash.take(first, MediaType::Image));
  EXPECT_FALSE(stash.take(second, MediaType::Image));  // another media type
  auto doc = stash.take(second, MediaType::Document);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, "abcdef");
  EXPECT_FALSE(stash.take(second, MediaType::Document));  // handed over once

  // One upload larger than the bound is still kept until its send.
  const std::string big = stash.keep(std::string(64, 'x'), MediaType::Image);
  EXPECT_TRUE(stash.take(big, MediaType::Image));
  // Taking frees its bytes: the bound counts only what is still kept.
  const std::string a = stash.keep("12345", MediaType::Image);
  const std::string b = stash.keep("12345", MediaType::Image);
  EXPECT_TRUE(stash.take(a, MediaType::Image));
  EXPECT_TRUE(stash.take(b, MediaType::Image));
}

}  // namespace
}  // namespace velmora::wa
