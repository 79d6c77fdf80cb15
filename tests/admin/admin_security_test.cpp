// Outside input against the stores behind the admin API, with the real database: SQL
// metacharacters in every text field reach their column as data, byte for byte; hotel
// configuration keys that look like paths stay keys and lead nowhere else; bodies above the
// request cap are refused before anything is stored.
#include <cctype>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "admin_fixture.hpp"

namespace velmora::admin::testing {
namespace {

namespace fs = std::filesystem;

// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ for use in a URL path.
std::string pathEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline constexpr char kSecurityDb[] = "admin_security";

class AdminInputSecurityTest : public DatabaseSuite<kSecurityDb> {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    if (IsSkipped()) return;
    start(&db_->db());
  }
  httplib::Result send(const std::string& method, const std::string& path, const std::string& body) {
    if (method == "POST") return client_->Post(path, adminKey(), body, "application/json");
    return client_->Put(path, adminKey(), body, "application/json");
  }
  int64_t count(const std::string& table) {
    return db_->db().queryInt("SELECT COUNT(*) FROM " + table).value_or(-1);
  }

};

// One table over every text field of the master-data and hotel-configuration endpoints, on
// create and on replace: each payload is read back from its column unchanged, and the tables
// hold exactly the rows the requests made.
TEST_F(AdminInputSecurityTest, SqlMetacharactersInEveryFieldAreStoredAsData) {
  struct Field {
    const char* endpoint;  // "hotel", "room-types", "rooms", "hotel-config"
    const char* json;      // the request field
    const char* column;    // where it is stored
  };
  const Field fields[] = {
      {"hotel", "name", "name"},           {"hotel", "address", "address"},   {"hotel", "city", "city"},
      {"hotel", "province", "province"},   {"hotel", "phone", "phone"},       {"hotel", "email", "email"},
      {"hotel", "description", "description"},
      {"room-types", "name", "name"},      {"room-types", "description", "description"},
      {"room-types", "amenities", "amenities"},
      {"rooms", "number", "number"},       {"rooms", "notes", "notes"},
  };
  auto created = send("POST", "/api/admin/hotel", Json{{"name", "Induk"}}.dump());
  const std::string hotelUuid = body(created)["data"]["uuid"];
  auto type = send("POST", "/api/admin/room-types", Json{{"name", "Induk"}, {"base_price", 1}, {"capacity", 1}}.dump());
  const std::string typeUuid = body(type)["data"]["uuid"];

  int made = 0;
  for (const auto& p : sqlPayloads()) {
    for (const auto& f : fields) {
      SCOPED_TRACE(std::string(f.endpoint) + "." + f.json + " = " + p);
      const std::string table = f.endpoint == std::string("hotel") ? "hotels"
                                : f.endpoint == std::string("rooms") ? "rooms" : "room_types";
      // Other required fields get unique harmless values so that only `f` carries the payload.
      const std::string unique = "u" + std::to_string(++made);
      Json req = Json::object();
      if (table == "hotels" || table == "room_types") req["name"] = unique;
      if (table == "room_types") {
        req["base_price"] = 1;
        req["capacity"] = 1;
      }
      if (table == "rooms") {
        req["hotel_uuid"] = hotelUuid;
        req["room_type_uuid"] = typeUuid;
        req["number"] = unique;
      }
      req[f.json] = p;
      auto r = send("POST", std::string("/api/admin/") + f.endpoint, req.dump());
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 201) << r->body;
      const std::string uuid = body(r)["data"]["uuid"];
      auto stored = db_->db().queryOne("SELECT " + std::string(f.column) + " FROM " + table + " WHERE uuid = ?", {uuid});
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ((*stored)->text(size_t{0}), p) << "created";

      // Replace: the payload written over a harmless value.
      req[f.json] = p + "2";
      r = send("PUT", std::string("/api/admin/") + f.endpoint + "/" + uuid, req.dump());
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
      stored = db_->db().queryOne("SELECT " + std::string(f.column) + " FROM " + table + " WHERE uuid = ?", {uuid});
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ((*stored)->text(size_t{0}), p + "2") << "replaced";
    }
    // Hotel configuration: the payload as the key in the path and as the value, then the
    // bulk update of the same key.
    SCOPED_TRACE("hotel-config " + p);
    auto r = send("PUT", "/api/admin/hotel-config/" + pathEncode(p), Json{{"value", p}}.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body(r)["data"]["key"], p);
    auto row = db_->db().queryOne("SELECT value, label FROM hotel_configs WHERE `key` = ?", {p});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->text(size_t{0}), p);
    EXPECT_EQ((*row)->text(size_t{1}), p);
    r = send("PUT", "/api/admin/hotel-config", Json{{"updates", {{p, p + "!"}}}}.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body(r)["data"]["updated"], Json::array({p}));
    EXPECT_EQ(db_->db().queryOne("SELECT value FROM hotel_configs WHERE `key` = ?", {p}).value().value().text(size_t{0}),
              p + "!");
  }
  // Searches carry the payloads into LIKE patterns and WHERE values: answered, never an error.
  for (const auto& p : sqlPayloads()) {
    for (const char* path : {"/api/admin/hotel", "/api/admin/room-types", "/api/admin/rooms"}) {
      auto r = client_->Get(std::string(path) + "?search=" + pathEncode(p), adminKey());
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << path << " " << p << ": " << r->body;
    }
  }
  const int64_t perPayload = 7 + 3 + 2;  // hotels, room types and rooms made per payload
  EXPECT_EQ(count("hotels"), 1 + 7 * static_cast<int64_t>(sqlPayloads().size()));
  EXPECT_EQ(count("room_types"), 1 + 3 * static_cast<int64_t>(sqlPayloads().size()));
  EXPECT_EQ(count("rooms"), 2 * static_cast<int64_t>(sqlPayloads().size()));
  EXPECT_EQ(count("hotel_configs"), static_cast<int64_t>(sqlPayloads().size()));
  EXPECT_EQ(made, perPayload * static_cast<int64_t>(sqlPayloads().size()));
}

// Configuration keys that look like paths are data: the dispatcher takes the rest of the
// decoded path as the key, so "..", encoded dots and slashes neither reach another route (or
// skip its guard) nor touch the file system; the key is stored and read back as sent.
TEST_F(AdminInputSecurityTest, HotelConfigKeysThatLookLikePathsStayKeys) {
  struct Case {
    const char* rawPath;  // sent unchanged after "/api/admin/hotel-config/"
    std::string key;      // the key it names
  };
  const std::vector<Case> cases = {
      {"../../../../etc/passwd", "../../../../etc/passwd"},
      {"..%2f..%2fetc%2fpasswd", "../../etc/passwd"},
      {"%2e%2e/%2e%2e/hotel", "../../hotel"},
      {"%2e%2e%2f%2e%2e%2fv1%2fsummary", "../../v1/summary"},
      {"..\\..\\windows\\win.ini", "..\\..\\windows\\win.ini"},
      {"%2e%2e%5c%2e%2e%5cboot.ini", "..\\..\\boot.ini"},
      {"/etc/shadow", "/etc/shadow"},
      {"a/b/../c", "a/b/../c"},
      {"./.", "./."},
      {"nul%00byte", std::string("nul\0byte", 8)},
  };
  const fs::path cwd = fs::current_path();
  std::set<std::string> before;
  for (const auto& e : fs::directory_iterator(cwd)) before.insert(e.path().filename().string());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.rawPath);
    const std::string path = std::string("/api/admin/hotel-config/") + c.rawPath;
    // Without the admin key the request is refused like any admin route: no traversal leads
    // around the guard.
    std::string refused = rawExchange(api_->port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(rawStatus(refused), 401) << refused.substr(0, 200);

    const std::string put = Json{{"value", "v"}}.dump();
    std::string answer = rawExchange(
        api_->port(), "PUT " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Admin-API-Key: " +
                          std::string(kKey) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(put.size()) + "\r\n\r\n" + put);
    ASSERT_EQ(rawStatus(answer), 200) << answer.substr(0, 300);
    Json data = Json::parse(answer.substr(answer.find("\r\n\r\n") + 4))["data"];
    EXPECT_EQ(data["key"], c.key);
    EXPECT_EQ(data["value"], "v");

    answer = rawExchange(api_->port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Admin-API-Key: " +
                                           std::string(kKey) + "\r\n\r\n");
    ASSERT_EQ(rawStatus(answer), 200) << answer.substr(0, 300);
    EXPECT_EQ(Json::parse(answer.substr(answer.find("\r\n\r\n") + 4))["data"]["key"], c.key);
  }
  EXPECT_EQ(count("hotel_configs"), static_cast<int64_t>(cases.size()));
  EXPECT_EQ(count("hotels"), 0);
  std::set<std::string> after;
  for (const auto& e : fs::directory_iterator(cwd)) after.insert(e.path().filename().string());
  EXPECT_EQ(after, before) << "a request wrote into the working folder";
}

// Bodies above the request cap (1 MiB) are answered 413 before any handler runs; bodies in
// chunks, whose size is only known once read, are refused with 411 whatever their size.
// Nothing of them is stored. A body of exactly the cap is served.
TEST_F(AdminInputSecurityTest, BodiesAboveTheCapAreRefusedAndStoreNothing) {
  const size_t cap = options_.maxRequestBodyBytes;
  ASSERT_EQ(cap, size_t{1} << 20);
  // A valid JSON object of exactly `size` bytes: the fields, then blanks before the brace.
  auto jsonOfSize = [](Json fields, size_t size) {
    std::string text = fields.dump();
    text.pop_back();
    text += std::string(size - text.size() - 1, ' ') + "}";
    return text;
  };
  struct Case {
    const char* method;
    const char* path;
    Json fields;
    const char* table;
  };
  const Case cases[] = {
      {"POST", "/api/admin/hotel", {{"name", "Besar"}}, "hotels"},
      {"POST", "/api/admin/room-types", {{"name", "Besar"}, {"base_price", 1}, {"capacity", 1}}, "room_types"},
      {"PUT", "/api/admin/hotel-config/besar", {{"value", "v"}}, "hotel_configs"},
      {"PUT", "/api/admin/hotel-config", {{"updates", {{"besar", "v"}}}}, "hotel_configs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    for (size_t size : {cap + 1, cap + (100 << 10), 4 * cap}) {
      auto r = send(c.method, c.path, jsonOfSize(c.fields, size));
      ASSERT_TRUE(r) << size;
      EXPECT_EQ(r->status, 413) << size;
      EXPECT_EQ(count(c.table), 0) << size;
    }
    // The same body in chunks, without an announced size.
    const std::string big = jsonOfSize(c.fields, cap + 1);
    std::string chunked = std::string(c.method) + " " + c.path +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Admin-API-Key: " + kKey +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t off = 0; off < big.size(); off += 64 << 10) {
      const std::string part = big.substr(off, 64 << 10);
      chunked += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
    }
    chunked += "0\r\n\r\n";
    std::string answer = rawExchange(api_->port(), chunked);
    EXPECT_EQ(rawStatus(answer), 411) << answer.substr(0, 200);
    EXPECT_EQ(count(c.table), 0);
  }
  // A body-carrying method without a length or chunks has no body: answered at once (here
  // the empty-body error), never left waiting for the connection to close.
  std::string noLength = rawExchange(api_->port(), std::string("POST /api/admin/hotel HTTP/1.1\r\nHost: x\r\n") +
                                                       "Connection: close\r\nX-Admin-API-Key: " + kKey + "\r\n\r\n");
  EXPECT_EQ(rawStatus(noLength), 400) << noLength.substr(0, 300);
  EXPECT_EQ(count("hotels"), 0);
  // At the cap the request is served (the hotel is stored once).
  auto r = send("POST", "/api/admin/hotel", jsonOfSize({{"name", "Pas"}}, cap));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body.substr(0, 200);
  EXPECT_EQ(count("hotels"), 1);
}

}  // namespace
}  // namespace velmora::admin::testing
