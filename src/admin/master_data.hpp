// The master data the panel maintains (hotels, room types, rooms), each described once: its
// routes, table, columns and their JSON, the fields a request may carry, the checks of a create
// and a replace, and its answer texts. MasterDataRoutes (master_data_routes.hpp) serves every
// resource with one set of handlers. Rows are addressed by uuid, soft-deleted (active = 0) and
// invisible to every operation once deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.hpp"

namespace velmora::admin {

// The values of one record in a create or a replace, by name: the request's fields (absent or
// null ones at their zero value) and what the checks derive from them (a slug, the ids of the
// rows a record refers to).
class Record {
 public:
  std::string& text(const std::string& name) { return slot<std::string>(name); }
  int64_t& integer(const std::string& name) { return slot<int64_t>(name); }
  double& number(const std::string& name) { return slot<double>(name); }
  // The value to bind; null when the record has none by that name.
  SqlValue value(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? SqlValue() : it->second;
  }

 private:
  template <class T>
  T& slot(const std::string& name) {
    SqlValue& v = values_[name];
    if (!std::holds_alternative<T>(v.v)) v.v = T{};
    return std::get<T>(v.v);
  }
  std::map<std::string, SqlValue> values_;
};

enum class FieldKind {
  Text,
  Integer,
  Number,
  Flag,  // output only: the column's 1 reads as true, anything else as false
};

// A field a request body may carry.
struct InputField {
  const char* key;
  FieldKind kind;
};

// A column of the read query and its member in the JSON record, in output order.
struct OutputColumn {
  const char* expression;  // as selected ("name", "h.uuid")
  const char* name;        // the JSON member; also the Record value a create answer echoes
  FieldKind kind;
  // A row with NULL here is left out of lists and reads; other NULL text reads as "".
  bool required = false;
};

// A list filter taken from the query string: `column = ?` when the parameter is given (and
// passes `accept`, when set).
struct ListFilter {
  const char* param;
  const char* column;
  bool (*accept)(const std::string& value) = nullptr;
};

// A request a check turns down: 422 with the envelope's code, message, (optional) detail and the
// request field it is about.
struct Refusal {
  std::string code;
  std::string message;
  std::string detail;
  std::string field;
};

// What a written column holds, as db/panel_schema.sql declares it. A create or a replace whose
// value does not fit is refused with 422 VALIDATION_ERROR naming the field, so neither ever
// reaches the database with it.
struct ColumnLimit {
  size_t maxChars = 0;  // VARCHAR(n): n characters (code points); 0 for no such limit
  size_t maxBytes = 0;  // TEXT: 65535 bytes; 0 for no such limit
  // INT and DECIMAL: the values the column stores, both ends included; unchecked when min > max.
  double min = 1;
  double max = 0;
};

inline constexpr ColumnLimit varcharColumn(size_t n) { return ColumnLimit{.maxChars = n}; }
inline constexpr ColumnLimit kTextColumn{.maxBytes = 65535};
inline constexpr ColumnLimit kIntColumn{.min = -2147483648.0, .max = 2147483647.0};
inline constexpr ColumnLimit kUnlimited{};  // ids the checks look up themselves
// DECIMAL(15,2): 13 digits before the point, two after.
inline constexpr ColumnLimit kPriceColumn{.min = -9999999999999.99, .max = 9999999999999.99};

// A column a create and a replace write: bound from the Record value of the same name, which
// is also the request field it comes from (or, for derived values, the field it is derived from
// comes first and fails first).
struct WrittenColumn {
  const char* name;
  const char* label;  // how a refusal names the field ("Nama hotel")
  ColumnLimit limit;
};

enum class WriteKind { Create, Replace };

// The id of a live row by a one-column query; 0 when none.
using FindId = std::function<int64_t(std::string_view sql, const SqlParams& params)>;

// The rules of a create or a replace, in the order a client sees their refusals; they also
// normalise the record (trimming, defaults) and derive values. `id` is the replaced row's, 0 on a
// create. Create and replace share them, and the column limits checked after them.
using RecordCheck = std::function<std::optional<Refusal>(WriteKind kind, Record& record, int64_t id, const FindId& find)>;

// A deletion refused (422 `code`) while other live rows refer to the row: `countSql` counts them
// by the row's id; `detail` takes that count.
struct DeleteGuard {
  const char* countSql;
  const char* code;
  const char* message;
  const char* detail;
};

// The texts of a resource's answers; those with "{}" take the uuid (or the HTTP method).
struct ResourceTexts {
  const char* uuidMissing;             // 400: the item route without a uuid
  const char* collectionMethodDetail;  // 405 detail of the collection route; takes the method
  const char* listFailed;              // 500 of a list
  const char* notFound;                // 404 message
  const char* notFoundDetail;          // 404 detail; takes the uuid
  const char* createFailed;            // 500 of the insert
  const char* replaceFailed;           // 500 of the update
  const char* deleteFailed;            // 500 of the soft delete
  const char* deleted;                 // the delete answer's "message"; takes the uuid
};

struct MasterDataResource {
  const char* collectionPath;  // list (GET) and create (POST)
  const char* itemPrefix;      // + uuid: read (GET), replace (PUT), delete (DELETE)
  ResourceTexts texts;

  const char* table;  // where rows are written, found by uuid and soft-deleted
  const char* from;   // what lists and reads select from (the table, or it with its joins)
  const char* alias;  // the table's prefix in `from` ("" or "r.")
  std::vector<OutputColumn> columns;
  const char* listOrder;                    // ORDER BY of a list
  std::vector<const char*> searchColumns;   // "search" matches any of these (LIKE %…%)
  std::vector<ListFilter> filters;

  std::vector<InputField> inputs;             // decoded in this order; the first wrong type is reported
  std::vector<WrittenColumn> writtenColumns;  // bound from the Record by create and replace
  // The resource's own rules; then every written value is held to its column's limit.
  RecordCheck check;
  // A create answers the record it wrote (times in the stored "YYYY-MM-DD HH:MM:SS" form) rather
  // than reading the row back.
  bool createAnswersWrittenRecord = false;
  std::optional<DeleteGuard> deleteGuard;
};

// The refusal of the first value of `record` that does not fit its written column (text too long,
// number out of range), in column order; nullopt when every value fits.
std::optional<Refusal> checkColumnLimits(const MasterDataResource& resource, const Record& record);

// The three resources, in the order their routes are added.
const MasterDataResource& hotelResource();
const MasterDataResource& roomTypeResource();
const MasterDataResource& roomResource();

}  // namespace velmora::admin
