#include "pipeline/room_types.hpp"

#include <fmt/format.h>

#include "pipeline/text_match.hpp"

namespace velmora {

std::vector<RoomType> defaultRoomTypes() {
  // The hotel's seven room types as the panel's master data names them. "velmora suite" is the
  // whole name on purpose: "velmora" alone is in the hotel's own name.
  return {
      {"Presidential Suite", "presidential"},
      {"Velmora Suite", "velmora suite"},
      {"Junior Suite", "junior suite"},
      {"Executive", "executive"},
      {"Deluxe Twin", "deluxe twin"},
      {"Deluxe", "deluxe"},
      {"Superior", "superior"},
  };
}

Result<std::vector<RoomType>> parseRoomTypes(std::string_view setting) {
  std::vector<RoomType> table;
  size_t pos = 0;
  while (pos <= setting.size()) {
    size_t comma = setting.find(',', pos);
    if (comma == std::string_view::npos) comma = setting.size();
    const std::string_view entry = trimSpace(setting.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;  // tolerate "a:b,,c:d" and a trailing comma
    const size_t colon = entry.find(':');
    if (colon == std::string_view::npos)
      return fail(fmt::format("entri tipe kamar tanpa ':' : \"{}\"", entry));
    const std::string_view name = trimSpace(entry.substr(0, colon));
    const std::string keyword = normalizeText(entry.substr(colon + 1));
    if (name.empty() || keyword.empty())
      return fail(fmt::format("entri tipe kamar tidak lengkap: \"{}\"", entry));
    table.push_back({std::string(name), keyword});
  }
  if (table.empty()) return fail("daftar tipe kamar kosong");
  return table;
}

std::string deteksiKamarDariTeks(std::string_view teks, const std::vector<RoomType>& table) {
  const std::string lower = lowerText(teks);
  for (const RoomType& row : table)
    if (!row.keyword.empty() && lower.find(row.keyword) != std::string::npos) return row.displayName;
  return "";
}

}  // namespace velmora
