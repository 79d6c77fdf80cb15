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

// A request a check turns down: 422 with the envelope's code, message and (optional) detail.
struct Refusal {
  std::string code;
  std::string message;
  std::string detail;
};

enum class WriteKind { Create, Replace };

// The id of a live row by a one-column query; 0 when none.
using FindId = std::function<int64_t(std::string_view sql, const SqlParams& params)>;

// The checks of a create or a replace, in the order a client sees their refusals; they also
// normalise the record (trimming, defaults) and derive values. `id` is the replaced row's, 0 on a
// create.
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
  std::vector<const char*> writtenColumns;    // bound from the Record by create and replace
  RecordCheck check;
  // A create answers the record it wrote (times in the stored "YYYY-MM-DD HH:MM:SS" form) rather
  // than reading the row back.
  bool createAnswersWrittenRecord = false;
  std::optional<DeleteGuard> deleteGuard;
};

// The three resources, in the order their routes are added.
const MasterDataResource& hotelResource();
const MasterDataResource& roomTypeResource();
const MasterDataResource& roomResource();

}  // namespace velmora::admin
