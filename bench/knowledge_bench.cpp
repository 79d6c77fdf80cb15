// Knowledge search latency against 1k, 10k and 100k rows: for each size a database of its own
// (faqs, knowledge_bases and knowledge_categories copied from the benchmark database's schema)
// is filled with generated rows, half FAQs and half articles, plus the sample rows; then
// KnowledgeSearch::cariDiKnowledgeBase runs a set of guest questions through the pool (the
// statements), then through the in-process index: its build time and memory, and its latency.
// Usage: knowledge_bench [sizes, default 1000,10000,100000] [repetitions per question through the
// statements, default 20; 0: the index alone] [repetitions per question through the index, default 200]
#include <ctime>
#include <random>
#include <sstream>

#include "ai/knowledge.hpp"
#include "ai/knowledge_refresher.hpp"
#include "bench_support.hpp"
#include "core/clock.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"

using namespace velmora;
using namespace velmora::bench;

namespace {

double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

class NullSink : public LogSink {
 public:
  void write(LogStream, std::string_view) override {}
};

const char* kWords[] = {"kamar",  "sarapan", "kolam",   "renang", "parkir",  "spa",     "gym",    "restoran",
                        "laundry", "shuttle", "bandara", "promo",  "wedding", "meeting", "ballroom", "suite",
                        "deluxe", "superior", "harga",   "jam",    "buka",    "tutup",   "lantai", "lobby",
                        "wifi",   "deposit", "check",   "anak",   "ekstra",  "bed",     "menu",   "makan",
                        "malam",  "pagi",    "siang",   "hewan",  "merokok", "lokasi",  "tarunga", "pantai"};

std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    if (rng() % 5 == 0) s += std::to_string(rng() % 1000);
  }
  return s;
}

void fill(RawConn& raw, const std::string& dbName, int rows) {
  raw.run("DROP DATABASE IF EXISTS " + dbName);
  raw.run("CREATE DATABASE " + dbName + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  auto src = benchDbOptions().database;
  for (const char* t : {"faqs", "knowledge_bases", "knowledge_categories"}) {
    raw.run("CREATE TABLE " + dbName + "." + t + " LIKE " + src + "." + t);
    raw.run("INSERT INTO " + dbName + "." + t + " SELECT * FROM " + src + "." + t);
  }
  std::mt19937 rng(42);
  const int batch = 500;
  for (int table = 0; table < 2; ++table) {
    int n = rows / 2;
    for (int i = 0; i < n; i += batch) {
      std::string sql = table == 0 ? "INSERT INTO " + dbName + ".faqs (question, answer, category, is_active) VALUES "
                                   : "INSERT INTO " + dbName +
                                         ".knowledge_bases (category_id, title, content, keywords, is_active) VALUES ";
      for (int k = i; k < std::min(n, i + batch); ++k) {
        if (k > i) sql += ',';
        if (table == 0)
          sql += "('" + sentence(rng, 8) + "?','" + sentence(rng, 40) + "','Umum'," + (k % 10 ? "1" : "0") + ")";
        else
          sql += "(" + std::to_string(1 + rng() % 7) + ",'" + sentence(rng, 5) + "','" + sentence(rng, 120) + "','" +
                 sentence(rng, 6) + "'," + (k % 10 ? "1" : "0") + ")";
      }
      if (!raw.run(sql)) {
        std::fprintf(stderr, "knowledge_bench: fill failed: %s\n", raw.error());
        std::exit(2);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1000, 10000, 100000};
  if (argc > 1) {
    sizes.clear();
    std::stringstream ss(argv[1]);
    std::string item;
    while (std::getline(ss, item, ',')) sizes.push_back(std::stoi(item));
  }
  int reps = argc > 2 ? std::stoi(argv[2]) : 20;
  int indexReps = argc > 3 ? std::stoi(argv[3]) : 200;
  const std::vector<std::string> questions = {
      "kolam renang buka jam berapa ya?", "apakah boleh membawa hewan peliharaan?",
      "berapa harga kamar deluxe untuk malam tahun baru", "ada shuttle ke bandara?", "zxqv plomb wurf",
      "kamar deluxe"};  // a phrase whose words are in nearly every row: the index's most expensive kind
  RawConn raw;
  NullSink sink;
  RealClock clock;
  Logger log(sink, clock);
  Lifecycle lifecycle(clock);
  std::printf("knowledge search: cariDiKnowledgeBase (FAQ query + knowledge-base query), %d runs per question\n", reps);
  for (int n : sizes) {
    std::string name = "velmora_bench_kb_" + std::to_string(n);
    double t0 = nowUs();
    fill(raw, name, n);
    double fillS = (nowUs() - t0) / 1e6;
    auto opts = benchDbOptions();
    opts.database = name;
    auto db = Database::open(opts);
    if (!db) {
      std::fprintf(stderr, "knowledge_bench: %s\n", db.error().message.c_str());
      return 2;
    }
    KnowledgeSearch ks(db->get(), lifecycle, log, 0);
    // reps 0: the index alone (the statements take seconds each at 100k rows).
    if (reps > 0) {
      // The statements of each question with their arguments, for the floor below.
      std::vector<std::pair<std::string, SqlParams>> statements;
      (*db)->setStatementObserver([&](std::string_view sql, const SqlParams& params) {
        statements.emplace_back(std::string(sql), params);
      });
      for (const auto& q : questions) ks.cariDiKnowledgeBase(q);  // warm the buffer pool
      (*db)->setStatementObserver(nullptr);
      std::vector<double> all;
      for (int r = 0; r < reps; ++r)
        for (const auto& q : questions) {
          double s = nowUs();
          auto out = ks.cariDiKnowledgeBase(q);
          all.push_back(nowUs() - s);
        }
      // The floor: the same statements, prepared once on one Connector/C connection to this database.
      RawConn direct(name);
      std::vector<std::string> sqls;
      for (auto& st : statements) sqls.push_back(st.first);
      auto prepared = direct.prepareAll(sqls);
      std::vector<double> floor;
      if (prepared.size() == sqls.size()) {
        for (int r = 0; r < reps; ++r)
          for (size_t i = 0; i < prepared.size(); i += 2) {
            double s = nowUs();
            RawConn::execute(prepared[i], statements[i].second);
            if (i + 1 < prepared.size()) RawConn::execute(prepared[i + 1], statements[i + 1].second);
            floor.push_back(nowUs() - s);
          }
      }
      for (MYSQL_STMT* st : prepared) mysql_stmt_close(st);
      std::printf("  rows=%-7d (+sample rows; filled in %.1f s)  p50=%8.2f ms  p90=%8.2f ms  p99=%8.2f ms  max=%8.2f ms"
                  "  | the two statements alone: p50=%8.2f ms  p99=%8.2f ms\n",
                  n, fillS, pct(all, 0.5) / 1000, pct(all, 0.9) / 1000, pct(all, 0.99) / 1000,
                  *std::max_element(all.begin(), all.end()) / 1000, pct(floor, 0.5) / 1000, pct(floor, 0.99) / 1000);
    }

    // The index: built as the refresher builds it, then the same questions in memory.
    KnowledgeIndexRefresher refresher(**db, clock, lifecycle, log, 0, std::chrono::seconds(5));
    const double rssBefore = currentRssMB();
    double b0 = nowUs(), bc0 = threadCpuUs();
    if (auto built = refresher.refreshIfChanged(); !built) {
      std::fprintf(stderr, "knowledge_bench: index: %s\n", built.error().message.c_str());
      return 2;
    }
    const double buildMs = (nowUs() - b0) / 1000, buildCpuMs = (threadCpuUs() - bc0) / 1000;
    const double rssAfter = currentRssMB();
    auto index = refresher.current();
    KnowledgeSearch indexed(db->get(), lifecycle, log, 0, &refresher);
    bool same = true;
    if (reps > 0)
      for (const auto& q : questions) same = same && indexed.cariDiKnowledgeBase(q) == ks.cariDiKnowledgeBase(q);
    // Wall time, and the thread's CPU time: on a shared machine the wall time's tail is mostly
    // time spent waiting for a core, which the CPU time leaves out.
    std::vector<double> fast, fastCpu;
    for (int r = 0; r < indexReps; ++r)
      for (const auto& q : questions) {
        double s = nowUs(), c = threadCpuUs();
        auto out = indexed.cariDiKnowledgeBase(q);
        fastCpu.push_back(threadCpuUs() - c);
        fast.push_back(nowUs() - s);
      }
    const double text = static_cast<double>(index->textBytes()), held = static_cast<double>(index->memoryBytes());
    const double rows = static_cast<double>(index->faqs.rowCount() + index->knowledge.rowCount());
    std::vector<double> probes;
    // The probe as the refresher runs it: with the updated_at columns the tables have.
    const KnowledgeProbeColumns probeColumns = lookUpKnowledgeProbeColumns(**db).value_or(KnowledgeProbeColumns{});
    for (int r = 0; r < 20; ++r) {
      double s = nowUs();
      (void)probeKnowledgeTables(**db, probeColumns);
      probes.push_back(nowUs() - s);
    }
    std::printf("  rows=%-7d index: p50=%8.3f ms  p90=%8.3f ms  p99=%8.3f ms  max=%8.3f ms  same results as SQL: %s\n"
                "                 index CPU time: p50=%8.3f ms  p99=%8.3f ms  max=%8.3f ms\n"
                "                 build %.0f ms (%.0f ms per 10k rows; this process's CPU %.0f ms), %.0f active rows, text %.1f MB, held %.1f MB"
                " (%.2f x text; %.1f MB per 10k rows), process RSS +%.1f MB after the build;"
                " change probe p50 %.2f ms\n",
                n, pct(fast, 0.5) / 1000, pct(fast, 0.9) / 1000, pct(fast, 0.99) / 1000,
                *std::max_element(fast.begin(), fast.end()) / 1000, reps == 0 ? "not compared" : same ? "yes" : "NO", pct(fastCpu, 0.5) / 1000,
                pct(fastCpu, 0.99) / 1000, *std::max_element(fastCpu.begin(), fastCpu.end()) / 1000, buildMs,
                buildMs * 10000 / rows, buildCpuMs, rows, text / 1e6, held / 1e6, held / text, held / 1e6 * 10000 / rows,
                rssAfter - rssBefore, pct(probes, 0.5) / 1000);
    std::fflush(stdout);
    (void)(*db)->close();  // the pool is dropped either way; nothing is written after the run
    if (!std::getenv("KB_BENCH_KEEP")) raw.run("DROP DATABASE " + name);  // kept for manual EXPLAIN runs
  }
  return 0;
}
