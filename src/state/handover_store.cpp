/*
 * Records in handover_sessions which numbers staff have taken over, so the active ones can be
 * listed again after a restart. Taking over and releasing are single statements that stamp the
 * current time, and both refuse during shutdown; listing does not check for it.
 */
#include "state/handover_store.hpp"

#include "core/time_format.hpp"
#include "state/crm_repository.hpp"

namespace velmora {

namespace {
// The update branch relies on nomor_wa being a unique key; without one, each takeover would add
// another row.
constexpr const char* kUpsertHandover =
    "\n\t\tINSERT INTO handover_sessions (nomor_wa, aktif, mulai_at)\n\t\tVALUES (?, 1, ?)\n\t\t"
    "ON DUPLICATE KEY UPDATE aktif=1, mulai_at=VALUES(mulai_at), selesai_at=NULL";
// Rows already released match too, so a repeated release moves selesai_at forward.
constexpr const char* kResetHandover = "UPDATE handover_sessions SET aktif=0, selesai_at=? WHERE nomor_wa=?";
constexpr const char* kSelectActive = "SELECT nomor_wa FROM handover_sessions WHERE aktif=1";
}  // namespace

HandoverStore::HandoverStore(Database& db, const Lifecycle& lifecycle, const Clock& clock)
    : db_(db), lifecycle_(lifecycle), clock_(clock) {}

Status HandoverStore::simpanHandoverDB(const std::string& nomorWA) {
  if (lifecycle_.isShuttingDown()) return fail(kErrShutdownInProgress);
  auto res = db_.exec(kUpsertHandover, {nomorWA, formatRFC3339UTC(clock_.now())});
  if (!res) return tl::unexpected(res.error());
  return ok();
}

Status HandoverStore::resetHandoverDB(const std::string& nomorWA) {
  if (lifecycle_.isShuttingDown()) return fail(kErrShutdownInProgress);
  auto res = db_.exec(kResetHandover, {formatRFC3339UTC(clock_.now()), nomorWA});
  if (!res) return tl::unexpected(res.error());
  return ok();
}

Result<std::vector<std::string>> HandoverStore::loadActiveNumbers() {
  auto rows = db_.query(kSelectActive);
  if (!rows) return tl::unexpected(rows.error());
  std::vector<std::string> numbers;
  for (const Row& r : *rows) {
    if (r.isNull(0) || r.text(0).empty()) continue;
    numbers.push_back(r.text(0));
  }
  return numbers;
}

}  // namespace velmora
