// Staff ownership that survives a restart: the panel table handover_sessions, one row per
// sender number, aktif 1 while staff own the conversation. Timestamps are UTC RFC 3339 with
// the "Z" suffix. Thread-safe (plain statements on the shared pool).
#pragma once

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/lifecycle.hpp"
#include "core/result.hpp"

namespace velmora {

class HandoverStore {
 public:
  HandoverStore(Database& db, const Lifecycle& lifecycle, const Clock& clock);

  // Marks the number staff-owned: inserts the row or re-activates it (mulai_at restarts,
  // selesai_at cleared). "shutdown in progress" while shutting down, touching nothing.
  Status simpanHandoverDB(const std::string& nomorWA);

  // Marks the number released (aktif 0, selesai_at now). A number without a row changes
  // nothing and is no error. "shutdown in progress" while shutting down.
  Status resetHandoverDB(const std::string& nomorWA);

  // Numbers whose row is active, in table order. Rows with an empty number are skipped.
  Result<std::vector<std::string>> loadActiveNumbers();

 private:
  Database& db_;
  const Lifecycle& lifecycle_;
  const Clock& clock_;
};

}  // namespace velmora
