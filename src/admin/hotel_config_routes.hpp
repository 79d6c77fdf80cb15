// Hotel configuration behind "X-Admin-API-Key": free-form key/value rows of `hotel_configs` that
// the panel lists and edits as a whole ("/api/admin/hotel-config") or one key at a time
// ("/api/admin/hotel-config/<key>"). Nothing else in the system reads them.
#pragma once

#include <string>

#include <httplib.h>

#include "admin/admin_server.hpp"
#include "core/clock.hpp"
#include "core/database.hpp"
#include "core/logger.hpp"

namespace velmora::admin {

class HotelConfigRoutes {
 public:
  // `db` may be null (every request answers 503 DB_UNAVAILABLE). All must outlive this object;
  // `log` gets the database's text of a failed statement (the answer carries a fixed one).
  HotelConfigRoutes(const Clock& clock, Logger& log, Database* db);

  void addRoutesTo(AdminServer& server);

 private:
  void handleHotelConfigDispatch(const httplib::Request&, httplib::Response&);
  void handleHotelConfigGet(const httplib::Request&, httplib::Response&);
  void handleHotelConfigUpdate(const httplib::Request&, httplib::Response&);
  void handleHotelConfigGetKey(const std::string& key, httplib::Response&);
  void handleHotelConfigUpdateKey(const std::string& key, const httplib::Request&, httplib::Response&);

  const Clock& clock_;
  Logger& log_;
  Database* const db_;
};

}  // namespace velmora::admin
