// The text exposition as a scraper reads it: written by MetricsText, read back by the
// prometheus_client library's parser.
#include <gtest/gtest.h>

#include "core/metrics.hpp"
#include "exposition_parser.hpp"

namespace velmora {
namespace {

// Label values and help texts that need escaping come back unchanged.
TEST(MetricsTextTest, EscapedLabelValuesAndHelpReadBackUnchanged) {
  const std::string kValues[] = {
      "plain", "", "say \"hi\"", "back\\slash", "trailing backslash\\", "\\\"", "line\nfeed", "kamar ⭐ Pro",
  };
  MetricsText out;
  out.family("velmora_test_total", "counter", "Help with a back\\slash\nand a second line.");
  uint64_t i = 0;
  for (const auto& v : kValues) out.sample("velmora_test_total", {{"value", v}, {"other", "x"}}, ++i);

  const auto parsed = testing::parseExposition(out.text());
  ASSERT_EQ(parsed.error, "") << out.text();
  const auto& family = parsed.families["velmora_test"];
  EXPECT_EQ(family["type"], "counter");
  EXPECT_EQ(family["help"], "Help with a back\\slash\nand a second line.");
  i = 0;
  for (const auto& v : kValues)
    EXPECT_EQ(testing::sampleValue(parsed.families, "velmora_test", "velmora_test_total", {{"value", v}, {"other", "x"}}),
              static_cast<double>(++i))
        << v;
}

// Buckets count the observations at or below their bound, cumulatively; the count equals the
// +Inf bucket.
TEST(MetricsTextTest, HistogramBucketsAreCumulativeAndInclusive) {
  Histogram h({0.5, 1, 2.5});
  for (double v : {0.2, 0.5, 0.7, 5.0, 100.0}) h.observe(v);
  MetricsText out;
  out.histogram("velmora_wait_seconds", "Waits.", h.snapshot());

  const auto parsed = testing::parseExposition(out.text());
  ASSERT_EQ(parsed.error, "") << out.text();
  EXPECT_EQ(parsed.families["velmora_wait_seconds"]["type"], "histogram");
  struct BucketCase { const char* le; double count; };
  for (const auto& c : {BucketCase{"0.5", 2}, {"1", 3}, {"2.5", 3}, {"+Inf", 5}})
    EXPECT_EQ(testing::sampleValue(parsed.families, "velmora_wait_seconds", "velmora_wait_seconds_bucket", {{"le", c.le}}),
              c.count)
        << c.le;
  EXPECT_EQ(testing::sampleValue(parsed.families, "velmora_wait_seconds", "velmora_wait_seconds_count"), 5);
  EXPECT_DOUBLE_EQ(*testing::sampleValue(parsed.families, "velmora_wait_seconds", "velmora_wait_seconds_sum"), 106.4);
}

}  // namespace
}  // namespace velmora
