// Master data: rooms. A room belongs to one live hotel and one live room type, and its number
// is unique among the live rooms of its hotel.
#include <array>

#include <fmt/format.h>

#include "admin/admin_api.hpp"
#include "admin/envelope.hpp"
#include "admin/hotel_model.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"

namespace velmora::admin {

namespace {

// scanRoom reads these columns by position, so a column added, removed or moved here must be
// changed there too. The text ends after the joins so that each caller can append its own WHERE.
// The LEFT JOINs return a room even when its hotel or room type row is missing; scanRoom then
// rejects it for the NULL columns.
constexpr std::string_view kRoomQuery =
    "\n\tSELECT r.id, r.uuid, r.hotel_id, h.uuid AS hotel_uuid, h.name AS hotel_name,\n\t       r.room_type_id, rt.uuid "
    "AS room_type_uuid, rt.name AS room_type_name,\n\t       rt.base_price, r.number, r.floor, r.status, r.notes, "
    "r.active,\n\t       r.created_at, r.updated_at\n\tFROM rooms r\n\tLEFT JOIN hotels h   ON r.hotel_id     = h.id\n\tLEFT "
    "JOIN room_types rt ON r.room_type_id = rt.id";

constexpr std::array<std::string_view, 4> kRoomStatuses = {"available", "occupied", "maintenance", "out_of_order"};

// The match is exact and case-sensitive, and the empty string fails it. The list relies on that to
// skip its filter; create and update deal with an empty status separately.
bool validStatus(const std::string& s) {
  for (auto v : kRoomStatuses)
    if (s == v) return true;
  return false;
}

// scanRoom: nullopt when an identifying column (its own or a joined one) is NULL; optional text
// columns (notes, times) read as empty.
std::optional<Json> scanRoom(const Row& r) {
  // The positions of uuid, hotel_uuid, hotel_name, room_type_uuid, room_type_name, number and
  // status in kRoomQuery. A row too short to hold one of them is rejected as well.
  for (size_t c : {1, 3, 4, 6, 7, 9, 11})
    if (c >= r.size() || r.isNull(c)) return std::nullopt;
  Json j = Json::object();
  j["id"] = r.integer(size_t{0});
  j["uuid"] = r.text(size_t{1});
  j["hotel_id"] = r.integer(size_t{2});
  j["hotel_uuid"] = r.text(size_t{3});
  j["hotel_name"] = r.text(size_t{4});
  j["room_type_id"] = r.integer(size_t{5});
  j["room_type_uuid"] = r.text(size_t{6});
  j["room_type_name"] = r.text(size_t{7});
  j["base_price"] = r.number(size_t{8});
  j["number"] = r.text(size_t{9});
  j["floor"] = r.integer(size_t{10});
  j["status"] = r.text(size_t{11});
  j["notes"] = r.text(size_t{12});
  j["active"] = r.integer(size_t{13}) == 1;
  j["created_at"] = r.text(size_t{14});
  j["updated_at"] = r.text(size_t{15});
  return j;
}

// The body fields shared by create and update. The handlers treat an empty string as not given,
// and each decides what that means: create refuses an empty hotel UUID, update keeps the stored
// hotel.
struct RoomInput {
  std::string hotelUuid, roomTypeUuid, number, status, notes;
  int64_t floor = 0;
};

// Stops at the first field that cannot be read. It checks only the form of the body; the rules for
// the values are left to the handlers, which answer an error from here with 400.
Result<RoomInput> decodeRoom(const std::string& body) {
  auto obj = decodeJsonObject(body);
  if (!obj) return tl::unexpected(obj.error());
  RoomInput in;
  // Pairs each key with a pointer to its member of `in`, so a new text field needs only one more
  // pair.
  for (auto [key, field] : {std::pair{"hotel_uuid", &in.hotelUuid}, {"room_type_uuid", &in.roomTypeUuid},
                            {"number", &in.number}, {"status", &in.status}, {"notes", &in.notes}})
    if (auto s = readString(*obj, key, *field); !s) return tl::unexpected(s.error());
  if (auto s = readInt(*obj, "floor", in.floor); !s) return tl::unexpected(s.error());
  return in;
}

// Both lookups find live rows only, so a room cannot be newly assigned to a deactivated hotel or
// room type.
constexpr std::string_view kFindHotel = "SELECT id FROM hotels WHERE uuid = ? AND active = 1";
constexpr std::string_view kFindRoomType = "SELECT id FROM room_types WHERE uuid = ? AND active = 1";

}  // namespace

void AdminApi::handleRoomDispatch(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET") return handleRoomList(req, res);
  if (req.method == "POST") return handleRoomCreate(req, res);
  writeDashError(res, clock_, 405, "METHOD_NOT_ALLOWED", "Method tidak diizinkan.",
                 fmt::format("Method {} tidak didukung.", req.method));
}

void AdminApi::handleRoomItemDispatch(const httplib::Request& req, httplib::Response& res) {
  constexpr std::string_view prefix = "/api/admin/rooms/";
  // Everything after the prefix is the UUID: "/api/admin/rooms/abc" gives "abc". A path that ends
  // at the slash, or does not start with the prefix, gives an empty string and is answered with
  // 400.
  std::string uuid = startsWith(req.path, prefix) ? req.path.substr(prefix.size()) : std::string();
  if (uuid.empty()) {
    writeDashError(res, clock_, 400, "BAD_REQUEST", "UUID room tidak ditemukan di URL.");
    return;
  }
  if (req.method == "GET") return handleRoomShowByUUID(uuid, res);
  if (req.method == "PUT") return handleRoomUpdate(uuid, req, res);
  if (req.method == "DELETE") return handleRoomDelete(uuid, res);
  writeDashError(res, clock_, 405, "METHOD_NOT_ALLOWED", "Method tidak diizinkan.",
                 fmt::format("Method {} tidak didukung.", req.method));
}

void AdminApi::handleRoomList(const httplib::Request& req, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  Paging paging = readPaging(req);
  std::string hotelUuid = queryValue(req, "hotel_uuid");
  std::string roomTypeUuid = queryValue(req, "room_type_uuid");
  std::string status = queryValue(req, "status");
  std::string search(trimSpace(queryValue(req, "search")));

  // Each filter adds its placeholders and its arguments in the same step, because arguments are
  // bound by position. With a hotel UUID and the search "12" the text gains "h.uuid = ?" and two
  // LIKE placeholders, and `args` holds the UUID, "%12%" and "%12%". The count and the page query
  // share both, so they select by the same conditions.
  std::string where = " WHERE r.active = 1";
  SqlParams args;
  if (!hotelUuid.empty()) {
    where += " AND h.uuid = ?";
    args.emplace_back(hotelUuid);
  }
  if (!roomTypeUuid.empty()) {
    where += " AND rt.uuid = ?";
    args.emplace_back(roomTypeUuid);
  }
  // An unknown status is ignored and the list comes back unfiltered by status, not as an error.
  if (validStatus(status)) {
    where += " AND r.status = ?";
    args.emplace_back(status);
  }
  if (!search.empty()) {
    where += " AND (r.number LIKE ? OR h.name LIKE ?)";
    std::string like = "%" + search + "%";
    args.emplace_back(like);
    args.emplace_back(like);
  }
  // The joins are repeated here because the conditions may refer to `h` and `rt`.
  auto total = db_->queryInt(
      "SELECT COUNT(*) FROM rooms r LEFT JOIN hotels h ON r.hotel_id=h.id LEFT JOIN room_types rt ON "
      "r.room_type_id=rt.id" + where,
      args);
  // The page query has two more placeholders than the count, in the order LIMIT, OFFSET, so it
  // works on an extended copy.
  SqlParams pageArgs = args;
  pageArgs.emplace_back(paging.perPage);
  pageArgs.emplace_back(paging.offset());
  // A number is unique among the live rooms of a hotel, so this order has no ties and rows do not
  // change places between pages.
  auto rows = db_->query(std::string(kRoomQuery) + where + " ORDER BY r.hotel_id, r.floor, r.number LIMIT ? OFFSET ?",
                         pageArgs);
  if (!rows) {
    writeDashError(res, clock_, 500, "DB_ERROR", "Gagal mengambil data rooms.", rows.error().message);
    return;
  }
  Json items = Json::array();
  // A row that scanRoom rejects is left out of the items, although the total still counts it.
  for (const auto& row : *rows)
    if (auto item = scanRoom(row)) items.push_back(std::move(*item));
  Json data = Json::object();
  data["items"] = std::move(items);
  // A failed count does not fail the request: the items are sent with a total of 0.
  data["pagination"] = paginationJson(paging, total.value_or(0));
  writeDashSuccess(res, clock_, std::move(data));
}

// Also ends create and update, which call it to answer with the row as stored, including the
// joined names. Create passes 201 as the status.
void AdminApi::handleRoomShowByUUID(const std::string& uuid, httplib::Response& res, int status) {
  if (answerDbUnavailable(res)) return;
  auto row = db_->queryOne(std::string(kRoomQuery) + " WHERE r.uuid = ? AND r.active = 1", {uuid});
  // The outer test is for a successful query, the inner one for a found row. A failed query, no
  // row and a row rejected by scanRoom all leave `item` empty and give the same 404.
  std::optional<Json> item;
  if (row && *row) item = scanRoom(**row);
  if (!item) {
    writeDashError(res, clock_, 404, "NOT_FOUND", "Kamar tidak ditemukan.",
                   fmt::format("Kamar dengan UUID '{}' tidak ada.", uuid));
    return;
  }
  writeDashSuccess(res, clock_, std::move(*item), status);
}

// The checks on the body come before the lookups in the database, and the single write comes last,
// so a refused request changes nothing.
void AdminApi::handleRoomCreate(const httplib::Request& req, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  auto in = decodeRoom(req.body);
  if (!in) {
    writeDashError(res, clock_, 400, "INVALID_JSON", "Request body tidak valid.", in.error().message);
    return;
  }
  // Trimmed before the empty test and the duplicate search, so " 101 " is compared and stored as
  // "101", and a number of blanks alone is refused.
  in->number = std::string(trimSpace(in->number));
  if (in->number.empty()) {
    writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Nomor kamar tidak boleh kosong.", "Field 'number' wajib diisi.");
    return;
  }
  if (in->hotelUuid.empty()) {
    writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Hotel UUID tidak boleh kosong.",
                   "Field 'hotel_uuid' wajib diisi.");
    return;
  }
  if (in->roomTypeUuid.empty()) {
    writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Room Type UUID tidak boleh kosong.",
                   "Field 'room_type_uuid' wajib diisi.");
    return;
  }
  if (in->status.empty()) in->status = "available";
  if (!validStatus(in->status)) {
    writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Status tidak valid.",
                   "Status harus salah satu dari: available, occupied, maintenance, out_of_order.");
    return;
  }
  // Floors start at 1: the initial 0 of RoomInput and negative values are raised to it, not
  // refused.
  if (in->floor < 1) in->floor = 1;
  // The rooms table refers to hotels and room types by numeric id, while clients know only UUIDs.
  // An id of 0 or less means that no live row was found.
  int64_t hotelId = findId(kFindHotel, {in->hotelUuid});
  if (hotelId <= 0) {
    writeDashError(res, clock_, 422, "HOTEL_NOT_FOUND", "Hotel tidak ditemukan.",
                   fmt::format("Hotel dengan UUID '{}' tidak ada atau tidak aktif.", in->hotelUuid));
    return;
  }
  int64_t roomTypeId = findId(kFindRoomType, {in->roomTypeUuid});
  if (roomTypeId <= 0) {
    writeDashError(res, clock_, 422, "ROOM_TYPE_NOT_FOUND", "Room Type tidak ditemukan.",
                   fmt::format("Room Type dengan UUID '{}' tidak ada atau tidak aktif.", in->roomTypeUuid));
    return;
  }
  // Needs the hotel's id from above, since the same number may exist in another hotel. Only live
  // rooms are searched, so the number of a deleted room can be used again.
  if (findId("SELECT id FROM rooms WHERE hotel_id=? AND number=? AND active=1", {hotelId, in->number}) > 0) {
    writeDashError(res, clock_, 422, "DUPLICATE_ROOM_NUMBER", "Nomor kamar sudah digunakan di hotel ini.",
                   fmt::format("Kamar dengan nomor '{}' sudah ada di hotel ini.", in->number));
    return;
  }
  // Made here and not by the database, so the new row can be read back by it after the insert.
  std::string uuid = generateUUID(clock_);
  // One value for both times, so a new room has equal `created_at` and `updated_at`.
  std::string now = nowMySQL(clock_);
  auto r = db_->exec(
      "\n\t\tINSERT INTO rooms (uuid, hotel_id, room_type_id, number, floor, status, notes,\n\t\t                   active, "
      "deleted_at, created_at, updated_at)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, 1, NULL, ?, ?)",
      {uuid, hotelId, roomTypeId, in->number, in->floor, in->status, in->notes, now, now});
  if (!r) {
    writeDashError(res, clock_, 500, "DB_ERROR", "Gagal menyimpan kamar.", r.error().message);
    return;
  }
  handleRoomShowByUUID(uuid, res, 201);
}

// Number, floor, status and notes are replaced by what the body gives, defaults included. Only the
// hotel and the room type fall back to the stored row when their UUIDs are empty, so a client must
// send the other fields even when they do not change.
void AdminApi::handleRoomUpdate(const std::string& uuid, const httplib::Request& req, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  int64_t id = findId("SELECT id FROM rooms WHERE uuid = ? AND active = 1", {uuid});
  if (id <= 0) {
    writeDashError(res, clock_, 404, "NOT_FOUND", "Kamar tidak ditemukan.",
                   fmt::format("Kamar dengan UUID '{}' tidak ada.", uuid));
    return;
  }
  auto in = decodeRoom(req.body);
  if (!in) {
    writeDashError(res, clock_, 400, "INVALID_JSON", "Request body tidak valid.", in.error().message);
    return;
  }
  in->number = std::string(trimSpace(in->number));
  if (in->number.empty()) {
    writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Nomor kamar tidak boleh kosong.", "Field 'number' wajib diisi.");
    return;
  }
  if (!in->status.empty() && !validStatus(in->status)) {
    writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Status tidak valid.",
                   "Status harus: available, occupied, maintenance, atau out_of_order.");
    return;
  }
  if (in->floor < 1) in->floor = 1;
  int64_t hotelId = 0;
  // A hotel named in the body must be live. One kept from the stored row is not checked again, so
  // a room can still be edited after its hotel was deactivated. The room type below follows the
  // same rule.
  if (!in->hotelUuid.empty()) {
    hotelId = findId(kFindHotel, {in->hotelUuid});
    if (hotelId <= 0) {
      writeDashError(res, clock_, 422, "HOTEL_NOT_FOUND", "Hotel tidak ditemukan.");
      return;
    }
  } else {
    hotelId = findId("SELECT hotel_id FROM rooms WHERE id = ?", {id});
  }
  int64_t roomTypeId = 0;
  if (!in->roomTypeUuid.empty()) {
    roomTypeId = findId(kFindRoomType, {in->roomTypeUuid});
    if (roomTypeId <= 0) {
      writeDashError(res, clock_, 422, "ROOM_TYPE_NOT_FOUND", "Room Type tidak ditemukan.");
      return;
    }
  } else {
    roomTypeId = findId("SELECT room_type_id FROM rooms WHERE id = ?", {id});
  }
  // Runs after the hotel is settled, so a move is checked against the rooms of the new hotel. The
  // room's own id is excluded: without that, room 7 saved again with its number "101" would be
  // refused as its own duplicate.
  if (findId("SELECT id FROM rooms WHERE hotel_id=? AND number=? AND active=1 AND id!=?", {hotelId, in->number, id}) >
      0) {
    writeDashError(res, clock_, 422, "DUPLICATE_ROOM_NUMBER", "Nomor kamar sudah digunakan di hotel ini.");
    return;
  }
  if (in->status.empty()) in->status = "available";
  // The condition on `active` leaves a room alone that was deleted since the lookup above; the
  // final read then finds no live row and answers 404.
  auto r = db_->exec(
      "\n\t\tUPDATE rooms SET hotel_id=?, room_type_id=?, number=?, floor=?, status=?, notes=?, updated_at=?\n\t\tWHERE "
      "uuid=? AND active=1",
      {hotelId, roomTypeId, in->number, in->floor, in->status, in->notes, nowMySQL(clock_), uuid});
  if (!r) {
    writeDashError(res, clock_, 500, "DB_ERROR", "Gagal memperbarui kamar.", r.error().message);
    return;
  }
  handleRoomShowByUUID(uuid, res);
}

// Deletion only marks the row: it stays in the table with `active` 0, and the reads here, which
// ask for live rooms, no longer find it. Deleting the same room a second time gives 404.
void AdminApi::handleRoomDelete(const std::string& uuid, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  if (findId("SELECT id FROM rooms WHERE uuid = ? AND active = 1", {uuid}) <= 0) {
    writeDashError(res, clock_, 404, "NOT_FOUND", "Kamar tidak ditemukan.",
                   fmt::format("Kamar dengan UUID '{}' tidak ada.", uuid));
    return;
  }
  std::string now = nowMySQL(clock_);
  auto r = db_->exec("UPDATE rooms SET active=0, deleted_at=?, updated_at=? WHERE uuid=?", {now, now, uuid});
  if (!r) {
    writeDashError(res, clock_, 500, "DB_ERROR", "Gagal menghapus kamar.", r.error().message);
    return;
  }
  // The answer is a message and the UUID, not the room, because handleRoomShowByUUID finds live
  // rooms only.
  Json data = Json::object();
  data["message"] = fmt::format("Kamar dengan UUID '{}' berhasil dihapus.", uuid);
  data["uuid"] = uuid;
  writeDashSuccess(res, clock_, std::move(data));
}

}  // namespace velmora::admin
