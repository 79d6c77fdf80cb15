/*
 * Passes exposition text to a Python script through a temporary file and loads the JSON it prints,
 * which sampleValue then searches by family, sample name and labels. Check `error` before using
 * `families`.
 */
#include "exposition_parser.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "child_process.hpp"

namespace velmora::testing {

ParsedExposition parseExposition(const std::string& text) {
  static std::atomic<int> serial{0};
  namespace fs = std::filesystem;
  // Process id and counter keep parallel test processes and threads on separate files: process
  // 812's first call gets velmora_metrics_812_0.txt.
  const fs::path file = fs::temp_directory_path() / ("velmora_metrics_" + std::to_string(::getpid()) + "_" +
                                                     std::to_string(serial.fetch_add(1)) + ".txt");
  {
    // The inner scope closes the stream, flushing the text before the child starts.
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  // Debian's interpreter, where python3-prometheus-client is installed.
  ChildProcess python("/usr/bin/python3", {std::string(VELMORA_SOURCE_DIR) + "/tests/support/parse_metrics.py", file.string()},
                      {}, fs::temp_directory_path().string());
  const std::optional<int> status = python.waitExit(std::chrono::seconds(30));
  fs::remove(file);
  ParsedExposition parsed;
  // An empty optional also differs from 0, so a timeout lands here too.
  if (status != 0) {
    parsed.error = "parser exit " + (status ? std::to_string(*status) : std::string("timeout")) + ": " + python.err();
    return parsed;
  }
  // With exceptions off, malformed output gives a discarded value instead of a throw.
  parsed.families = nlohmann::json::parse(python.out(), nullptr, false);
  if (parsed.families.is_discarded()) parsed.error = "unreadable parser output: " + python.out();
  return parsed;
}

std::optional<double> sampleValue(const nlohmann::json& families, const std::string& family, const std::string& name,
                                  const std::map<std::string, std::string>& labels) {
  auto f = families.find(family);
  if (f == families.end()) return std::nullopt;
  for (const auto& s : (*f)["samples"]) {
    if (s["name"] != name) continue;
    // Whole maps are compared: asking for {a=1} skips a sample labelled {a=1, b=2}.
    if (s["labels"].get<std::map<std::string, std::string>>() != labels) continue;
    // JSON numbers cannot express infinities or NaN; any string but the two infinities reads as
    // NaN.
    if (s["value"].is_string()) {
      const std::string v = s["value"];
      return v == "+Inf" ? HUGE_VAL : v == "-Inf" ? -HUGE_VAL : std::nan("");
    }
    return s["value"].get<double>();
  }
  return std::nullopt;
}

}  // namespace velmora::testing
