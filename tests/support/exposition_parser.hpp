// Reads a Prometheus text exposition the way a scraper does: through the prometheus_client
// library's parser (tests/support/parse_metrics.py, Debian package python3-prometheus-client),
// never a parser written for the tests.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::testing {

// The parsed families ({"<family>": {"type", "help", "samples": [{"name", "labels", "value"}]}}),
// or the parser's complaint in `error` when it rejects the text. Family names of counters lose
// their "_total" as the library reports them; sample names keep it.
struct ParsedExposition {
  nlohmann::json families;
  std::string error;  // empty when parsed
};
ParsedExposition parseExposition(const std::string& text);

// The value of the sample `name` with exactly `labels` in family `family`; none when absent.
std::optional<double> sampleValue(const nlohmann::json& families, const std::string& family, const std::string& name,
                                  const std::map<std::string, std::string>& labels = {});

}  // namespace velmora::testing
