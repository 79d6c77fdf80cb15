/*
 * Polls the tables and publishes each rebuilt index through one shared pointer. The loop calls
 * refreshIfChanged, which holds refreshMu_ through the database work and takes indexMu_ inside it
 * just to read or swap the pointer, so these locks nest in that order. threadMu_ guards the thread
 * alone, and the loop never takes it, which lets stop join while holding it.
 */
#include "ai/knowledge_refresher.hpp"

#include <utility>

namespace velmora {

KnowledgeSettings KnowledgeSettings::fromConfig(const Config& cfg) {
  KnowledgeSettings s;
  s.useIndex = cfg.KnowledgeSearch != "sql";
  // Zero or a negative value keeps the default interval, as the loop would otherwise probe without
  // a pause.
  if (cfg.KnowledgeIndexProbeInterval > Duration::zero()) s.probeInterval = cfg.KnowledgeIndexProbeInterval;
  return s;
}

KnowledgeIndexRefresher::KnowledgeIndexRefresher(Database& db, Clock& clock, Lifecycle& lifecycle, Logger& log,
                                                 int64_t companyId, Duration probeInterval)
    : db_(db),
      clock_(clock),
      lifecycle_(lifecycle),
      log_(log),
      companyId_(companyId),
      interval_(probeInterval > Duration::zero() ? probeInterval : KnowledgeSettings{}.probeInterval) {}

KnowledgeIndexRefresher::~KnowledgeIndexRefresher() { stop(); }

std::shared_ptr<const KnowledgeIndex> KnowledgeIndexRefresher::current() const {
  MutexLock lock(indexMu_);
  return index_;
}

Status KnowledgeIndexRefresher::refreshIfChanged() {
  MutexLock refresh(refreshMu_);
  if (!probeColumns_) {
    auto columns = lookUpKnowledgeProbeColumns(db_);
    if (!columns) return fail(columns.error().message);
    probeColumns_ = *columns;
  }
  auto probe = probeKnowledgeTables(db_, *probeColumns_);
  if (!probe) {
    probeColumns_.reset();  // a column may have gone: look them up again at the next refresh
    return fail(probe.error().message);
  }
  const auto now = current();
  // Probe equality compares the values alone, so unsettled needs its own test, and it is the
  // stored index's flag that counts.
  if (now && now->probe == *probe && !now->probe.unsettled) return {};
  auto next = loadKnowledgeIndex(db_, companyId_, std::move(*probe));
  if (!next) return fail(next.error().message);
  std::shared_ptr<const KnowledgeIndex> old;
  {
    MutexLock lock(indexMu_);
    old = std::exchange(index_, std::move(*next));
  }
  return {};  // the old index goes here, outside the lock, unless a search still holds it
}

void KnowledgeIndexRefresher::start() {
  MutexLock lock(threadMu_);
  if (started_) return;
  started_ = true;
  thread_ = lifecycle_.startBackgroundLoop([this](std::stop_token self, std::stop_token app) { loop(self, app); });
}

// started_ stays true, so a later start does nothing.
void KnowledgeIndexRefresher::stop() {
  MutexLock lock(threadMu_);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void KnowledgeIndexRefresher::loop(std::stop_token self, std::stop_token app) {
  bool failing = false;
  std::stop_source wake;
  // sleepFor takes a single token, so both stop signals are funnelled into wake, and either one
  // ends the wait early.
  std::stop_callback onApp(app, [&] { wake.request_stop(); });
  std::stop_callback onSelf(self, [&] { wake.request_stop(); });
  do {
    if (lifecycle_.isShuttingDown()) break;
    Status s = refreshIfChanged();
    if (!s && !failing) {
      log_.line("[WARN] Gagal memperbarui indeks pengetahuan: {}", s.error().message);
    }
    // Failure, failure, success, failure logs two lines: the first and the last.
    failing = !s;
  } while (clock_.sleepFor(interval_, wake.get_token()));
}

}  // namespace velmora
