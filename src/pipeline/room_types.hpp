// The hotel's room types as configuration, and the detector that finds the room type a guest's
// message mentions (kept as the favourite room in the guest profile).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora {

struct RoomType {
  std::string displayName;  // written into the guest profile, e.g. "Deluxe Twin"
  std::string keyword;      // lower-case text that identifies it in a message, e.g. "deluxe twin"
};

// The default table: seven room types of the hotel, more specific names first so that a
// keyword contained in another ("deluxe" in "deluxe twin") is tried last.
std::vector<RoomType> defaultRoomTypes();

// Parses the ROOM_TYPES setting: "Display Name:keyword" pairs separated by ",", in table order.
// Names and keywords are trimmed, keywords lower-cased. Error when a pair has no ":" or an
// empty side, or when no pair is given.
Result<std::vector<RoomType>> parseRoomTypes(std::string_view setting);

// deteksiKamarDariTeks: the display name of the first row whose keyword occurs in the
// lower-cased text, or empty.
std::string deteksiKamarDariTeks(std::string_view teks, const std::vector<RoomType>& table);

}  // namespace velmora
