/*
 * Lists, reads and writes the rows of `hotel_configs` for two routes that share one dispatcher.
 * The dispatcher cuts the route prefix off the path: an empty remainder goes to the whole-table
 * handlers, anything else is the key for the single-key ones. Each handler first makes sure there
 * is a database, and the two writers check the whole body before their first statement. The bulk
 * write only changes existing rows and reports the other keys, while the single-key write also
 * inserts a missing one. That write ends in the single-key read, so its answer is the stored row.
 */
#include "admin/hotel_config_routes.hpp"

#include <map>

#include <fmt/format.h>

#include "admin/db_access.hpp"
#include "admin/envelope.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"

namespace velmora::admin {

namespace {

// Has no trailing slash, so it matches both registered routes; the dispatcher removes the slash in
// a step of its own.
constexpr const char* kConfigPrefix = "/api/admin/hotel-config";
// scanHotelConfig reads these columns by position (0 to 5), so this list, the one in
// kSelectConfigByKey and the scanner must change together. `key` is quoted because it is a
// reserved word in MySQL.
constexpr std::string_view kSelectConfigs =
    "\n\t\tSELECT id, `key`, value, label, description, updated_at\n\t\tFROM hotel_configs ORDER BY id ASC";
constexpr std::string_view kSelectConfigByKey =
    "\n\t\tSELECT id, `key`, value, label, description, updated_at\n\t\tFROM hotel_configs WHERE `key` = ?";
// The key is bound last here but first in kInsertConfig.
constexpr std::string_view kUpdateConfig = "UPDATE hotel_configs SET value=?, updated_at=? WHERE `key`=?";
constexpr std::string_view kFindConfig = "SELECT id FROM hotel_configs WHERE `key` = ?";
// The key is bound twice, as `key` and as `label`. The description is stored as '' and not NULL
// because scanHotelConfig drops a row whose description is NULL, which would hide the new row from
// every read.
constexpr std::string_view kInsertConfig =
    "\n\t\t\tINSERT INTO hotel_configs (`key`, value, label, description, updated_at)\n\t\t\tVALUES (?, ?, ?, '', ?)";

// What the columns hold (db/panel_schema.sql): `key` and `label` (which a new row gets the key
// as) VARCHAR(191), `value` TEXT.
constexpr size_t kKeyMaxChars = 191;
// Compared with std::string::size(), so it counts bytes, whereas kKeyMaxChars is compared with a
// character count. A value of two-byte characters fits up to 32767 of them.
constexpr size_t kValueMaxBytes = 65535;

// HotelConfigItem; nullopt when a column the record needs is NULL.
std::optional<Json> scanHotelConfig(const Row& row) {
  // Covers key, value, label, description and updated_at; the id in column 0 is not checked.
  for (size_t i = 1; i <= 5; ++i)
    if (row.isNull(i)) return std::nullopt;
  Json item = Json::object();
  item["id"] = row.integer(size_t{0});
  item["key"] = row.text(size_t{1});
  item["value"] = row.text(size_t{2});
  item["label"] = row.text(size_t{3});
  item["description"] = row.text(size_t{4});
  item["updated_at"] = row.text(size_t{5});
  return item;
}

}  // namespace

HotelConfigRoutes::HotelConfigRoutes(const Clock& clock, Logger& log, Database* db)
    : clock_(clock), log_(log), db_(db) {}

void HotelConfigRoutes::addRoutesTo(AdminServer& server) {
  // The handler captures `this`, so this object must stay alive for as long as the server can call
  // its routes.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { handleHotelConfigDispatch(req, res); };
  server.add("/api/admin/hotel-config", AdminServer::Guard::AdminKey, dispatch);
  server.add("/api/admin/hotel-config/", AdminServer::Guard::AdminKey, dispatch);
}

void HotelConfigRoutes::handleHotelConfigDispatch(const httplib::Request& req, httplib::Response& res) {
  // A view into req.path, cut down without copying; only the final key is a string of its own.
  // "/api/admin/hotel-config/ check_in " gives "check_in", and "/api/admin/hotel-config/" gives an
  // empty key, the same as the route without the slash.
  std::string_view rest = req.path;
  if (startsWith(rest, kConfigPrefix)) rest.remove_prefix(std::string_view(kConfigPrefix).size());
  if (startsWith(rest, "/")) rest.remove_prefix(1);
  std::string key(trimSpace(rest));
  if (req.method == "GET") {
    if (key.empty()) handleHotelConfigGet(req, res);
    else handleHotelConfigGetKey(key, res);
  } else if (req.method == "PUT") {
    if (key.empty()) handleHotelConfigUpdate(req, res);
    else handleHotelConfigUpdateKey(key, req, res);
  } else {
    writeDashError(res, clock_, 405, "METHOD_NOT_ALLOWED", "Method tidak diizinkan.",
                   fmt::format("Method {} tidak didukung.", req.method));
  }
}

void HotelConfigRoutes::handleHotelConfigGet(const httplib::Request&, httplib::Response& res) {
  // True means the answer is already written. The return must come before the first use of db_,
  // which may be null.
  if (answerDbUnavailable(db_, clock_, res)) return;
  auto rows = db_->query(kSelectConfigs);
  if (!rows) {
    answerDbError(log_, clock_, res, "Gagal mengambil konfigurasi.", rows.error());
    return;
  }
  // The key map is a free-form object: its keys are written in ascending order.
  std::map<std::string, Json> configs;
  Json list = Json::array();
  for (const auto& row : *rows) {
    auto item = scanHotelConfig(row);
    if (!item) continue;
    // Copy into the map first, move into the list second: the move empties the item. The list
    // keeps the id order of the query; if two rows shared a key, the map would hold the later one
    // and the list both.
    configs[(*item)["key"].get<std::string>()] = *item;
    list.push_back(std::move(*item));
  }
  Json data = Json::object();
  data["configs"] = sortedObject(std::move(configs));
  data["list"] = std::move(list);
  writeDashSuccess(res, clock_, std::move(data));
}

void HotelConfigRoutes::handleHotelConfigGetKey(const std::string& key, httplib::Response& res) {
  if (answerDbUnavailable(db_, clock_, res)) return;
  auto row = db_->queryOne(kSelectConfigByKey, {key});
  std::optional<Json> item;
  // A row with a NULL in a needed column is answered like a missing key, because scanHotelConfig
  // returns nothing for it.
  if (row && *row) item = scanHotelConfig(**row);
  if (!item) {
    writeDashError(res, clock_, 404, "NOT_FOUND", "Konfigurasi tidak ditemukan.",
                   fmt::format("Config key '{}' tidak ada.", key));
    return;
  }
  writeDashSuccess(res, clock_, std::move(*item));
}

void HotelConfigRoutes::handleHotelConfigUpdate(const httplib::Request& req, httplib::Response& res) {
  if (answerDbUnavailable(db_, clock_, res)) return;
  auto body = decodeJsonObject(req.body);
  std::vector<std::pair<std::string, std::string>> updates;
  if (body) {
    auto it = body->find("updates");
    // A missing or null "updates" is no decoding error: the list stays empty and the answer is
    // EMPTY_UPDATES below.
    if (it != body->end() && !it->is_null()) {
      if (!it->is_object()) {
        body = fail("json: cannot unmarshal into field updates of type map[string]string");
      } else {
        for (const auto& [k, v] : it->items()) {
          if (!v.is_string() && !v.is_null()) {
            // Replacing `body` by an error leads to the shared 400 answer below. It also destroys
            // the object this loop walks over, so the break has to follow at once.
            body = fail(fmt::format("json: cannot unmarshal {} into field updates of type string",
                                    v.is_number() ? "number" : v.is_boolean() ? "bool" : "value"));
            break;
          }
          // A null value becomes an empty string: {"a": null} is stored as "a" with "".
          updates.emplace_back(k, v.is_string() ? v.get<std::string>() : std::string());
        }
      }
    }
  }
  if (!body) {
    writeDashError(res, clock_, 400, "INVALID_JSON", "Request body tidak valid.", body.error().message);
    return;
  }
  if (updates.empty()) {
    writeDashError(res, clock_, 400, "EMPTY_UPDATES", "Tidak ada data yang diperbarui.",
                   "Field 'updates' tidak boleh kosong.");
    return;
  }
  // Every value must fit before any is written. (A key longer than the column names no row and
  // is reported as not found.)
  for (const auto& [key, value] : updates) {
    if (value.size() > kValueMaxBytes) {
      writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Nilai konfigurasi terlalu panjang.",
                     fmt::format("Nilai untuk key '{}' maksimal {} byte.", truncateChars(key, kKeyMaxChars),
                                 kValueMaxBytes),
                     "updates");
      return;
    }
  }
  // Taken once, so all rows written by one request carry the same time.
  std::string now = nowMySQL(clock_);
  Json updated = Json::array();
  Json notFound = Json::array();
  for (const auto& [rawKey, value] : updates) {
    std::string key(trimSpace(rawKey));
    // A blank key lands in neither list, so a request with only blank keys still succeeds, with a
    // count of 0.
    if (key.empty()) continue;
    auto r = db_->exec(kUpdateConfig, {value, now, key});
    if (!r) {  // a failed statement drops the key from both lists
      log_.line("[ADMIN-API][ERROR] Gagal memperbarui konfigurasi '{}'. Database: {}", key, r.error().message);
      continue;
    }
    // The server counts changed rows only: a row written again with its stored value still
    // exists and counts as updated.
    bool exists = r->affectedRows > 0 || findId(*db_, kFindConfig, {key}) > 0;
    (exists ? updated : notFound).push_back(key);
  }
  Json data = Json::object();
  // The count has to be read before `updated` is moved into the answer below.
  data["message"] = fmt::format("{} konfigurasi berhasil diperbarui.", updated.size());
  data["not_found"] = std::move(notFound);
  data["updated"] = std::move(updated);
  writeDashSuccess(res, clock_, std::move(data));
}

void HotelConfigRoutes::handleHotelConfigUpdateKey(const std::string& key, const httplib::Request& req,
                                          httplib::Response& res) {
  if (answerDbUnavailable(db_, clock_, res)) return;
  std::string value;
  auto body = decodeJsonObject(req.body);
  // Joins both failures, an unreadable body and a bad "value" field, into one status, so that a
  // single branch answers them.
  Status decoded = body ? readString(*body, "value", value) : Status(tl::unexpected(body.error()));
  if (!decoded) {
    writeDashError(res, clock_, 400, "INVALID_JSON", "Request body tidak valid.", decoded.error().message);
    return;
  }
  // Needed here and not in the bulk write because this key may be inserted as a new row.
  if (countChars(key) > kKeyMaxChars) {
    writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Key konfigurasi terlalu panjang.",
                   fmt::format("Key maksimal {} karakter.", kKeyMaxChars), "key");
    return;
  }
  if (value.size() > kValueMaxBytes) {
    writeDashError(res, clock_, 422, "VALIDATION_ERROR", "Nilai konfigurasi terlalu panjang.",
                   fmt::format("Field 'value' maksimal {} byte.", kValueMaxBytes), "value");
    return;
  }
  std::string now = nowMySQL(clock_);
  auto r = db_->exec(kUpdateConfig, {value, now, key});
  if (!r) {
    answerDbError(log_, clock_, res, "Gagal memperbarui konfigurasi.", r.error());
    return;
  }
  // No changed row: either the key is missing, or its row already holds this value (the
  // server counts changed rows only); only a missing key is inserted.
  if (r->affectedRows == 0 && findId(*db_, kFindConfig, {key}) == 0) {
    auto ins = db_->exec(kInsertConfig, {key, value, key, now});
    if (!ins) {
      answerDbError(log_, clock_, res, "Gagal menyimpan konfigurasi baru.", ins.error());
      return;
    }
  }
  // Reads the row back, so the client also gets the id, label and description, which the request
  // does not carry.
  handleHotelConfigGetKey(key, res);
}

}  // namespace velmora::admin
