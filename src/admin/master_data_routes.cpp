/*
 * Serves list, read, create, replace and delete for hotels, room types and rooms with one set of
 * handlers, driven by a MasterDataResource that supplies SQL fragments, texts and checks. A
 * request goes from the collection or item route to a handler by its method. Writes pass through
 * readRecord, which decodes, checks and completes a Record before any statement runs; its values
 * are then bound in the order of writtenColumns, which the INSERT and UPDATE builders follow too.
 * Rows are never removed: a delete clears active, and the reads here ask for active rows only.
 */
#include "admin/master_data_routes.hpp"

#include <fmt/format.h>

#include "admin/db_access.hpp"
#include "admin/envelope.hpp"
#include "admin/hotel_model.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"

namespace velmora::admin {

namespace {

// "SELECT <columns> FROM <from>".
std::string selectSql(const MasterDataResource& r) {
  // The position of a column in this list is the index scanRow reads it by, so both must walk
  // r.columns in the same order.
  std::string sql = "SELECT ";
  for (size_t i = 0; i < r.columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += r.columns[i].expression;
  }
  return sql + " FROM " + r.from;
}

// The record of a row; nullopt when a required column is NULL. Other NULL text reads as empty:
// a row must not vanish from lists and reads while it still counts in totals and blocks a
// deletion.
std::optional<Json> scanRow(const MasterDataResource& r, const Row& row) {
  Json j = Json::object();
  for (size_t i = 0; i < r.columns.size(); ++i) {
    const OutputColumn& c = r.columns[i];
    // An index beyond the end of the row is treated like NULL. One missing required value drops
    // the whole row, not just the field.
    if (c.required && (i >= row.size() || row.isNull(i))) return std::nullopt;
    switch (c.kind) {
      case FieldKind::Text: j[c.name] = row.text(i); break;
      case FieldKind::Integer: j[c.name] = row.integer(i); break;
      case FieldKind::Number: j[c.name] = row.number(i); break;
      // Only a stored 1 reads as true; any other number gives false.
      case FieldKind::Flag: j[c.name] = row.integer(i) == 1; break;
    }
  }
  return j;
}

// The record a create wrote, in the column order of a read: the new id and uuid, active, both
// times as written, the rest from the record.
Json writtenRecord(const MasterDataResource& r, Record& in, int64_t id, const std::string& uuid,
                   const std::string& now) {
  Json j = Json::object();
  for (const OutputColumn& c : r.columns) {
    const std::string name = c.name;
    // The names are tested before the kinds, because id is an Integer and uuid a Text column: by
    // kind they would be looked up in the record, which does not hold the new values.
    if (name == "id") j[c.name] = id;
    else if (name == "uuid") j[c.name] = uuid;
    else if (name == "created_at" || name == "updated_at") j[c.name] = now;
    else if (c.kind == FieldKind::Flag) j[c.name] = true;
    else if (c.kind == FieldKind::Integer) j[c.name] = in.integer(name);
    else if (c.kind == FieldKind::Number) j[c.name] = in.number(name);
    else j[c.name] = in.text(name);
  }
  return j;
}

// The marks stand for uuid, the written columns in order, created_at and updated_at; active and
// deleted_at are fixed in the text. Room types have five written columns, so their statement takes
// 1 + 5 + 2 = 8 parameters. The ", " after each column is needed, since a fixed part always
// follows.
std::string insertSql(const MasterDataResource& r) {
  std::string columns, marks;
  for (const WrittenColumn& c : r.writtenColumns) {
    columns += fmt::format("{}, ", c.name);
    marks += "?, ";
  }
  return fmt::format(
      "INSERT INTO {} (uuid, {}active, deleted_at, created_at, updated_at) VALUES (?, {}1, NULL, ?, ?)", r.table,
      columns, marks);
}

// Parameters are the written columns in order, then the time, then the uuid. The condition on
// active keeps a row deleted in the meantime from being changed.
std::string updateSql(const MasterDataResource& r) {
  std::string sets;
  for (const WrittenColumn& c : r.writtenColumns) sets += fmt::format("{}=?, ", c.name);
  return fmt::format("UPDATE {} SET {}updated_at=? WHERE uuid=? AND active=1", r.table, sets);
}

// Reads only the keys in r.inputs, so a client that sends slug or hotel_id has no influence on
// them. The first field that cannot be read ends the decoding, and its error becomes the detail of
// the 400 answer.
Status decodeInto(const MasterDataResource& r, const std::string& body, Record& out) {
  auto obj = decodeJsonObject(body);
  if (!obj) return tl::unexpected(obj.error());
  for (const InputField& f : r.inputs) {
    Status s = ok();
    if (f.kind == FieldKind::Integer) s = readInt(*obj, f.key, out.integer(f.key));
    else if (f.kind == FieldKind::Number) s = readNumber(*obj, f.key, out.number(f.key));
    else s = readString(*obj, f.key, out.text(f.key));
    if (!s) return s;
  }
  return ok();
}

}  // namespace

MasterDataRoutes::MasterDataRoutes(const Clock& clock, Logger& log, Database* db) : clock_(clock), log_(log), db_(db) {}

void MasterDataRoutes::addRoutesTo(AdminServer& server) {
  // The handlers keep r and this after the loop has ended. The resources are static, so r stays
  // valid; this object must live as long as the server may call the handlers.
  for (const MasterDataResource* r : {&hotelResource(), &roomTypeResource(), &roomResource()}) {
    server.add(r->collectionPath, AdminServer::Guard::AdminKey,
               [this, r](const auto& req, auto& res) { handleCollection(*r, req, res); });
    server.add(r->itemPrefix, AdminServer::Guard::AdminKey,
               [this, r](const auto& req, auto& res) { handleItem(*r, req, res); });
  }
}

void MasterDataRoutes::handleCollection(const MasterDataResource& r, const httplib::Request& req,
                                        httplib::Response& res) {
  if (req.method == "GET") return list(r, req, res);
  if (req.method == "POST") return create(r, req, res);
  // The text comes from the resource at run time, so fmt::runtime is needed to use it as a format
  // string; its {} takes the method.
  writeDashError(res, clock_, 405, "METHOD_NOT_ALLOWED", "Method tidak diizinkan.",
                 fmt::format(fmt::runtime(r.texts.collectionMethodDetail), req.method));
}

void MasterDataRoutes::handleItem(const MasterDataResource& r, const httplib::Request& req, httplib::Response& res) {
  // The uuid is the decoded path after the prefix, untrimmed.
  std::string_view prefix = r.itemPrefix;
  // For rooms, "/api/admin/rooms/abc" gives "abc". A path that does not start with the prefix
  // gives an empty uuid and so the same 400 as a path that ends right after it.
  std::string uuid = startsWith(req.path, prefix) ? req.path.substr(prefix.size()) : std::string();
  if (uuid.empty()) {
    writeDashError(res, clock_, 400, "BAD_REQUEST", r.texts.uuidMissing);
    return;
  }
  if (req.method == "GET") return show(r, uuid, res);
  if (req.method == "PUT") return replace(r, uuid, req, res);
  if (req.method == "DELETE") return remove(r, uuid, res);
  writeDashError(res, clock_, 405, "METHOD_NOT_ALLOWED", "Method tidak diizinkan.",
                 fmt::format("Method {} tidak didukung.", req.method));
}

// Asks the resource's own table without the joins of a read, so a room is found here even when its
// hotel or room type row is gone.
int64_t MasterDataRoutes::liveId(const MasterDataResource& r, const std::string& uuid) {
  return findId(*db_, fmt::format("SELECT id FROM {} WHERE uuid = ? AND active = 1", r.table), {uuid});
}

void MasterDataRoutes::answerNotFound(const MasterDataResource& r, const std::string& uuid, httplib::Response& res) {
  writeDashError(res, clock_, 404, "NOT_FOUND", r.texts.notFound,
                 fmt::format(fmt::runtime(r.texts.notFoundDetail), uuid));
}

void MasterDataRoutes::list(const MasterDataResource& r, const httplib::Request& req, httplib::Response& res) {
  if (answerDbUnavailable(db_, clock_, res)) return;
  Paging paging = readPaging(req);
  // Starting with the condition on active lets each later one be appended with " AND ". Every "?"
  // added to where needs its value added to args at the same moment, since they are matched by
  // position.
  std::string where = fmt::format(" WHERE {}active = 1", r.alias);
  SqlParams args;
  for (const ListFilter& f : r.filters) {
    std::string value = queryValue(req, f.param);
    // A value the filter does not accept is ignored, not refused: an unknown status lists rooms of
    // every status.
    if (value.empty() || (f.accept != nullptr && !f.accept(value))) continue;
    where += fmt::format(" AND {} = ?", f.column);
    args.emplace_back(value);
  }
  // The search word is matched as written: "%" and "_" in it are no wildcards.
  std::string search(trimSpace(queryValue(req, "search")));
  // Each search column adds one LIKE and one copy of the word. For rooms that makes "(r.number
  // LIKE ? OR h.name LIKE ?)", escape clauses aside. The parentheses matter because AND binds
  // tighter than OR: without them, a match on the second column would bypass the active condition
  // and the filters.
  if (!search.empty() && !r.searchColumns.empty()) {
    std::string any;
    for (const char* column : r.searchColumns) {
      any += fmt::format("{}{} LIKE ?{}", any.empty() ? "" : " OR ", column, kLikeEscape);
      args.emplace_back(likeContains(search));
    }
    where += r.searchColumns.size() == 1 ? " AND " + any : " AND (" + any + ")";
  }
  auto total = db_->queryInt(fmt::format("SELECT COUNT(*) FROM {}{}", r.from, where), args);
  // The count above has no marks for LIMIT and OFFSET, so the page's two values go into a copy.
  SqlParams pageArgs = args;
  pageArgs.emplace_back(paging.perPage);
  pageArgs.emplace_back(paging.offset());
  auto rows = db_->query(selectSql(r) + where + " ORDER BY " + r.listOrder + " LIMIT ? OFFSET ?", pageArgs);
  if (!rows) {
    answerDbError(log_, clock_, res, r.texts.listFailed, rows.error());
    return;
  }
  Json items = Json::array();
  // Rows that scanRow drops are left out of items but are still in the total, so a page can hold
  // fewer items than its size.
  for (const auto& row : *rows)
    if (auto item = scanRow(r, row)) items.push_back(std::move(*item));
  Json data = Json::object();
  data["items"] = std::move(items);
  // If the count failed, the list is still answered, with a total of 0.
  data["pagination"] = paginationJson(paging, total.value_or(0));
  writeDashSuccess(res, clock_, std::move(data));
}

// Also ends a create that must be read back, with status 201, and each successful replace, with
// 200.
void MasterDataRoutes::show(const MasterDataResource& r, const std::string& uuid, httplib::Response& res, int status) {
  if (answerDbUnavailable(db_, clock_, res)) return;
  auto row = db_->queryOne(selectSql(r) + fmt::format(" WHERE {0}uuid = ? AND {0}active = 1", r.alias), {uuid});
  std::optional<Json> item;
  // A row that lacks a required value is answered like an absent one, with 404.
  if (row && *row) item = scanRow(r, **row);
  if (!item) {
    answerNotFound(r, uuid, res);
    return;
  }
  writeDashSuccess(res, clock_, std::move(*item), status);
}

bool MasterDataRoutes::readRecord(const MasterDataResource& r, WriteKind kind, int64_t id,
                                  const httplib::Request& req, Record& in, httplib::Response& res) {
  if (Status decoded = decodeInto(r, req.body, in); !decoded) {
    writeDashError(res, clock_, 400, "INVALID_JSON", "Request body tidak valid.", decoded.error().message);
    return false;
  }
  // Gives the checks their lookups without handing them the database.
  FindId find = [this](std::string_view sql, const SqlParams& params) { return findId(*db_, sql, params); };
  std::optional<Refusal> refused = r.check(kind, in, id, find);
  // Column limits are checked only once the resource's check has passed, because that check fills
  // in some of the columns measured.
  if (!refused) refused = checkColumnLimits(r, in);
  if (refused) {
    writeDashError(res, clock_, 422, refused->code, refused->message, refused->detail, refused->field);
    return false;
  }
  return true;
}

void MasterDataRoutes::create(const MasterDataResource& r, const httplib::Request& req, httplib::Response& res) {
  if (answerDbUnavailable(db_, clock_, res)) return;
  Record in;
  if (!readRecord(r, WriteKind::Create, 0, req, in, res)) return;
  std::string uuid = generateUUID(clock_);
  std::string now = nowMySQL(clock_);
  // The order of args must match insertSql: uuid, written columns, then the time twice, so that
  // created_at and updated_at start out equal.
  SqlParams args{uuid};
  for (const WrittenColumn& c : r.writtenColumns) args.push_back(in.value(c.name));
  args.emplace_back(now);
  args.emplace_back(now);
  auto written = db_->exec(insertSql(r), args);
  if (!written) {
    answerDbError(log_, clock_, res, r.texts.createFailed, written.error());
    return;
  }
  if (r.createAnswersWrittenRecord) {
    writeDashSuccess(res, clock_, writtenRecord(r, in, static_cast<int64_t>(written->lastInsertId), uuid, now), 201);
    return;
  }
  show(r, uuid, res, 201);
}

void MasterDataRoutes::replace(const MasterDataResource& r, const std::string& uuid, const httplib::Request& req,
                               httplib::Response& res) {
  if (answerDbUnavailable(db_, clock_, res)) return;
  // The id lets the check leave this row out of its duplicate search and, for rooms, load the
  // references that were not sent.
  int64_t id = liveId(r, uuid);
  if (id <= 0) {
    answerNotFound(r, uuid, res);
    return;
  }
  Record in;
  if (!readRecord(r, WriteKind::Replace, id, req, in, res)) return;
  SqlParams args;
  // Every written column is set, whether the client sent it or not; what should be kept must have
  // been put into the record by the check.
  for (const WrittenColumn& c : r.writtenColumns) args.push_back(in.value(c.name));
  args.emplace_back(nowMySQL(clock_));
  args.emplace_back(uuid);
  auto written = db_->exec(updateSql(r), args);
  if (!written) {
    answerDbError(log_, clock_, res, r.texts.replaceFailed, written.error());
    return;
  }
  // Answers with the row as stored now, or with 404 if it was deleted in between.
  show(r, uuid, res);
}

void MasterDataRoutes::remove(const MasterDataResource& r, const std::string& uuid, httplib::Response& res) {
  if (answerDbUnavailable(db_, clock_, res)) return;
  int64_t id = liveId(r, uuid);
  if (id <= 0) {
    answerNotFound(r, uuid, res);
    return;
  }
  // Runs before the row is touched. For hotels and room types, a single active room is enough to
  // refuse with 422 and the count in the detail.
  if (r.deleteGuard) {
    // A count that failed must not let the deletion through.
    auto counted = db_->queryInt(r.deleteGuard->countSql, {id});
    if (!counted) {
      answerDbError(log_, clock_, res, r.texts.deleteFailed, counted.error());
      return;
    }
    const int64_t dependents = *counted;
    if (dependents > 0) {
      writeDashError(res, clock_, 422, r.deleteGuard->code, r.deleteGuard->message,
                     fmt::format(fmt::runtime(r.deleteGuard->detail), dependents));
      return;
    }
  }
  std::string now = nowMySQL(clock_);
  // The row stays in the table with active=0, which hides it from reads and frees its name or
  // number for reuse.
  auto written = db_->exec(fmt::format("UPDATE {} SET active=0, deleted_at=?, updated_at=? WHERE uuid=?", r.table),
                           {now, now, uuid});
  if (!written) {
    answerDbError(log_, clock_, res, r.texts.deleteFailed, written.error());
    return;
  }
  Json data = Json::object();
  data["message"] = fmt::format(fmt::runtime(r.texts.deleted), uuid);
  data["uuid"] = uuid;
  writeDashSuccess(res, clock_, std::move(data));
}

}  // namespace velmora::admin
