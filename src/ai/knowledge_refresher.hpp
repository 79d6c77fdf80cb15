// Keeps the knowledge index in step with the panel's tables. A background thread probes the
// tables every interval (counts, greatest ids, update times: a cheap statement) and, when they
// changed, loads them and builds a new index beside the current one, then swaps it in. Searches
// take the current index under a short lock and keep it alive while they use it, so a rebuild
// never holds one up. Until a first index exists (the database was unreachable at start) there is
// none, and the search runs its statements instead.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "ai/knowledge_index.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/mutex.hpp"

namespace velmora {

// KNOWLEDGE_SEARCH (index or sql) and KNOWLEDGE_INDEX_PROBE_INTERVAL.
struct KnowledgeSettings {
  bool useIndex = true;
  Duration probeInterval = std::chrono::seconds(5);
  static KnowledgeSettings fromConfig(const Config& cfg);
};

class KnowledgeIndexRefresher {
 public:
  KnowledgeIndexRefresher(Database& db, Clock& clock, Lifecycle& lifecycle, Logger& log, int64_t companyId,
                          Duration probeInterval);
  ~KnowledgeIndexRefresher();  // stops the thread
  KnowledgeIndexRefresher(const KnowledgeIndexRefresher&) = delete;
  KnowledgeIndexRefresher& operator=(const KnowledgeIndexRefresher&) = delete;

  // The index searches should use; null while none could be built. Thread-safe.
  std::shared_ptr<const KnowledgeIndex> current() const;

  // Whether an index is there for the searches (false until the first build succeeds).
  bool serving() const { return current() != nullptr; }

  // Probes the tables; builds and swaps in a new index when there is none yet, the probe
  // differs from the current index's, or that probe was taken in the second of a change.
  // The columns the probe may read are looked up at the first refresh, and again after a probe
  // failed (the panel's schema may have changed). A failure keeps the current index (or none)
  // and is returned. One refresh runs at a time.
  Status refreshIfChanged();

  // Starts the background thread: a refresh at once, then one per interval, until stop(), the
  // end of the application or destruction. A failure is logged once until a refresh succeeds.
  // Counted in the lifecycle's active workers. Idempotent.
  void start();
  void stop();

 private:
  void loop(std::stop_token self, std::stop_token app);

  Database& db_;
  Clock& clock_;
  Lifecycle& lifecycle_;
  Logger& log_;
  const int64_t companyId_;
  const Duration interval_;

  mutable Mutex indexMu_;  // held only for a pointer copy
  std::shared_ptr<const KnowledgeIndex> index_ GUARDED_BY(indexMu_);

  Mutex refreshMu_;  // one refresh at a time
  // The updated_at columns the probe reads; unset until looked up, and after a failed probe.
  std::optional<KnowledgeProbeColumns> probeColumns_ GUARDED_BY(refreshMu_);

  Mutex threadMu_;
  bool started_ GUARDED_BY(threadMu_) = false;
  std::jthread thread_ GUARDED_BY(threadMu_);  // last member: ends before the members it uses go away
};

}  // namespace velmora
