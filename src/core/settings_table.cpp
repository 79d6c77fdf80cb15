/*
 * Looks up one row by key and folds a missing row and a NULL value into the same empty optional,
 * while a failed query stays an error.
 */
#include "core/settings_table.hpp"

namespace velmora {

namespace {
constexpr const char* kSelectSetting = "SELECT value FROM settings WHERE settings.key = ? LIMIT 1";
}  // namespace

Result<std::optional<std::string>> readSetting(Database& db, std::string_view key) {
  auto row = db.queryOne(kSelectSetting, {std::string(key)});
  if (!row) return tl::unexpected(row.error());
  if (!row->has_value() || (*row)->isNull(0)) return std::optional<std::string>{};
  return std::optional<std::string>{(*row)->text(0)};
}

}  // namespace velmora
