// The master-data routes behind "X-Admin-API-Key": one set of handlers (list, read, create,
// replace, delete) serving every resource master_data.hpp describes.
#pragma once

#include <optional>
#include <string>

#include <httplib.h>

#include "admin/admin_server.hpp"
#include "admin/json_out.hpp"
#include "admin/master_data.hpp"
#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/logger.hpp"

namespace velmora::admin {

class MasterDataRoutes {
 public:
  // `db` may be null (every request answers 503 DB_UNAVAILABLE). All must outlive this object;
  // `log` gets the database's text of a failed statement (the answer carries a fixed one).
  MasterDataRoutes(const Clock& clock, Logger& log, Database* db);

  // The collection and the item route of hotels, room types and rooms.
  void addRoutesTo(AdminServer& server);

 private:
  void handleCollection(const MasterDataResource& r, const httplib::Request&, httplib::Response&);
  void handleItem(const MasterDataResource& r, const httplib::Request&, httplib::Response&);

  void list(const MasterDataResource& r, const httplib::Request&, httplib::Response&);
  void show(const MasterDataResource& r, const std::string& uuid, httplib::Response&, int status = 200);
  void create(const MasterDataResource& r, const httplib::Request&, httplib::Response&);
  void replace(const MasterDataResource& r, const std::string& uuid, const httplib::Request&, httplib::Response&);
  void remove(const MasterDataResource& r, const std::string& uuid, httplib::Response&);

  // The id of the live row with `uuid`; 0 when none.
  int64_t liveId(const MasterDataResource& r, const std::string& uuid);
  void answerNotFound(const MasterDataResource& r, const std::string& uuid, httplib::Response&);
  // Decodes the body into a record and runs the resource's checks, then the column limits; false
  // when an answer (400, 422) was written.
  bool readRecord(const MasterDataResource& r, WriteKind kind, int64_t id, const httplib::Request&, Record& out,
                  httplib::Response&);

  const Clock& clock_;
  Logger& log_;
  Database* const db_;
};

}  // namespace velmora::admin
