// Matcher benchmarks (Google Benchmark): greeting templates, intent rules, complaint phrases,
// reservation-form extraction and knowledge-base normalisation, over 10, 100 and 1000 rules or
// keywords, with a typical input and a worst-case input (long text that matches nothing, so every
// rule is tried; for the templates a short text that reaches the edit-distance pass).
#include <benchmark/benchmark.h>

#include "ai/knowledge.hpp"
#include "core/clock.hpp"
#include "core/logger.hpp"
#include "pipeline/intent_rules.hpp"
#include "pipeline/reservation_form.hpp"
#include "pipeline/templates.hpp"
#include "pipeline/text_match.hpp"

using namespace velmora;

namespace {

class NullSink : public LogSink {
 public:
  void write(LogStream, std::string_view) override {}
};

std::string word(int i) {
  static const char* stems[] = {"kamar", "sarapan", "kolam", "parkir", "spa", "gym", "resto", "laundry", "shuttle", "promo"};
  return std::string(stems[i % 10]) + "x" + std::to_string(i);
}

// n keywords spread over rules of 5 keywords each; the last rule holds the typical hit "wifi".
std::vector<IntentRuleItem> intentRules(int n) {
  std::vector<IntentRuleItem> rules;
  for (int i = 0; i < n; i += 5) {
    IntentRuleItem r;
    r.ID = i / 5 + 1;
    r.IntentName = "rule " + std::to_string(i);
    r.IsActive = true;
    for (int k = i; k < std::min(n, i + 5); ++k)
      r.Keywords.push_back(k % 3 == 0 ? word(k) + " " + word(k + 1) : k % 7 == 0 ? std::to_string(k % 10) : word(k));
    r.ResponseText = "jawaban";
    rules.push_back(std::move(r));
  }
  rules.back().Keywords.back() = "wifi";
  return rules;
}

const std::string kTypical = "password wifi kamar 1203 apa ya kak?";
const std::string kWorst =
    "selamat malam kak, saya mau tanya untuk tanggal dua puluh lima desember nanti apakah masih bisa pesan "
    "untuk empat orang dewasa dan dua anak, lalu apakah harga sudah termasuk makan pagi dan antar jemput "
    "bandara, soalnya pesawat kami mendarat agak malam sekitar jam sebelas lewat tiga puluh menit ya kak";

void BM_Intent(benchmark::State& st) {
  auto rules = intentRules(static_cast<int>(st.range(0)));
  const std::string& text = st.range(1) ? kWorst : kTypical;
  auto norm = normalizeText(text);
  for (auto _ : st) benchmark::DoNotOptimize(matchIntentRules(rules, norm));
}
BENCHMARK(BM_Intent)->ArgsProduct({{10, 100, 1000}, {0, 1}})->ArgNames({"keywords", "worst"});

void BM_Template(benchmark::State& st) {
  NullSink sink;
  RealClock clock;
  Logger log(sink, clock);
  IntentIndex index(log);
  DynamicAiConfig cfg;
  int n = static_cast<int>(st.range(0));
  for (int i = 0; i < n; i += 5) {
    IntentRuleData r{"t" + std::to_string(i), {}, "static", "Sama-sama"};
    for (int k = i; k < std::min(n, i + 5); ++k) r.Keywords.push_back(k % 2 ? word(k) + " " + word(k + 1) : word(k));
    cfg.IntentRules.push_back(r);
  }
  cfg.IntentRules.back().Keywords.back() = "terima kasih";
  index.BuildIntentCache(cfg);
  GreetingTemplates tpl(index, clock, ReplyPlaceholders{});
  // Typical: a thank-you inside a short sentence. Worst: a 10-byte text matching nothing, which
  // runs the edit distance against every template.
  std::string text = st.range(1) ? "qwertyuiop" : "terima kasih";
  for (auto _ : st) benchmark::DoNotOptimize(tpl.cariTemplateMirip(text));
}
BENCHMARK(BM_Template)->ArgsProduct({{10, 100, 1000}, {0, 1}})->ArgNames({"keywords", "worst"});

void BM_Handoff(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  std::vector<BotHandoffRuleItem> rules;
  for (int i = 0; i < n; i += 5) {
    BotHandoffRuleItem r;
    r.ID = i / 5 + 1;
    r.IsActive = true;
    for (int k = i; k < std::min(n, i + 5); ++k) r.Triggers += (k > i ? ", " : "") + word(k) + " " + word(k + 2);
    rules.push_back(r);
  }
  const std::string& text = st.range(1) ? kWorst : kTypical;
  auto norm = normalizeText(text);
  for (auto _ : st) benchmark::DoNotOptimize(matchHandoffRules(rules, norm));
}
BENCHMARK(BM_Handoff)->ArgsProduct({{10, 100, 1000}, {0, 1}})->ArgNames({"triggers", "worst"});

// The complaint phrase list is fixed (56 phrases): typical and worst input only.
void BM_Complaint(benchmark::State& st) {
  std::string text = normalizeText(st.range(0) ? kWorst : "kamar saya kotor sekali, sangat kecewa");
  for (auto _ : st) benchmark::DoNotOptimize(apakahPesanKomplain(text));
}
BENCHMARK(BM_Complaint)->Arg(0)->Arg(1)->ArgNames({"worst"});

// Form extraction over forms of 10, 100 and 1000 lines.
void BM_FormExtraction(benchmark::State& st) {
  int lines = static_cast<int>(st.range(0));
  std::string form = "*FORM RESERVASI RESTORAN*\n";
  const char* labels[] = {"Nama", "*Tanggal:*", "Jam", "Jumlah tamu", "No. HP", "Promo", "Catatan khusus"};
  for (int i = 0; i < lines; ++i) form += std::string(labels[i % 7]) + ": nilai isian ke " + std::to_string(i) + "\n";
  if (st.range(1)) form = std::string(static_cast<size_t>(lines) * 40, 'a') + ":" + std::string(lines * 40, ' ');
  for (auto _ : st) benchmark::DoNotOptimize(ekstrakDataFormReservasi(form));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(form.size()));
}
BENCHMARK(BM_FormExtraction)->ArgsProduct({{10, 100, 1000}, {0, 1}})->ArgNames({"lines", "worst"});

// KB normalisation and keyword choice over texts of 10, 100 and 1000 words.
void BM_KBNormalise(benchmark::State& st) {
  int words = static_cast<int>(st.range(0));
  std::string text;
  for (int i = 0; i < words; ++i)
    text += st.range(1) ? "Ünïcödé—émöjï😀 " : (i % 4 == 0 ? "apakah " : word(i) + " ");
  for (auto _ : st) {
    auto norm = bersihkanTeksKB(text);
    benchmark::DoNotOptimize(kataKunciKB(norm));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_KBNormalise)->ArgsProduct({{10, 100, 1000}, {0, 1}})->ArgNames({"words", "worst"});

}  // namespace

BENCHMARK_MAIN();
