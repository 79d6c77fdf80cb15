// Master data: hotels and room types. Rows are addressed by uuid, soft-deleted (active = 0)
// and invisible to every operation once deleted.
#include <fmt/format.h>

#include "admin/admin_api.hpp"
#include "admin/envelope.hpp"
#include "admin/hotel_model.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"

namespace velmora::admin {

namespace {

// scanHotel reads these columns by position (0 to 13), so both must change together. The text ends
// after the table name: a caller appends its own condition, which must start with white space to
// stay apart from "hotels".
constexpr std::string_view kHotelColumns =
    "\n\t\tSELECT id, uuid, name, slug, address, city, province, phone, email,\n\t\t       description, star_rating, "
    "active, created_at, updated_at\n\t\tFROM hotels";
// The same contract with scanRoomType, positions 0 to 9.
constexpr std::string_view kRoomTypeColumns =
    "\n\t\tSELECT id, uuid, name, description, base_price, capacity, amenities,\n\t\t       active, created_at, "
    "updated_at\n\t\tFROM room_types";

// A column past the end of the row counts as NULL, so a select with too few columns makes the row
// unusable instead of causing a read out of range.
bool anyNull(const Row& row, std::initializer_list<size_t> columns) {
  for (size_t c : columns)
    if (c >= row.size() || row.isNull(c)) return true;
  return false;
}

// Optional text columns that are NULL read as empty: a row must not vanish from lists and reads
// while it still counts in totals and blocks a deletion. Only a row without its identity is
// left out.
std::optional<Json> scanHotel(const Row& r) {
  // Columns 1 and 2 are uuid and name, the identity a row must have.
  if (anyNull(r, {1, 2})) return std::nullopt;
  Json j = Json::object();
  j["id"] = r.integer(size_t{0});
  j["uuid"] = r.text(size_t{1});
  j["name"] = r.text(size_t{2});
  j["slug"] = r.text(size_t{3});
  j["address"] = r.text(size_t{4});
  j["city"] = r.text(size_t{5});
  j["province"] = r.text(size_t{6});
  j["phone"] = r.text(size_t{7});
  j["email"] = r.text(size_t{8});
  j["description"] = r.text(size_t{9});
  j["star_rating"] = r.integer(size_t{10});
  // Only the value 1 reads as true.
  j["active"] = r.integer(size_t{11}) == 1;
  j["created_at"] = r.text(size_t{12});
  j["updated_at"] = r.text(size_t{13});
  return j;
}

std::optional<Json> scanRoomType(const Row& r) {
  // Requires uuid and name, as scanHotel does; the other columns are not checked.
  if (anyNull(r, {1, 2})) return std::nullopt;
  Json j = Json::object();
  j["id"] = r.integer(size_t{0});
  j["uuid"] = r.text(size_t{1});
  j["name"] = r.text(size_t{2});
  j["description"] = r.text(size_t{3});
  j["base_price"] = r.number(size_t{4});
  j["capacity"] = r.integer(size_t{5});
  j["amenities"] = r.text(size_t{6});
  j["active"] = r.integer(size_t{7}) == 1;
  j["created_at"] = r.text(size_t{8});
  j["updated_at"] = r.text(size_t{9});
  return j;
}

// The editable fields of a hotel, used by both create and replace. A starRating left at its
// starting 0 passes the 0 to 5 check of the handlers.
struct HotelInput {
  std::string name, address, city, province, phone, email, description;
  int64_t starRating = 0;
};

// Only decodes and stops at the first field that fails, so an error tells of one field at a time.
// Trimming, the required name and the star range are left to the handlers.
Result<HotelInput> decodeHotel(const std::string& body) {
  auto obj = decodeJsonObject(body);
  if (!obj) return tl::unexpected(obj.error());
  HotelInput in;
  // Pairs each JSON key with the member it fills. The first entry spells out std::pair because the
  // element type is deduced from it; the bare braces after it are converted to that type.
  for (auto [key, field] : {std::pair{"name", &in.name}, {"address", &in.address}, {"city", &in.city},
                            {"province", &in.province}, {"phone", &in.phone}, {"email", &in.email},
                            {"description", &in.description}})
    if (auto s = readString(*obj, key, *field); !s) return tl::unexpected(s.error());
  if (auto s = readInt(*obj, "star_rating", in.starRating); !s) return tl::unexpected(s.error());
  return in;
}

// The editable fields of a room type. A capacity left at its starting 0 is refused by
// validateRoomType, whose minimum is 1, while a price left at 0 passes.
struct RoomTypeInput {
  std::string name, description, amenities;
  double basePrice = 0;
  int64_t capacity = 0;
};

// Works like decodeHotel; the limits are checked afterwards by validateRoomType. Amenities are
// held as one text and handed to the database as they are.
Result<RoomTypeInput> decodeRoomType(const std::string& body) {
  auto obj = decodeJsonObject(body);
  if (!obj) return tl::unexpected(obj.error());
  RoomTypeInput in;
  for (auto [key, field] : {std::pair{"name", &in.name}, {"description", &in.description}, {"amenities", &in.amenities}})
    if (auto s = readString(*obj, key, *field); !s) return tl::unexpected(s.error());
  if (auto s = readNumber(*obj, "base_price", in.basePrice); !s) return tl::unexpected(s.error());
  if (auto s = readInt(*obj, "capacity", in.capacity); !s) return tl::unexpected(s.error());
  return in;
}

// The uuid of an item route: the decoded path without its prefix, untrimmed.
std::string itemUuid(const std::string& path, std::string_view prefix) {
  // Everything after the prefix is the uuid: "/api/admin/hotel/abc" gives "abc". The bare prefix,
  // or a path that does not start with it, gives an empty string, which the dispatchers answer
  // with 400.
  return startsWith(path, prefix) ? path.substr(prefix.size()) : std::string();
}

}  // namespace

// ---- hotels ----

void AdminApi::handleHotelDispatch(const httplib::Request& req, httplib::Response& res) {
  // Each handler writes the complete answer itself, so returning its void call is enough to keep
  // the 405 below from replacing it.
  if (req.method == "GET") return handleHotelList(req, res);
  if (req.method == "POST") return handleHotelCreate(req, res);
  writeDashError(res, clock_, 405, "METHOD_NOT_ALLOWED", "Method tidak diizinkan.",
                 fmt::format("Method {} tidak didukung untuk endpoint ini.", req.method));
}

void AdminApi::handleHotelItemDispatch(const httplib::Request& req, httplib::Response& res) {
  std::string uuid = itemUuid(req.path, "/api/admin/hotel/");
  // Checked before the method, so a path without a uuid gets 400 even for a method that would
  // otherwise get 405.
  if (uuid.empty()) {
    writeDashError(res, clock_, 400, "BAD_REQUEST", "UUID hotel tidak ditemukan di URL.");
    return;
  }
  if (req.method == "GET") return handleHotelShow(uuid, res);
  if (req.method == "PUT") return handleHotelUpdate(uuid, req, res);
  if (req.method == "DELETE") return handleHotelDelete(uuid, res);
  writeDashError(res, clock_, 405, "METHOD_NOT_ALLOWED", "Method tidak diizinkan.",
                 fmt::format("Method {} tidak didukung.", req.method));
}

void AdminApi::handleHotelList(const httplib::Request& req, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  Paging paging = readPaging(req);
  // A search of nothing but white space counts as no search and lists all active hotels.
  std::string search(trimSpace(queryValue(req, "search")));
  std::string ext;
  SqlParams args;
  if (!search.empty()) {
    // The parentheses keep the OR terms together; without them a match on city or email would
    // bypass the active = 1 condition. The search term itself is never put into the SQL text: it
    // is bound once for each of the three placeholders.
    ext = " AND (name LIKE ? OR city LIKE ? OR email LIKE ?)";
    // Matches anywhere in the column: "bali" becomes "%bali%".
    std::string like = "%" + search + "%";
    args = {like, like, like};
  }
  // Uses the same filter and arguments as the page query, so the total in the pagination belongs
  // to the same search. It runs on `args` alone because the count has no LIMIT or OFFSET
  // placeholder.
  auto total = db_->queryInt("SELECT COUNT(*) FROM hotels WHERE active = 1" + ext, args);
  // A copy that gets the page size and then the offset, in the order of the placeholders. With a
  // search that makes five parameters, without one just these two.
  SqlParams pageArgs = args;
  pageArgs.emplace_back(paging.perPage);
  pageArgs.emplace_back(paging.offset());
  // Highest id first; sorting by a fixed column also keeps pages from overlapping while the table
  // does not change.
  auto rows = db_->query(std::string(kHotelColumns) + "\n\t\tWHERE active = 1" + ext + " ORDER BY id DESC LIMIT ? OFFSET ?",
                         pageArgs);
  if (!rows) {
    writeDashError(res, clock_, 500, "DB_ERROR", "Gagal mengambil data hotel.", rows.error().message);
    return;
  }
  Json items = Json::array();
  // Rows that scanHotel refuses are skipped, so a page can hold fewer items than the database
  // returned.
  for (const auto& row : *rows)
    if (auto item = scanHotel(row)) items.push_back(std::move(*item));
  Json data = Json::object();
  data["items"] = std::move(items);
  data["pagination"] = paginationJson(paging, total.value_or(0));
  writeDashSuccess(res, clock_, std::move(data));
}

// Also the last step of handleHotelUpdate, which answers with the stored row.
void AdminApi::handleHotelShow(const std::string& uuid, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  auto row = db_->queryOne(std::string(kHotelColumns) + " WHERE uuid = ? AND active = 1", {uuid});
  std::optional<Json> item;
  // A row that scanHotel refuses is answered like one that does not exist.
  if (row && *row) item = scanHotel(**row);
  if (!item) {
    writeDashError(res, clock_, 404, "NOT_FOUND", "Hotel tidak ditemukan.",
                   fmt::format("Hotel dengan UUID '{}' tidak ada.", uuid));
    return;
  }
  writeDashSuccess(res, clock_, std::move(*item));
}

// Checks run from cheap to costly: the body is decoded and validated before the lookup for a
// duplicate name, and the insert comes last. The first failed check writes the answer and ends the
// request.
void AdminApi::handleHotelCreate(const httplib::Request& req, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  auto in = decodeHotel(req.body);
  if (!in) {
    writeDashError(res, clock_, 400, "INVALID_JSON", "Request body tidak valid.", in.error().message);
    return;
  }
  // Trimmed before every later use, so that " Melati " is checked, compared, turned into a slug
  // and stored as "Melati".
  in->name = std::string(trimSpace(in->name));
  if (in->name.empty()) {
    writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Nama hotel tidak boleh kosong.", "Field 'name' wajib diisi.");
    return;
  }
  if (in->name.size() > 255) {
    writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Nama hotel terlalu panjang.",
                   "Field 'name' maksimal 255 karakter.");
    return;
  }
  // Both ends are allowed: 0 and 5 pass, -1 and 6 are refused.
  if (in->starRating < 0 || in->starRating > 5) {
    writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Star rating tidak valid.",
                   "Field 'star_rating' harus antara 0-5.");
    return;
  }
  // Looks at active hotels only, so the name of a deleted hotel can be used again.
  if (findId("SELECT id FROM hotels WHERE name = ? AND active = 1", {in->name}) > 0) {
    writeDashError(res, clock_, 422, "DUPLICATE_NAME", "Nama hotel sudah digunakan.",
                   fmt::format("Hotel dengan nama '{}' sudah ada.", in->name));
    return;
  }
  std::string uuid = generateUUID(clock_);
  // The slug is made from the trimmed name; the request has no say in it.
  std::string slug = generateSlug(in->name);
  // One value for created_at, updated_at and the answer, so a new row shows the same time in both
  // fields.
  std::string now = nowMySQL(clock_);
  // Twelve parameters in the order of the columns; active and deleted_at are fixed in the
  // statement, so a new hotel starts active. Adding a column means changing the column list, the
  // placeholders and the parameters together.
  auto r = db_->exec(
      "\n\t\tINSERT INTO hotels (uuid, name, slug, address, city, province, phone, email,\n\t\t                    "
      "description, star_rating, active, deleted_at, created_at, updated_at)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "1, NULL, ?, ?)",
      {uuid, in->name, slug, in->address, in->city, in->province, in->phone, in->email, in->description,
       in->starRating, now, now});
  if (!r) {
    writeDashError(res, clock_, 500, "DB_ERROR", "Gagal menyimpan hotel.", r.error().message);
    return;
  }
  // Built from the input instead of a second query. The keys repeat those of scanHotel, so a field
  // added there has to be added here as well, or create and read would answer in different shapes.
  Json j = Json::object();
  j["id"] = static_cast<int64_t>(r->lastInsertId);
  j["uuid"] = uuid;
  j["name"] = in->name;
  j["slug"] = slug;
  j["address"] = in->address;
  j["city"] = in->city;
  j["province"] = in->province;
  j["phone"] = in->phone;
  j["email"] = in->email;
  j["description"] = in->description;
  j["star_rating"] = in->starRating;
  j["active"] = true;
  j["created_at"] = now;
  j["updated_at"] = now;
  writeDashSuccess(res, clock_, std::move(j), 201);
}

void AdminApi::handleHotelUpdate(const std::string& uuid, const httplib::Request& req, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  // Looked up before the body is decoded, so an unknown or deleted hotel gets 404 whatever the
  // body holds. The id is needed again in the duplicate check.
  int64_t id = findId("SELECT id FROM hotels WHERE uuid = ? AND active = 1", {uuid});
  if (id <= 0) {
    writeDashError(res, clock_, 404, "NOT_FOUND", "Hotel tidak ditemukan.",
                   fmt::format("Hotel dengan UUID '{}' tidak ada.", uuid));
    return;
  }
  auto in = decodeHotel(req.body);
  if (!in) {
    writeDashError(res, clock_, 400, "INVALID_JSON", "Request body tidak valid.", in.error().message);
    return;
  }
  // Trimmed first for the same reason as in create: the empty check, the duplicate lookup and the
  // slug all work on the stored form.
  in->name = std::string(trimSpace(in->name));
  if (in->name.empty()) {
    writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Nama hotel tidak boleh kosong.", "Field 'name' wajib diisi.");
    return;
  }
  if (in->starRating < 0 || in->starRating > 5) {
    writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Star rating tidak valid.",
                   "Field 'star_rating' harus antara 0-5.");
    return;
  }
  // Leaves out the hotel's own row; otherwise saving it with its name unchanged would be refused
  // as a duplicate.
  if (findId("SELECT id FROM hotels WHERE name = ? AND active = 1 AND id != ?", {in->name, id}) > 0) {
    writeDashError(res, clock_, 422, "DUPLICATE_NAME", "Nama hotel sudah digunakan oleh hotel lain.",
                   fmt::format("Hotel dengan nama '{}' sudah ada.", in->name));
    return;
  }
  std::string now = nowMySQL(clock_);
  // A full replace: every editable column is set from the input and nothing is merged with the
  // stored row. The slug follows the new name, while uuid and created_at stay as they are. The
  // uuid is bound last, for the WHERE clause.
  auto r = db_->exec(
      "\n\t\tUPDATE hotels SET name=?, slug=?, address=?, city=?, province=?,\n\t\tphone=?, email=?, description=?, "
      "star_rating=?, updated_at=?\n\t\tWHERE uuid=? AND active=1",
      {in->name, generateSlug(in->name), in->address, in->city, in->province, in->phone, in->email, in->description,
       in->starRating, now, uuid});
  if (!r) {
    writeDashError(res, clock_, 500, "DB_ERROR", "Gagal memperbarui hotel.", r.error().message);
    return;
  }
  // Reads the row back because the answer needs id and created_at, which the input does not have.
  handleHotelShow(uuid, res);
}

void AdminApi::handleHotelDelete(const std::string& uuid, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  // Rooms point to a hotel by its numeric id, so the uuid from the path has to be resolved before
  // they can be counted.
  int64_t id = findId("SELECT id FROM hotels WHERE uuid = ? AND active = 1", {uuid});
  if (id <= 0) {
    writeDashError(res, clock_, 404, "NOT_FOUND", "Hotel tidak ditemukan.",
                   fmt::format("Hotel dengan UUID '{}' tidak ada.", uuid));
    return;
  }
  int64_t rooms = db_->queryInt("SELECT COUNT(*) FROM rooms WHERE hotel_id = ? AND active = 1", {id}).value_or(0);
  // Only active rooms block the deletion: with 2 of them the answer is 422 and names the 2, while
  // rooms already deactivated do not count.
  if (rooms > 0) {
    writeDashError(res, clock_, 422, "HAS_ROOMS", "Hotel tidak dapat dihapus karena masih memiliki kamar aktif.",
                   fmt::format("Hotel ini memiliki {} kamar aktif. Hapus semua kamar terlebih dahulu.", rooms));
    return;
  }
  std::string now = nowMySQL(clock_);
  // The row stays in the table; active = 0 hides it from the queries here, which all ask for
  // active = 1. Both time columns get the same value.
  auto r = db_->exec("UPDATE hotels SET active=0, deleted_at=?, updated_at=? WHERE uuid=?", {now, now, uuid});
  if (!r) {
    writeDashError(res, clock_, 500, "DB_ERROR", "Gagal menghapus hotel.", r.error().message);
    return;
  }
  // Confirms with a message and the uuid instead of the row, since handleHotelShow would now
  // answer 404 for it.
  Json data = Json::object();
  data["message"] = fmt::format("Hotel dengan UUID '{}' berhasil dihapus.", uuid);
  data["uuid"] = uuid;
  writeDashSuccess(res, clock_, std::move(data));
}

// ---- room types ----

void AdminApi::handleRoomTypeDispatch(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET") return handleRoomTypeList(req, res);
  if (req.method == "POST") return handleRoomTypeCreate(req, res);
  writeDashError(res, clock_, 405, "METHOD_NOT_ALLOWED", "Method tidak diizinkan.",
                 fmt::format("Method {} tidak didukung.", req.method));
}

void AdminApi::handleRoomTypeItemDispatch(const httplib::Request& req, httplib::Response& res) {
  // The prefix must equal the registered item route, slash included, or every uuid would come out
  // empty.
  std::string uuid = itemUuid(req.path, "/api/admin/room-types/");
  if (uuid.empty()) {
    writeDashError(res, clock_, 400, "BAD_REQUEST", "UUID room type tidak ditemukan di URL.");
    return;
  }
  if (req.method == "GET") return handleRoomTypeShow(uuid, res);
  if (req.method == "PUT") return handleRoomTypeUpdate(uuid, req, res);
  if (req.method == "DELETE") return handleRoomTypeDelete(uuid, res);
  writeDashError(res, clock_, 405, "METHOD_NOT_ALLOWED", "Method tidak diizinkan.",
                 fmt::format("Method {} tidak didukung.", req.method));
}

// Same steps as handleHotelList: one filter for the count and the page, then LIMIT and OFFSET
// bound after the search term.
void AdminApi::handleRoomTypeList(const httplib::Request& req, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  Paging paging = readPaging(req);
  std::string search(trimSpace(queryValue(req, "search")));
  std::string ext;
  SqlParams args;
  if (!search.empty()) {
    // Only the name is searched, so one parameter is enough. With a search the page query binds
    // three values, without one two.
    ext = " AND name LIKE ?";
    args = {"%" + search + "%"};
  }
  auto total = db_->queryInt("SELECT COUNT(*) FROM room_types WHERE active = 1" + ext, args);
  SqlParams pageArgs = args;
  pageArgs.emplace_back(paging.perPage);
  pageArgs.emplace_back(paging.offset());
  // Lowest id first, the reverse of the hotel list.
  auto rows = db_->query(std::string(kRoomTypeColumns) + " WHERE active = 1" + ext + " ORDER BY id ASC LIMIT ? OFFSET ?",
                         pageArgs);
  if (!rows) {
    writeDashError(res, clock_, 500, "DB_ERROR", "Gagal mengambil data room type.", rows.error().message);
    return;
  }
  Json items = Json::array();
  for (const auto& row : *rows)
    if (auto item = scanRoomType(row)) items.push_back(std::move(*item));
  Json data = Json::object();
  data["items"] = std::move(items);
  data["pagination"] = paginationJson(paging, total.value_or(0));
  writeDashSuccess(res, clock_, std::move(data));
}

void AdminApi::handleRoomTypeShow(const std::string& uuid, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  auto row = db_->queryOne(std::string(kRoomTypeColumns) + " WHERE uuid = ? AND active = 1", {uuid});
  std::optional<Json> item;
  // As with hotels, a row without uuid or name ends in the 404 below. handleRoomTypeUpdate also
  // answers through this method.
  if (row && *row) item = scanRoomType(**row);
  if (!item) {
    writeDashError(res, clock_, 404, "NOT_FOUND", "Room Type tidak ditemukan.",
                   fmt::format("Room Type dengan UUID '{}' tidak ada.", uuid));
    return;
  }
  writeDashSuccess(res, clock_, std::move(*item));
}

namespace {

// The validation shared by create and replace; false when an answer was written.
bool validateRoomType(RoomTypeInput& in, httplib::Response& res, const Clock& clock) {
  // Changes the caller's input in place, so the duplicate lookup, the statement and the answer
  // that follow all use the trimmed name.
  in.name = std::string(trimSpace(in.name));
  if (in.name.empty()) {
    writeDashError(res, clock, 422, "VALIDATION_ERROR", "Nama room type tidak boleh kosong.", "Field 'name' wajib diisi.");
    return false;
  }
  // Zero is accepted; only a price below it is refused.
  if (in.basePrice < 0) {
    writeDashError(res, clock, 422, "VALIDATION_ERROR", "Harga dasar tidak valid.",
                   "Field 'base_price' tidak boleh negatif.");
    return false;
  }
  if (in.capacity < 1) {
    writeDashError(res, clock, 422, "VALIDATION_ERROR", "Kapasitas tidak valid.", "Field 'capacity' minimal 1.");
    return false;
  }
  return true;
}

}  // namespace

void AdminApi::handleRoomTypeCreate(const httplib::Request& req, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  auto in = decodeRoomType(req.body);
  if (!in) {
    writeDashError(res, clock_, 400, "INVALID_JSON", "Request body tidak valid.", in.error().message);
    return;
  }
  // On false the answer is already in `res`, so the handler must return without writing another.
  if (!validateRoomType(*in, res, clock_)) return;
  // Has to come after validateRoomType, which trims the name compared here. Deleted room types do
  // not count, so their names are free again.
  if (findId("SELECT id FROM room_types WHERE name = ? AND active = 1", {in->name}) > 0) {
    writeDashError(res, clock_, 422, "DUPLICATE_NAME", "Nama room type sudah digunakan.",
                   fmt::format("Room Type '{}' sudah ada.", in->name));
    return;
  }
  std::string uuid = generateUUID(clock_);
  std::string now = nowMySQL(clock_);
  // Eight parameters in column order; `now` is bound twice, for created_at and updated_at.
  auto r = db_->exec(
      "\n\t\tINSERT INTO room_types (uuid, name, description, base_price, capacity, amenities,\n\t\t                        "
      "active, deleted_at, created_at, updated_at)\n\t\tVALUES (?, ?, ?, ?, ?, ?, 1, NULL, ?, ?)",
      {uuid, in->name, in->description, in->basePrice, in->capacity, in->amenities, now, now});
  if (!r) {
    writeDashError(res, clock_, 500, "DB_ERROR", "Gagal menyimpan room type.", r.error().message);
    return;
  }
  // The keys must stay the same as in scanRoomType, because this answer is put together without
  // reading the row back.
  Json j = Json::object();
  j["id"] = static_cast<int64_t>(r->lastInsertId);
  j["uuid"] = uuid;
  j["name"] = in->name;
  j["description"] = in->description;
  j["base_price"] = in->basePrice;
  j["capacity"] = in->capacity;
  j["amenities"] = in->amenities;
  j["active"] = true;
  j["created_at"] = now;
  j["updated_at"] = now;
  writeDashSuccess(res, clock_, std::move(j), 201);
}

void AdminApi::handleRoomTypeUpdate(const std::string& uuid, const httplib::Request& req, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  // Settles the 404 before the body is looked at and supplies the id that the duplicate lookup
  // excludes.
  int64_t id = findId("SELECT id FROM room_types WHERE uuid = ? AND active = 1", {uuid});
  if (id <= 0) {
    writeDashError(res, clock_, 404, "NOT_FOUND", "Room Type tidak ditemukan.",
                   fmt::format("Room Type dengan UUID '{}' tidak ada.", uuid));
    return;
  }
  auto in = decodeRoomType(req.body);
  if (!in) {
    writeDashError(res, clock_, 400, "INVALID_JSON", "Request body tidak valid.", in.error().message);
    return;
  }
  if (!validateRoomType(*in, res, clock_)) return;
  if (findId("SELECT id FROM room_types WHERE name = ? AND active = 1 AND id != ?", {in->name, id}) > 0) {
    writeDashError(res, clock_, 422, "DUPLICATE_NAME", "Nama room type sudah digunakan oleh room type lain.",
                   fmt::format("Room Type '{}' sudah ada.", in->name));
    return;
  }
  // Replaces all editable columns at once. The condition on active is repeated so that a room type
  // deleted since the lookup is not changed; the read below then answers 404.
  auto r = db_->exec(
      "\n\t\tUPDATE room_types SET name=?, description=?, base_price=?, capacity=?, amenities=?, updated_at=?\n\t\tWHERE "
      "uuid=? AND active=1",
      {in->name, in->description, in->basePrice, in->capacity, in->amenities, nowMySQL(clock_), uuid});
  if (!r) {
    writeDashError(res, clock_, 500, "DB_ERROR", "Gagal memperbarui room type.", r.error().message);
    return;
  }
  handleRoomTypeShow(uuid, res);
}

void AdminApi::handleRoomTypeDelete(const std::string& uuid, httplib::Response& res) {
  if (answerDbUnavailable(res)) return;
  int64_t id = findId("SELECT id FROM room_types WHERE uuid = ? AND active = 1", {uuid});
  if (id <= 0) {
    writeDashError(res, clock_, 404, "NOT_FOUND", "Room Type tidak ditemukan.",
                   fmt::format("Room Type dengan UUID '{}' tidak ada.", uuid));
    return;
  }
  // Counts the active rooms of this type with no condition on the hotel, so a room in any hotel
  // keeps the type from being deleted.
  int64_t rooms = db_->queryInt("SELECT COUNT(*) FROM rooms WHERE room_type_id = ? AND active = 1", {id}).value_or(0);
  if (rooms > 0) {
    writeDashError(res, clock_, 422, "HAS_ROOMS",
                   "Room Type tidak dapat dihapus karena masih digunakan oleh kamar aktif.",
                   fmt::format("Room Type ini digunakan oleh {} kamar aktif.", rooms));
    return;
  }
  std::string now = nowMySQL(clock_);
  // Marks the row as deleted and keeps it, so inactive rooms that refer to its id still have a row
  // to point to.
  auto r = db_->exec("UPDATE room_types SET active=0, deleted_at=?, updated_at=? WHERE uuid=?", {now, now, uuid});
  if (!r) {
    writeDashError(res, clock_, 500, "DB_ERROR", "Gagal menghapus room type.", r.error().message);
    return;
  }
  // Same form of confirmation as for a deleted hotel, a message and the uuid.
  Json data = Json::object();
  data["message"] = fmt::format("Room Type dengan UUID '{}' berhasil dihapus.", uuid);
  data["uuid"] = uuid;
  writeDashSuccess(res, clock_, std::move(data));
}

}  // namespace velmora::admin
