// The panel's `settings` table: key/value rows that the panel's operators edit (working hours,
// pause lengths, session time-outs). Every reader of a setting goes through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/database.hpp"
#include "core/result.hpp"

namespace velmora {

// The value stored under `key` (bound as a parameter, never pasted into the statement), as
// stored: not trimmed. nullopt when there is no such row or its value is NULL; an error when the
// statement fails.
Result<std::optional<std::string>> readSetting(Database& db, std::string_view key);

}  // namespace velmora
