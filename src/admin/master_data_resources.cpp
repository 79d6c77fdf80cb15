// Hotels, room types and rooms as MasterDataRoutes serves them. What differs between the three
// (which names must be unique, a room's references and status, what each column holds, the
// answer of a create) is written here; the handlers do the rest alike.
#include <array>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "admin/hotel_model.hpp"
#include "admin/master_data.hpp"
#include "core/text.hpp"

namespace velmora::admin {

namespace {

// Builds the refusal shared by the field checks: the code is fixed, and the arguments follow in a
// different order than the members, field first here but last in Refusal. It returns an optional
// so that a check can return the call directly.
std::optional<Refusal> invalid(std::string field, std::string message, std::string detail) {
  return Refusal{"VALIDATION_ERROR", std::move(message), std::move(detail), std::move(field)};
}

// A limit in a refusal's detail: whole numbers without a fraction, prices with their cents.
std::string limitText(double v) {
  // A whole value is printed as an integer and anything else with two decimals: 5.0 gives "5", 1.5
  // gives "1.50".
  if (v == std::floor(v)) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{:.2f}", v);
}

// Which limit applies is decided by what the value holds, not by the column: text is measured for
// length, a number for range, and a value of another kind passes. Writing a text into a column
// that has only a numeric range therefore meets no limit here.
std::optional<Refusal> checkLimit(const WrittenColumn& c, const SqlValue& value) {
  const ColumnLimit& l = c.limit;
  if (const auto* text = std::get_if<std::string>(&value.v)) {
    // A maximum of 0 means that this measure has no limit, so a column can be bounded by
    // characters, by bytes, by both or by neither.
    if (l.maxChars > 0 && countChars(*text) > l.maxChars)
      return invalid(c.name, fmt::format("{} terlalu panjang.", c.label),
                     fmt::format("Field '{}' maksimal {} karakter.", c.name, l.maxChars));
    // size() counts bytes, so a character that UTF-8 stores in several bytes counts several times
    // here: "é" takes two.
    if (l.maxBytes > 0 && text->size() > l.maxBytes)
      return invalid(c.name, fmt::format("{} terlalu panjang.", c.label),
                     fmt::format("Field '{}' maksimal {} byte.", c.name, l.maxBytes));
    return std::nullopt;
  }
  // A minimum above the maximum stands for "no range". It has to be tested before the comparisons
  // below, since with such a pair every ordinary number would fall outside one of the two.
  if (l.min > l.max) return std::nullopt;
  double number = 0;
  if (const auto* i = std::get_if<int64_t>(&value.v)) number = static_cast<double>(*i);
  else if (const auto* d = std::get_if<double>(&value.v)) number = *d;
  else return std::nullopt;
  // Both ends belong to the range: a number equal to the minimum or to the maximum passes.
  if (number < l.min)
    return invalid(c.name, fmt::format("{} tidak valid.", c.label),
                   fmt::format("Field '{}' minimal {}.", c.name, limitText(l.min)));
  if (number > l.max)
    return invalid(c.name, fmt::format("{} tidak valid.", c.label),
                   fmt::format("Field '{}' maksimal {}.", c.name, limitText(l.max)));
  return std::nullopt;
}

// ---- hotels ----

std::optional<Refusal> checkHotel(WriteKind kind, Record& in, int64_t id, const FindId& find) {
  // name is a reference into the record, so the trimmed text replaces the one the client sent: "
  // Grand " becomes "Grand" for the duplicate search, the slug, the column limits and the written
  // row alike. Trimming comes before the test for empty, so that a name of blanks only is refused
  // too.
  std::string& name = in.text("name");
  name = std::string(trimSpace(name));
  if (name.empty()) return invalid("name", "Nama hotel tidak boleh kosong.", "Field 'name' wajib diisi.");
  const int64_t stars = in.integer("star_rating");
  // 0 and 5 both pass; -1 and 6 are refused.
  if (stars < 0 || stars > 5)
    return invalid("star_rating", "Star rating tidak valid.", "Field 'star_rating' harus antara 0-5.");
  // Only active rows count, so the name of a deleted hotel can be used again. A replace leaves out
  // its own row by id; otherwise saving a hotel without changing its name would be refused as a
  // duplicate of itself. A create has no row yet and is called with id 0.
  const bool taken = kind == WriteKind::Create
                         ? find("SELECT id FROM hotels WHERE name = ? AND active = 1", {name}) > 0
                         : find("SELECT id FROM hotels WHERE name = ? AND active = 1 AND id != ?", {name, id}) > 0;
  if (taken)
    return Refusal{"DUPLICATE_NAME",
                   kind == WriteKind::Create ? "Nama hotel sudah digunakan." : "Nama hotel sudah digunakan oleh hotel lain.",
                   fmt::format("Hotel dengan nama '{}' sudah ada.", name), "name"};
  // The slug is a written column but not an input, so this line is what fills it. It runs on a
  // replace as well: renaming a hotel also changes its slug. It must come before the column limits
  // are checked, because they read the slug from the record.
  in.text("slug") = generateSlug(name);
  return std::nullopt;
}

// ---- room types ----

std::optional<Refusal> checkRoomType(WriteKind kind, Record& in, int64_t id, const FindId& find) {
  // Trimmed in place as for hotels, so the search for duplicates and the written row use the same
  // text.
  std::string& name = in.text("name");
  name = std::string(trimSpace(name));
  if (name.empty()) return invalid("name", "Nama room type tidak boleh kosong.", "Field 'name' wajib diisi.");
  // A price of 0 is accepted; only negative ones are refused here. The upper end is left to the
  // column limit.
  if (in.number("base_price") < 0)
    return invalid("base_price", "Harga dasar tidak valid.", "Field 'base_price' tidak boleh negatif.");
  if (in.integer("capacity") < 1) return invalid("capacity", "Kapasitas tidak valid.", "Field 'capacity' minimal 1.");
  // The same rule as for hotels: unique among active room types, with a replace ignoring its own
  // row.
  const bool taken =
      kind == WriteKind::Create
          ? find("SELECT id FROM room_types WHERE name = ? AND active = 1", {name}) > 0
          : find("SELECT id FROM room_types WHERE name = ? AND active = 1 AND id != ?", {name, id}) > 0;
  if (taken)
    return Refusal{"DUPLICATE_NAME",
                   kind == WriteKind::Create ? "Nama room type sudah digunakan."
                                             : "Nama room type sudah digunakan oleh room type lain.",
                   fmt::format("Room Type '{}' sudah ada.", name), "name"};
  return std::nullopt;
}

// ---- rooms ----

constexpr std::array<std::string_view, 4> kRoomStatuses = {"available", "occupied", "maintenance", "out_of_order"};

// The match is exact, including case: "available" passes, "Available" and the empty string do not.
// Besides checkRoom, the status filter of the room list uses this function, so a status added to
// the array becomes valid for writing and for filtering at once. The refusal texts in checkRoom
// spell the values out and have to be changed by hand.
bool validStatus(const std::string& s) {
  for (auto v : kRoomStatuses)
    if (s == v) return true;
  return false;
}

// These turn the uuid a client sends into the row id that rooms stores. A hotel that is no longer
// active is not found, so no room can be newly attached to it.
constexpr std::string_view kFindHotel = "SELECT id FROM hotels WHERE uuid = ? AND active = 1";
// The counterpart for room types, with the same restriction to active rows.
constexpr std::string_view kFindRoomType = "SELECT id FROM room_types WHERE uuid = ? AND active = 1";

// A room belongs to one live hotel and one live room type, and its number is unique among the
// live rooms of its hotel. A create needs both references; a replace keeps those it is not given.
// The two differ in their texts too: a replace's refusals of references and duplicates carry no
// detail, and its status text is shorter.
std::optional<Refusal> checkRoom(WriteKind kind, Record& in, int64_t id, const FindId& find) {
  // Trimmed in the record itself, so that "101" and " 101 " count as the same room number in the
  // duplicate search below.
  std::string& number = in.text("number");
  number = std::string(trimSpace(number));
  if (number.empty()) return invalid("number", "Nomor kamar tidak boleh kosong.", "Field 'number' wajib diisi.");
  // These references are still read after later calls have fetched other fields of the record,
  // such as hotel_id. The function depends on a fetched field staying in place while others are
  // fetched.
  const std::string& hotelUuid = in.text("hotel_uuid");
  const std::string& roomTypeUuid = in.text("room_type_uuid");
  std::string& status = in.text("status");
  int64_t& floor = in.integer("floor");
  const bool create = kind == WriteKind::Create;
  // The order decides which refusal a client sees when several things are wrong: a create reports
  // a missing hotel first, then a missing room type, then the status. Whether the references exist
  // is asked of the database only after these tests.
  if (create) {
    if (hotelUuid.empty())
      return invalid("hotel_uuid", "Hotel UUID tidak boleh kosong.", "Field 'hotel_uuid' wajib diisi.");
    if (roomTypeUuid.empty())
      return invalid("room_type_uuid", "Room Type UUID tidak boleh kosong.", "Field 'room_type_uuid' wajib diisi.");
    // The default is set before validation, because validStatus refuses an empty string; a create
    // without a status would otherwise be turned away.
    if (status.empty()) status = "available";
    if (!validStatus(status))
      return invalid("status", "Status tidak valid.",
                     "Status harus salah satu dari: available, occupied, maintenance, out_of_order.");
  } else if (!status.empty() && !validStatus(status)) {
    // Reached on a replace only when a status was given and is unknown. An empty one passes here
    // and gets its value at the end of the function.
    return invalid("status", "Status tidak valid.", "Status harus: available, occupied, maintenance, atau out_of_order.");
  }
  // A floor below 1 is corrected, not refused: 0 and -2 are both stored as 1. Since floor refers
  // into the record, this is also the value written.
  if (floor < 1) floor = 1;

  // hotel_id is no input; the check derives it and leaves it in the record, where the INSERT or
  // UPDATE picks it up as a written column.
  int64_t& hotelId = in.integer("hotel_id");
  if (create || !hotelUuid.empty()) {
    // The hotel must be known before the duplicate search, because a room number is unique only
    // within its hotel.
    hotelId = find(kFindHotel, {hotelUuid});
    // An id of 0 or less means that no active hotel has this uuid, and the room is refused rather
    // than written with a dangling reference.
    if (hotelId <= 0)
      return Refusal{"HOTEL_NOT_FOUND", "Hotel tidak ditemukan.",
                     create ? fmt::format("Hotel dengan UUID '{}' tidak ada atau tidak aktif.", hotelUuid) : "",
                     "hotel_uuid"};
  } else {
    // The UPDATE sets every written column, hotel_id included, so a replace without a hotel has to
    // load the stored id first; otherwise it would overwrite the reference. This lookup takes the
    // id as it is, without asking whether that hotel is still active.
    hotelId = find("SELECT hotel_id FROM rooms WHERE id = ?", {id});
  }
  // The room type follows the same pattern as the hotel: resolved from the uuid when one is given
  // or the room is new, else kept.
  int64_t& roomTypeId = in.integer("room_type_id");
  if (create || !roomTypeUuid.empty()) {
    roomTypeId = find(kFindRoomType, {roomTypeUuid});
    if (roomTypeId <= 0)
      return Refusal{"ROOM_TYPE_NOT_FOUND", "Room Type tidak ditemukan.",
                     create ? fmt::format("Room Type dengan UUID '{}' tidak ada atau tidak aktif.", roomTypeUuid) : "",
                     "room_type_uuid"};
  } else {
    // Loads the stored reference so that the UPDATE writes back the same one.
    roomTypeId = find("SELECT room_type_id FROM rooms WHERE id = ?", {id});
  }
  // Searches in the hotel the room will belong to after the write. Room 101 may exist in hotels 1
  // and 2, but moving the one from hotel 1 to hotel 2 is refused while 2 has an active 101. A
  // replace ignores its own row, so keeping the number is no conflict.
  const bool taken =
      create ? find("SELECT id FROM rooms WHERE hotel_id=? AND number=? AND active=1", {hotelId, number}) > 0
             : find("SELECT id FROM rooms WHERE hotel_id=? AND number=? AND active=1 AND id!=?", {hotelId, number, id}) > 0;
  if (taken)
    return Refusal{"DUPLICATE_ROOM_NUMBER", "Nomor kamar sudah digunakan di hotel ini.",
                   create ? fmt::format("Kamar dengan nomor '{}' sudah ada di hotel ini.", number) : "", "number"};
  if (status.empty()) status = "available";  // a replace without a status resets it
  return std::nullopt;
}

}  // namespace

// Returns the first refusal in the order of writtenColumns, or nothing when all fit. It has to run
// after the resource's own check: only then are texts trimmed and derived columns such as slug or
// hotel_id in the record. It works from the columns written, not from the inputs, so derived
// values are measured as well.
std::optional<Refusal> checkColumnLimits(const MasterDataResource& resource, const Record& record) {
  for (const WrittenColumn& c : resource.writtenColumns)
    if (auto refused = checkLimit(c, record.value(c.name))) return refused;
  return std::nullopt;
}

// The static local is built on the first call and lives until the program ends, which lets the
// routes keep a pointer to it. In columns, the first string is the SQL expression and the second
// the JSON key; a trailing true marks a column whose NULL drops the row from answers. inputs lists
// what a client may send and writtenColumns what is stored; a stored column that is no input, here
// slug, must be filled by the check. The delete guard keeps a hotel from being deleted while
// active rooms refer to it.
const MasterDataResource& hotelResource() {
  static const MasterDataResource kHotels{
      .collectionPath = "/api/admin/hotel",
      .itemPrefix = "/api/admin/hotel/",
      .texts = {.uuidMissing = "UUID hotel tidak ditemukan di URL.",
                .collectionMethodDetail = "Method {} tidak didukung untuk endpoint ini.",
                .listFailed = "Gagal mengambil data hotel.",
                .notFound = "Hotel tidak ditemukan.",
                .notFoundDetail = "Hotel dengan UUID '{}' tidak ada.",
                .createFailed = "Gagal menyimpan hotel.",
                .replaceFailed = "Gagal memperbarui hotel.",
                .deleteFailed = "Gagal menghapus hotel.",
                .deleted = "Hotel dengan UUID '{}' berhasil dihapus."},
      .table = "hotels",
      .from = "hotels",
      .alias = "",
      .columns = {{"id", "id", FieldKind::Integer},
                  {"uuid", "uuid", FieldKind::Text, true},
                  {"name", "name", FieldKind::Text, true},
                  {"slug", "slug", FieldKind::Text},
                  {"address", "address", FieldKind::Text},
                  {"city", "city", FieldKind::Text},
                  {"province", "province", FieldKind::Text},
                  {"phone", "phone", FieldKind::Text},
                  {"email", "email", FieldKind::Text},
                  {"description", "description", FieldKind::Text},
                  {"star_rating", "star_rating", FieldKind::Integer},
                  {"active", "active", FieldKind::Flag},
                  {"created_at", "created_at", FieldKind::Text},
                  {"updated_at", "updated_at", FieldKind::Text}},
      .listOrder = "id DESC",  // newest first
      .searchColumns = {"name", "city", "email"},
      .filters = {},
      .inputs = {{"name", FieldKind::Text},
                 {"address", FieldKind::Text},
                 {"city", FieldKind::Text},
                 {"province", FieldKind::Text},
                 {"phone", FieldKind::Text},
                 {"email", FieldKind::Text},
                 {"description", FieldKind::Text},
                 {"star_rating", FieldKind::Integer}},
      .writtenColumns = {{"name", "Nama hotel", varcharColumn(255)},
                         {"slug", "Slug", varcharColumn(255)},  // from the name, never longer
                         {"address", "Alamat", kTextColumn},
                         {"city", "Kota", varcharColumn(191)},
                         {"province", "Provinsi", varcharColumn(191)},
                         {"phone", "Telepon", varcharColumn(64)},
                         {"email", "Email", varcharColumn(191)},
                         {"description", "Deskripsi", kTextColumn},
                         {"star_rating", "Star rating", kIntColumn}},
      .check = checkHotel,
      .createAnswersWrittenRecord = true,
      .deleteGuard = DeleteGuard{"SELECT COUNT(*) FROM rooms WHERE hotel_id = ? AND active = 1", "HAS_ROOMS",
                                 "Hotel tidak dapat dihapus karena masih memiliki kamar aktif.",
                                 "Hotel ini memiliki {} kamar aktif. Hapus semua kamar terlebih dahulu."},
  };
  return kHotels;
}

// Built once like the hotels. Each output column is either set by the create itself or held in the
// record under the same name, which is why a create can answer without reading the row again; a
// column added from another table would break that. Its guard counts active rooms of this type, so
// the type cannot disappear from under them.
const MasterDataResource& roomTypeResource() {
  static const MasterDataResource kRoomTypes{
      .collectionPath = "/api/admin/room-types",
      .itemPrefix = "/api/admin/room-types/",
      .texts = {.uuidMissing = "UUID room type tidak ditemukan di URL.",
                .collectionMethodDetail = "Method {} tidak didukung.",
                .listFailed = "Gagal mengambil data room type.",
                .notFound = "Room Type tidak ditemukan.",
                .notFoundDetail = "Room Type dengan UUID '{}' tidak ada.",
                .createFailed = "Gagal menyimpan room type.",
                .replaceFailed = "Gagal memperbarui room type.",
                .deleteFailed = "Gagal menghapus room type.",
                .deleted = "Room Type dengan UUID '{}' berhasil dihapus."},
      .table = "room_types",
      .from = "room_types",
      .alias = "",
      .columns = {{"id", "id", FieldKind::Integer},
                  {"uuid", "uuid", FieldKind::Text, true},
                  {"name", "name", FieldKind::Text, true},
                  {"description", "description", FieldKind::Text},
                  {"base_price", "base_price", FieldKind::Number},
                  {"capacity", "capacity", FieldKind::Integer},
                  {"amenities", "amenities", FieldKind::Text},
                  {"active", "active", FieldKind::Flag},
                  {"created_at", "created_at", FieldKind::Text},
                  {"updated_at", "updated_at", FieldKind::Text}},
      .listOrder = "id ASC",  // oldest first
      .searchColumns = {"name"},
      .filters = {},
      .inputs = {{"name", FieldKind::Text},
                 {"description", FieldKind::Text},
                 {"amenities", FieldKind::Text},
                 {"base_price", FieldKind::Number},
                 {"capacity", FieldKind::Integer}},
      .writtenColumns = {{"name", "Nama room type", varcharColumn(191)},
                         {"description", "Deskripsi", kTextColumn},
                         {"base_price", "Harga dasar", kPriceColumn},
                         {"capacity", "Kapasitas", kIntColumn},
                         {"amenities", "Fasilitas", kTextColumn}},
      .check = checkRoomType,
      .createAnswersWrittenRecord = true,
      .deleteGuard = DeleteGuard{"SELECT COUNT(*) FROM rooms WHERE room_type_id = ? AND active = 1", "HAS_ROOMS",
                                 "Room Type tidak dapat dihapus karena masih digunakan oleh kamar aktif.",
                                 "Room Type ini digunakan oleh {} kamar aktif."},
  };
  return kRoomTypes;
}

// The only resource read through a join. The alias "r." qualifies active and uuid, which the
// joined tables also have and which would be ambiguous without it; writes use the plain table name
// and plain column names. hotel_name, room_type_name and base_price come from the joined rows and
// are not in the record, so a create has to read the room back. With no delete guard, a room is
// deleted without counting anything first.
const MasterDataResource& roomResource() {
  static const MasterDataResource kRooms{
      .collectionPath = "/api/admin/rooms",
      .itemPrefix = "/api/admin/rooms/",
      .texts = {.uuidMissing = "UUID room tidak ditemukan di URL.",
                .collectionMethodDetail = "Method {} tidak didukung.",
                .listFailed = "Gagal mengambil data rooms.",
                .notFound = "Kamar tidak ditemukan.",
                .notFoundDetail = "Kamar dengan UUID '{}' tidak ada.",
                .createFailed = "Gagal menyimpan kamar.",
                .replaceFailed = "Gagal memperbarui kamar.",
                .deleteFailed = "Gagal menghapus kamar.",
                .deleted = "Kamar dengan UUID '{}' berhasil dihapus."},
      .table = "rooms",
      .from = "rooms r LEFT JOIN hotels h ON r.hotel_id = h.id LEFT JOIN room_types rt ON r.room_type_id = rt.id",
      .alias = "r.",
      // A room is read with its hotel's and its room type's identity; a room whose hotel or
      // room type row is gone is left out.
      .columns = {{"r.id", "id", FieldKind::Integer},
                  {"r.uuid", "uuid", FieldKind::Text, true},
                  {"r.hotel_id", "hotel_id", FieldKind::Integer},
                  {"h.uuid", "hotel_uuid", FieldKind::Text, true},
                  {"h.name", "hotel_name", FieldKind::Text, true},
                  {"r.room_type_id", "room_type_id", FieldKind::Integer},
                  {"rt.uuid", "room_type_uuid", FieldKind::Text, true},
                  {"rt.name", "room_type_name", FieldKind::Text, true},
                  {"rt.base_price", "base_price", FieldKind::Number},
                  {"r.number", "number", FieldKind::Text, true},
                  {"r.floor", "floor", FieldKind::Integer},
                  {"r.status", "status", FieldKind::Text, true},
                  {"r.notes", "notes", FieldKind::Text},
                  {"r.active", "active", FieldKind::Flag},
                  {"r.created_at", "created_at", FieldKind::Text},
                  {"r.updated_at", "updated_at", FieldKind::Text}},
      .listOrder = "r.hotel_id, r.floor, r.number",
      .searchColumns = {"r.number", "h.name"},
      .filters = {{"hotel_uuid", "h.uuid"}, {"room_type_uuid", "rt.uuid"}, {"status", "r.status", validStatus}},
      .inputs = {{"hotel_uuid", FieldKind::Text},
                 {"room_type_uuid", FieldKind::Text},
                 {"number", FieldKind::Text},
                 {"status", FieldKind::Text},
                 {"notes", FieldKind::Text},
                 {"floor", FieldKind::Integer}},
      .writtenColumns = {{"hotel_id", "Hotel", kUnlimited},  // ids of rows the check found
                         {"room_type_id", "Room Type", kUnlimited},
                         {"number", "Nomor kamar", varcharColumn(32)},
                         {"floor", "Lantai", kIntColumn},
                         {"status", "Status", varcharColumn(32)},
                         {"notes", "Catatan", kTextColumn}},
      .check = checkRoom,
      .createAnswersWrittenRecord = false,  // read back, with its hotel's and room type's names
      .deleteGuard = std::nullopt,
  };
  return kRooms;
}

}  // namespace velmora::admin
