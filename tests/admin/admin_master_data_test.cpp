// Hotels, room types and rooms against the real database: paging, search, validation order,
// soft delete and its guards, identifiers, slugs and timestamps.
#include <algorithm>
#include <regex>
#include <set>

#include "admin/hotel_model.hpp"
#include "admin_fixture.hpp"

namespace velmora::admin::testing {
namespace {

// A string literal cannot be a template argument, so the name handed to DatabaseSuite is an array
// with static storage.
inline constexpr char kMasterDataDb[] = "admin_master_data";

// Fixture for the hotel, room type and room routes. The create helpers return the uuid from the
// create answer, which tests then put into item paths or into the bodies of rooms. Rooms need a
// hotel and a room type first, so createHotel and createRoomType come before createRoom.
class MasterDataTest : public DatabaseSuite<kMasterDataDb> {
 protected:
  // A skip raised inside the base SetUp returns from that function alone, so IsSkipped() has to be
  // asked here before db_ is touched. The base must run first because start needs the database it
  // prepares.
  void SetUp() override {
    DatabaseSuite::SetUp();
    if (IsSkipped()) return;
    start(&db_->db());
  }

  // Sends the body as dumped JSON, so it cannot carry malformed text; tests that need a broken
  // body call client_->Post themselves. The Result is empty when no answer arrived, which is why
  // many tests assert it before reading the status.
  httplib::Result post(const std::string& path, const Json& body) {
    return client_->Post(path, adminKey(), body.dump(), "application/json");
  }
  httplib::Result put(const std::string& path, const Json& body) {
    return client_->Put(path, adminKey(), body.dump(), "application/json");
  }
  // The body has just a name, a city and 4 stars, so a test that replaces the hotel can watch the
  // city disappear. EXPECT is used because ASSERT macros can return only from void functions, and
  // this one returns the uuid.
  std::string createHotel(const std::string& name, const std::string& city = "Tarunga") {
    auto r = post("/api/admin/hotel", {{"name", name}, {"city", city}, {"star_rating", 4}});
    EXPECT_EQ(r->status, 201) << r->body;
    return body(r)["data"]["uuid"];
  }
  // Capacity is fixed at 2, and the default price of 750000 is the one
  // RoomTypesListOldestFirstAndValidate expects to read back.
  std::string createRoomType(const std::string& name, double price = 750000) {
    auto r = post("/api/admin/room-types", {{"name", name}, {"base_price", price}, {"capacity", 2}});
    EXPECT_EQ(r->status, 201) << r->body;
    return body(r)["data"]["uuid"];
  }
  // Returns the whole answer and checks nothing, unlike the other two create helpers, because
  // callers use it for refusals as well as for successes. A caller that wants the uuid reads it
  // from data.
  httplib::Result createRoom(const std::string& hotel, const std::string& type, const std::string& number,
                             Json extra = Json::object()) {
    Json b = {{"hotel_uuid", hotel}, {"room_type_uuid", type}, {"number", number}};
    // Extra members are written last, so they add optional fields such as floor or status and
    // would also replace one of the three basic fields with the same key.
    for (auto& [k, v] : extra.items()) b[k] = v;
    return post("/api/admin/rooms", b);
  }
  // For refusals: the answer must have an error object whose code is a string, otherwise the
  // conversion to std::string fails.
  static std::string code(const httplib::Result& r) { return body(r)["error"]["code"]; }

};

// Each space turns into its own hyphen and runs are not collapsed, hyphens at the ends are cut,
// and other characters are dropped without a replacement.
TEST(HotelModelTest, SlugsKeepOnlyLettersDigitsAndHyphens) {
  struct Case {
    const char* name;
    const char* slug;
  };
  // In the first case the two spaces around "&" both become hyphens and "&" vanishes, which leaves
  // "ballroom--spa". Accented letters are dropped, not converted to plain ones, so "ÉCOLE" gives
  // "cole". A tab is dropped as well and does not count as a space, and a name with no usable
  // character gives an empty slug.
  const Case cases[] = {
      {"Grand Ballroom & Spa", "grand-ballroom--spa"},
      {"-Hotel  Velmora-", "hotel--velmora"},
      {"Café Ñandú 2", "caf-and-2"},
      {"ÉCOLE", "cole"},
      {"&&&", ""},
      {"Tab\tSeparated", "tabseparated"},
  };
  for (const auto& c : cases) EXPECT_EQ(generateSlug(c.name), c.slug) << c.name;
}

TEST(HotelModelTest, UuidsAreVersion4AndDistinct) {
  velmora::testing::FakeClock clock;
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
  // Upper case hex would not match.
  std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  // The loop does not advance the clock itself, so distinct values are expected without any help
  // from the test. Duplicates would collapse in the set and leave fewer than 50 entries.
  for (int i = 0; i < 50; ++i) {
    std::string u = generateUUID(clock);
    EXPECT_TRUE(std::regex_match(u, v4)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Rows the panel wrote with NULL in optional text columns are listed and read like any other
// (they count in totals and block deletions, so they must not vanish from lists and reads).
TEST_F(MasterDataTest, RowsWithNullOptionalTextAreListedAndRead) {
  // The rows go in by SQL so that their columns really hold NULL, and with fixed uuids so that the
  // table below can spell out the item paths.
  db_->execScript(R"sql(
    INSERT INTO hotels (uuid, name, slug, address, city, province, phone, email, description, star_rating, active)
      VALUES ('11111111-1111-4111-8111-111111111111', 'Velmora Lama', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 4, 1);
    INSERT INTO room_types (uuid, name, description, base_price, capacity, amenities, active)
      VALUES ('22222222-2222-4222-8222-222222222222', 'Suite Lama', NULL, 900000, 2, NULL, 1);
  )sql");
  struct Case {
    const char* list;
    const char* item;
    const char* emptyField;
  };
  // Each list must show exactly the one row and count it in the total. The single read must then
  // answer the NULL column as an empty string, not as JSON null.
  for (const Case& c : {Case{"/api/admin/hotel", "/api/admin/hotel/11111111-1111-4111-8111-111111111111", "address"},
                        Case{"/api/admin/room-types", "/api/admin/room-types/22222222-2222-4222-8222-222222222222",
                             "description"}}) {
    SCOPED_TRACE(c.list);
    Json d = body(client_->Get(c.list, adminKey()))["data"];
    ASSERT_EQ(d["items"].size(), 1u);
    EXPECT_EQ(d["pagination"]["total"], 1);
    auto one = client_->Get(c.item, adminKey());
    ASSERT_EQ(one->status, 200) << one->body;
    EXPECT_EQ(body(one)["data"][c.emptyField], "");
  }
}

TEST_F(MasterDataTest, PagingValuesFallBackAsDocumented) {
  // seq_1_to_45 is a virtual table of MariaDB's Sequence engine that yields the numbers 1 to 45.
  // All rows share one created_at, so the check at the end that "Hotel 45" comes first cannot be
  // met by the timestamp alone. With 20 per page, 45 rows fill two pages and leave 5 for the
  // third.
  db_->execScript(
      "INSERT INTO hotels (uuid, name, slug, address, city, province, phone, email, description, star_rating, active, "
      "created_at, updated_at) SELECT CONCAT('u-', seq), CONCAT('Hotel ', seq), 's', '', '', '', '', '', '', 3, 1, "
      "'2026-01-01 00:00:00', '2026-01-01 00:00:00' FROM seq_1_to_45");
  struct Case {
    const char* query;
    int64_t page, perPage;
    size_t items;
  };
  // A per_page outside 1 to 100, or one that is not a number, falls back to 20 and is not clamped:
  // 101 gives 20, not 100. A page below 1 becomes 1, but a page past the end is kept as asked, so
  // page 4 of 3 answers with no items.
  const Case cases[] = {
      {"", 1, 20, 20},
      {"?per_page=100", 1, 100, 45},
      {"?per_page=101", 1, 20, 20},
      {"?per_page=0", 1, 20, 20},
      {"?per_page=banyak", 1, 20, 20},
      {"?page=0", 1, 20, 20},
      {"?page=-3", 1, 20, 20},
      {"?page=3", 3, 20, 5},
      {"?page=4", 4, 20, 0},
  };
  for (const auto& c : cases) {
    auto r = client_->Get(std::string("/api/admin/hotel") + c.query, adminKey());
    ASSERT_TRUE(r);
    Json d = body(r)["data"];
    EXPECT_EQ(d["pagination"]["page"], c.page) << c.query;
    EXPECT_EQ(d["pagination"]["per_page"], c.perPage) << c.query;
    EXPECT_EQ(d["pagination"]["total"], 45) << c.query;
    // Division rounded up: (45 + 19) / 20 is 3 pages, and (45 + 99) / 100 is 1.
    EXPECT_EQ(d["pagination"]["total_pages"], (45 + c.perPage - 1) / c.perPage) << c.query;
    EXPECT_EQ(d["items"].size(), c.items) << c.query;
    // A JSON null also has size 0, so for the empty page 4 the size check alone would not notice
    // null in place of [].
    EXPECT_TRUE(d["items"].is_array());
  }
  // Newest first for hotels.
  auto first = body(client_->Get("/api/admin/hotel", adminKey()))["data"]["items"][0];
  EXPECT_EQ(first["name"], "Hotel 45");
}

// The create answer writes timestamps with a space between date and time, while a later read of
// the same hotel uses the T and Z form. Both are pinned here, so a change that unifies them breaks
// this test.
TEST_F(MasterDataTest, HotelCreateTrimsSlugsAndAnswersSpaceFormThenReadsRfc3339) {
  auto r = post("/api/admin/hotel", {{"name", "  Grand Ballroom & Spa  "}, {"email", "spa@velmora.id"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  Json d = body(r)["data"];
  EXPECT_EQ(d["name"], "Grand Ballroom & Spa");
  EXPECT_EQ(d["slug"], "grand-ballroom--spa");
  EXPECT_EQ(d["created_at"], "2026-01-01 00:00:00");
  EXPECT_EQ(d["active"], true);
  // Collects the keys in the order they are iterated, so the comparison fixes the order of the
  // fields as well as their names. A new field in the answer has to be added to this list.
  std::vector<std::string> fields;
  for (auto& [k, v] : d.items()) fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "uuid", "name", "slug", "address", "city", "province", "phone",
                                              "email", "description", "star_rating", "active", "created_at",
                                              "updated_at"}));
  EXPECT_NE(r->body.find("Grand Ballroom \\u0026 Spa"), std::string::npos);

  auto show = client_->Get("/api/admin/hotel/" + d["uuid"].get<std::string>(), adminKey());
  EXPECT_EQ(body(show)["data"]["created_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(body(show)["data"]["id"], d["id"]);
}

// The table runs from unreadable bodies, through the field rules, to the duplicate check and the
// accepted bodies. A number sent as a string, or a fraction for star_rating, counts as an
// unreadable body and gives 400, while a whole number out of range gives 422.
TEST_F(MasterDataTest, HotelValidationInOrder) {
  createHotel("Velmora Tarunga");
  // One length on each side of the limit: 255 is accepted and 256 is refused.
  std::string n255(255, 'a'), n256(256, 'b');
  struct Case {
    std::string body;
    int status;
    const char* code;
    const char* message;
  };
  // The body with a blank name and 9 stars breaks two rules, and the message about the name shows
  // which is checked first. Stars may be 0 to 5, so both ends are accepted while -1 and 6 are
  // refused. The duplicate case relies on the hotel created at the top of the test.
  const std::vector<Case> cases = {
      {"{bad", 400, "INVALID_JSON", "Request body tidak valid."},
      {R"({"name":"X","star_rating":"5"})", 400, "INVALID_JSON", "Request body tidak valid."},
      {R"({"name":"X","star_rating":4.5})", 400, "INVALID_JSON", "Request body tidak valid."},
      {R"({"name":"   ","star_rating":9})", 422, "VALIDATION_ERROR", "Nama hotel tidak boleh kosong."},
      {"{\"name\":\"" + n256 + "\"}", 422, "VALIDATION_ERROR", "Nama hotel terlalu panjang."},
      {R"({"name":"Y","star_rating":6})", 422, "VALIDATION_ERROR", "Star rating tidak valid."},
      {R"({"name":"Y","star_rating":-1})", 422, "VALIDATION_ERROR", "Star rating tidak valid."},
      {R"({"name":"Velmora Tarunga"})", 422, "DUPLICATE_NAME", "Nama hotel sudah digunakan."},
      {"{\"name\":\"" + n255 + "\"}", 201, nullptr, nullptr},
      {R"({"name":"Lima","star_rating":5})", 201, nullptr, nullptr},
      {R"({"name":"Nol","star_rating":0})", 201, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = client_->Post("/api/admin/hotel", adminKey(), c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body.substr(0, 60);
    // A null code marks an accepted body, whose answer has no error to read.
    if (c.code) {
      EXPECT_EQ(code(r), c.code) << c.body.substr(0, 60);
      EXPECT_EQ(body(r)["error"]["message"], c.message);
    }
  }
}

// Follows two hotels through replacement and deletion. Hotel a takes the refused and accepted
// names, while b keeps its name, gets rooms and is deleted at the end, so its name can be tried
// once more.
TEST_F(MasterDataTest, HotelReplaceDeleteAndTheRoomGuard) {
  std::string a = createHotel("Velmora A");
  std::string b = createHotel("Velmora B");
  // Replace: the length a create accepts, duplicate among the others, missing fields become empty.
  auto r = put("/api/admin/hotel/" + a, {{"name", std::string(256, 'x')}});
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(body(r)["error"]["message"], "Nama hotel terlalu panjang.");
  EXPECT_EQ(body(r)["error"]["field"], "name");
  r = put("/api/admin/hotel/" + a, {{"name", std::string(255, 'x')}});
  EXPECT_EQ(r->status, 200);
  // createHotel had set the city to "Tarunga"; a replace that leaves it out clears it and does not
  // keep the old value.
  EXPECT_EQ(body(r)["data"]["city"], "");
  // The message for a replace speaks of another hotel and differs from the one a create gives for
  // a taken name.
  r = put("/api/admin/hotel/" + a, {{"name", "Velmora B"}});
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(body(r)["error"]["message"], "Nama hotel sudah digunakan oleh hotel lain.");
  r = put("/api/admin/hotel/" + b, {{"name", "Velmora B"}, {"city", "Kota"}});  // its own name is fine
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["data"]["updated_at"], "2026-01-01T00:00:00Z");
  r = put("/api/admin/hotel/nope", {{"name", "Z"}});
  EXPECT_EQ(r->status, 404);

  // A hotel with two live rooms cannot be deleted until both rooms are gone.
  std::string type = createRoomType("Deluxe");
  // Both rooms use hotel b and the same room type, so they block the deletion of either one, and
  // both details below report the count 2.
  std::string r1 = body(createRoom(b, type, "101"))["data"]["uuid"];
  std::string r2 = body(createRoom(b, type, "102"))["data"]["uuid"];
  r = client_->Delete("/api/admin/hotel/" + b, adminKey());
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(code(r), "HAS_ROOMS");
  EXPECT_EQ(body(r)["error"]["detail"], "Hotel ini memiliki 2 kamar aktif. Hapus semua kamar terlebih dahulu.");
  r = client_->Delete("/api/admin/room-types/" + type, adminKey());
  EXPECT_EQ(code(r), "HAS_ROOMS");
  EXPECT_EQ(body(r)["error"]["detail"], "Room Type ini digunakan oleh 2 kamar aktif.");
  // Once these two are deleted they no longer count as active, which is what lets the hotel go in
  // the next step.
  for (const auto& room : {r1, r2}) EXPECT_EQ(client_->Delete("/api/admin/rooms/" + room, adminKey())->status, 200);
  r = client_->Delete("/api/admin/hotel/" + b, adminKey());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["data"]["message"], "Hotel dengan UUID '" + b + "' berhasil dihapus.");
  // A deleted hotel behaves as if it were absent: a second deletion and a read both answer 404.
  EXPECT_EQ(client_->Delete("/api/admin/hotel/" + b, adminKey())->status, 404);
  EXPECT_EQ(client_->Get("/api/admin/hotel/" + b, adminKey())->status, 404);
  // The deleted hotel's name is free again.
  EXPECT_EQ(post("/api/admin/hotel", {{"name", "Velmora B"}})->status, 201);
}

// The item route looks for the uuid before the method. POST to "/api/admin/hotel/" gives 400 for
// the absent uuid, although POST to "/api/admin/hotel/x" gives 405, so POST is not allowed there
// in any case.
TEST_F(MasterDataTest, ItemRoutesCheckUuidAndMethodFirst) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"POST", "/api/admin/hotel/", 400, "UUID hotel tidak ditemukan di URL."},
      {"GET", "/api/admin/room-types/", 400, "UUID room type tidak ditemukan di URL."},
      {"DELETE", "/api/admin/rooms/", 400, "UUID room tidak ditemukan di URL."},
      {"POST", "/api/admin/hotel/x", 405, "Method tidak diizinkan."},
      {"PATCH", "/api/admin/hotel", 405, "Method tidak diizinkan."},
      {"DELETE", "/api/admin/room-types", 405, "Method tidak diizinkan."},
  };
  for (const auto& c : cases) {
    // The request is assembled by hand because the method varies by row. Headers must include the
    // admin key, as in the helpers.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = adminKey();
    auto r = client_->send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(body(r)["error"]["message"], c.message) << c.method << " " << c.path;
  }
  auto r = client_->Patch("/api/admin/hotel", adminKey(), "", "application/json");
  EXPECT_EQ(body(r)["error"]["detail"], "Method PATCH tidak didukung untuk endpoint ini.");
}

// Room types are listed in the order they were created, the reverse of hotels. "Superior" is
// created first and must come first, which also rules out sorting by name, since "Deluxe" would
// then lead. The search matches inside a name: "lux" finds "Deluxe".
TEST_F(MasterDataTest, RoomTypesListOldestFirstAndValidate) {
  createRoomType("Superior");
  createRoomType("Deluxe");
  auto r = client_->Get("/api/admin/room-types?search=lux", adminKey());
  Json d = body(r)["data"];
  ASSERT_EQ(d["items"].size(), 1u);
  EXPECT_EQ(d["items"][0]["name"], "Deluxe");
  EXPECT_EQ(d["items"][0]["base_price"], 750000);
  d = body(client_->Get("/api/admin/room-types", adminKey()))["data"];
  EXPECT_EQ(d["items"][0]["name"], "Superior");

  struct Case {
    Json body;
    const char* message;
  };
  // The last two bodies have no base_price and still get as far as the capacity and duplicate
  // checks, so an absent price is not refused ahead of them.
  const Case cases[] = {
      {{{"name", " "}, {"capacity", 2}}, "Nama room type tidak boleh kosong."},
      {{{"name", "X"}, {"base_price", -1}, {"capacity", 2}}, "Harga dasar tidak valid."},
      {{{"name", "X"}, {"capacity", 0}}, "Kapasitas tidak valid."},
      {{{"name", "Deluxe"}, {"capacity", 2}}, "Nama room type sudah digunakan."},
  };
  for (const auto& c : cases) {
    auto res = post("/api/admin/room-types", c.body);
    EXPECT_EQ(res->status, 422) << c.body.dump();
    EXPECT_EQ(body(res)["error"]["message"], c.message);
  }
}

// A replace trims the name and empties the fields left out, as for hotels, and keeps its own rules
// for capacity and taken names. After "Deluxe" is deleted the total drops to 1, so deleted types
// are not counted.
TEST_F(MasterDataTest, RoomTypeReplaceAndDelete) {
  std::string superior = createRoomType("Superior");
  std::string deluxe = createRoomType("Deluxe");
  auto r = put("/api/admin/room-types/" + superior, {{"name", " Superior Twin "}, {"base_price", 900000}, {"capacity", 3}});
  ASSERT_EQ(r->status, 200) << r->body;
  Json d = body(r)["data"];
  EXPECT_EQ(d["name"], "Superior Twin");
  EXPECT_EQ(d["capacity"], 3);
  EXPECT_EQ(d["amenities"], "");
  EXPECT_EQ(d["created_at"], "2026-01-01T00:00:00Z");
  r = put("/api/admin/room-types/" + superior, {{"name", "Deluxe"}, {"capacity", 1}});
  EXPECT_EQ(body(r)["error"]["message"], "Nama room type sudah digunakan oleh room type lain.");
  r = put("/api/admin/room-types/" + superior, {{"name", "X"}, {"capacity", 0}});
  EXPECT_EQ(body(r)["error"]["message"], "Kapasitas tidak valid.");
  r = client_->Delete("/api/admin/room-types/" + deluxe, adminKey());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["data"]["message"], "Room Type dengan UUID '" + deluxe + "' berhasil dihapus.");
  EXPECT_EQ(client_->Get("/api/admin/room-types/" + deluxe, adminKey())->status, 404);
  EXPECT_EQ(body(client_->Get("/api/admin/room-types", adminKey()))["data"]["pagination"]["total"], 1);
}

TEST_F(MasterDataTest, RoomsCreateDefaultsJoinsAndDuplicates) {
  std::string h1 = createHotel("Velmora Satu");
  std::string h2 = createHotel("Velmora Dua");
  // The half is exact in binary floating point, so the price can be compared for equality after
  // its trip through the database.
  std::string t = createRoomType("Deluxe", 1250000.5);
  // The spaces around the number are trimmed before it is stored, which is why plain "101" is a
  // duplicate in this hotel a few lines below. Status and floor are left out to show their
  // defaults, available and 1.
  auto r = createRoom(h1, t, " 101 ");
  ASSERT_EQ(r->status, 201) << r->body;
  Json room = body(r)["data"];
  EXPECT_EQ(room["number"], "101");
  EXPECT_EQ(room["status"], "available");
  EXPECT_EQ(room["floor"], 1);
  EXPECT_EQ(room["hotel_name"], "Velmora Satu");
  EXPECT_EQ(room["room_type_name"], "Deluxe");
  EXPECT_EQ(room["base_price"], 1250000.5);
  EXPECT_EQ(room["created_at"], "2026-01-01T00:00:00Z");

  EXPECT_EQ(code(createRoom(h1, t, "101")), "DUPLICATE_ROOM_NUMBER");
  EXPECT_EQ(createRoom(h2, t, "101")->status, 201);  // another hotel may use the number

  struct Case {
    std::string hotel, type, number;
    Json extra;
    const char* code;
    const char* message;
  };
  // Blank values are refused before anything is looked up. An unknown hotel or room type named in
  // the body gives 422 with its own code, not the 404 used when the uuid in the path is unknown.
  const std::vector<Case> cases = {
      {h1, t, "  ", {}, "VALIDATION_ERROR", "Nomor kamar tidak boleh kosong."},
      {"", t, "9", {}, "VALIDATION_ERROR", "Hotel UUID tidak boleh kosong."},
      {h1, "", "9", {}, "VALIDATION_ERROR", "Room Type UUID tidak boleh kosong."},
      {h1, t, "9", {{"status", "cleaning"}}, "VALIDATION_ERROR", "Status tidak valid."},
      {"nope", t, "9", {}, "HOTEL_NOT_FOUND", "Hotel tidak ditemukan."},
      {h1, "nope", "9", {}, "ROOM_TYPE_NOT_FOUND", "Room Type tidak ditemukan."},
  };
  for (const auto& c : cases) {
    // An extra written as {} is JSON null, so it is turned into an empty object before createRoom
    // walks through its members.
    auto res = createRoom(c.hotel, c.type, c.number, c.extra.is_null() ? Json::object() : c.extra);
    EXPECT_EQ(res->status, 422) << c.message;
    EXPECT_EQ(code(res), c.code) << c.message;
    EXPECT_EQ(body(res)["error"]["message"], c.message);
  }

  // Deleting the first 101 frees its number in that hotel.
  EXPECT_EQ(client_->Delete("/api/admin/rooms/" + room["uuid"].get<std::string>(), adminKey())->status, 200);
  EXPECT_EQ(createRoom(h1, t, "101")->status, 201);
}

// A replace treats absent fields in two ways: the hotel and the room type keep their values, while
// status, floor and notes go back to their defaults.
TEST_F(MasterDataTest, RoomReplaceKeepsReferencesAndResetsStatus) {
  std::string h1 = createHotel("Velmora Satu");
  std::string h2 = createHotel("Velmora Dua");
  std::string t = createRoomType("Deluxe");
  // Status, floor and notes all start at values other than their defaults, otherwise the resets
  // checked below would not show.
  std::string u = body(createRoom(h1, t, "201", {{"status", "occupied"}, {"floor", 2}, {"notes", "view"}}))["data"]["uuid"];
  createRoom(h1, t, "202");

  auto r = put("/api/admin/rooms/" + u, {{"number", "201"}});
  ASSERT_EQ(r->status, 200) << r->body;
  Json d = body(r)["data"];
  EXPECT_EQ(d["hotel_name"], "Velmora Satu");
  EXPECT_EQ(d["status"], "available");  // no status resets it
  EXPECT_EQ(d["floor"], 1);
  EXPECT_EQ(d["notes"], "");

  // Here a hotel_uuid is given, so it is looked up; leaving it out would have kept the current
  // hotel.
  r = put("/api/admin/rooms/" + u, {{"number", "201"}, {"hotel_uuid", "nope"}});
  EXPECT_EQ(code(r), "HOTEL_NOT_FOUND");
  EXPECT_FALSE(body(r)["error"].contains("detail"));
  r = put("/api/admin/rooms/" + u, {{"number", "202"}});
  EXPECT_EQ(code(r), "DUPLICATE_ROOM_NUMBER");
  // The number refused just before is accepted together with a new hotel, so the duplicate check
  // uses the hotel the room moves to, not the one it leaves.
  r = put("/api/admin/rooms/" + u, {{"number", "202"}, {"hotel_uuid", h2}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["data"]["hotel_name"], "Velmora Dua");
  r = put("/api/admin/rooms/" + u, {{"number", "202"}, {"status", "dirty"}});
  EXPECT_EQ(body(r)["error"]["detail"], "Status harus: available, occupied, maintenance, atau out_of_order.");
  EXPECT_EQ(put("/api/admin/rooms/nope", {{"number", "1"}})->status, 404);
}

// The rooms are created out of order so that insertion order cannot pass for the sorted one. Hotel
// "Grand Dua" has the later id but the earlier name, so its room 301 coming last shows that hotels
// are ordered by id and not by name.
TEST_F(MasterDataTest, RoomListFiltersSearchAndOrder) {
  std::string h1 = createHotel("Velmora Satu");
  std::string h2 = createHotel("Grand Dua");
  std::string t = createRoomType("Deluxe");
  createRoom(h2, t, "301", {{"floor", 3}});
  createRoom(h1, t, "102", {{"floor", 1}, {"status", "out_of_order"}});
  createRoom(h1, t, "201", {{"floor", 2}});
  createRoom(h1, t, "101", {{"floor", 1}});

  // Returns just the room numbers in the order of the answer; the query must bring its own "?".
  auto numbers = [&](const std::string& query) {
    Json d = body(client_->Get("/api/admin/rooms" + query, adminKey()))["data"];
    std::vector<std::string> out;
    for (auto& item : d["items"]) out.push_back(item["number"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(numbers(""), (V{"101", "102", "201", "301"}));  // hotel id, floor, number
  EXPECT_EQ(numbers("?status=out_of_order"), (V{"102"}));
  EXPECT_EQ(numbers("?status=cleaning"), (V{"101", "102", "201", "301"}));  // unknown status ignored
  EXPECT_EQ(numbers("?hotel_uuid=" + h2), (V{"301"}));
  // An unknown hotel still filters and leaves nothing, unlike an unknown status, which is ignored
  // and leaves the whole list.
  EXPECT_EQ(numbers("?hotel_uuid=nope"), V{});
  // The search looks at the hotel's name as well as the room number: "Grand" finds 301, and "20"
  // finds 201 but not 102.
  EXPECT_EQ(numbers("?search=Grand"), (V{"301"}));
  EXPECT_EQ(numbers("?search=20"), (V{"201"}));
  // Two per page splits the sorted list into 101 and 102, then 201 and 301.
  EXPECT_EQ(numbers("?room_type_uuid=" + t + "&per_page=2&page=2"), (V{"201", "301"}));
  Json p = body(client_->Get("/api/admin/rooms?hotel_uuid=nope", adminKey()))["data"]["pagination"];
  EXPECT_EQ(p["total"], 0);
  EXPECT_EQ(p["total_pages"], 0);
}

// Create and replace hold every value to what its column stores (db/panel_schema.sql) and to the
// resource's rules: a value that does not fit is refused with 422 naming the field, nothing is
// written, and no answer carries the database's own text. Values at the limit are accepted.
TEST_F(MasterDataTest, CreateAndReplaceShareTheColumnLimits) {
  // These three items are the targets of the replace requests. Their names differ from those in
  // the base bodies, so a create with a base body does not collide with them.
  const std::string hotel = createHotel("Hotel Induk");
  const std::string type = createRoomType("Tipe Induk");
  const std::string room = body(createRoom(hotel, type, "R-Induk"))["data"]["uuid"];
  // What the loop needs to run one case against either route: where to create, which existing item
  // to replace, a body that passes, and the table whose rows are counted.
  struct Resource {
    const char* name;
    std::string collection, item;
    Json base;         // a valid body
    const char* table;
  };
  const std::vector<Resource> resources = {
      {"hotel", "/api/admin/hotel", "/api/admin/hotel/" + hotel, {{"name", "Hotel Uji"}}, "hotels"},
      {"room-types", "/api/admin/room-types", "/api/admin/room-types/" + type,
       {{"name", "Tipe Uji"}, {"base_price", 100}, {"capacity", 2}}, "room_types"},
      {"rooms", "/api/admin/rooms", "/api/admin/rooms/" + room,
       {{"hotel_uuid", hotel}, {"room_type_uuid", type}, {"number", "N-1"}}, "rooms"},
  };
  // One byte more than a TEXT column holds, which is 65535.
  const std::string text65536(65536, 't');
  // A null detail means the detail is not compared, not that the answer has none.
  struct Case {
    const char* resource;
    Json change;        // merged into the resource's valid body
    const char* field;  // nullptr: accepted
    const char* message;
    const char* detail;
  };
  // Most refused texts are one past their limit: the email is 187 letters plus the 5 of "@x.id",
  // so 192 against 191. 99999999999 does not fit a 32-bit integer, so it must be caught before it
  // is narrowed or stored. 10000000000000.0 is the next whole number above the largest price,
  // 9999999999999.99.
  const std::vector<Case> cases = {
      {"hotel", {{"name", std::string(256, 'n')}}, "name", "Nama hotel terlalu panjang.",
       "Field 'name' maksimal 255 karakter."},
      {"hotel", {{"name", std::string(300, 'n')}}, "name", "Nama hotel terlalu panjang.", nullptr},
      {"hotel", {{"city", std::string(192, 'c')}}, "city", "Kota terlalu panjang.", "Field 'city' maksimal 191 karakter."},
      {"hotel", {{"province", std::string(192, 'p')}}, "province", "Provinsi terlalu panjang.", nullptr},
      {"hotel", {{"phone", std::string(65, '1')}}, "phone", "Telepon terlalu panjang.", "Field 'phone' maksimal 64 karakter."},
      {"hotel", {{"email", std::string(187, 'e') + "@x.id"}}, "email", "Email terlalu panjang.", nullptr},
      {"hotel", {{"address", text65536}}, "address", "Alamat terlalu panjang.", "Field 'address' maksimal 65535 byte."},
      {"hotel", {{"description", text65536}}, "description", "Deskripsi terlalu panjang.", nullptr},
      {"hotel", {{"star_rating", 99999999999}}, "star_rating", "Star rating tidak valid.", nullptr},
      {"hotel", {{"star_rating", -1}}, "star_rating", "Star rating tidak valid.", nullptr},
      // Characters count, not bytes: 255 two-byte letters fit, as do 64 characters of phone.
      {"hotel", {{"name", [] { std::string n; for (int i = 0; i < 255; ++i) n += "é"; return n; }()},
                 {"phone", std::string(64, '1')}, {"address", std::string(65535, 'a')}}, nullptr, nullptr, nullptr},
      {"room-types", {{"name", std::string(192, 'n')}}, "name", "Nama room type terlalu panjang.",
       "Field 'name' maksimal 191 karakter."},
      {"room-types", {{"base_price", 1e15}}, "base_price", "Harga dasar tidak valid.",
       "Field 'base_price' maksimal 9999999999999.99."},
      {"room-types", {{"base_price", 10000000000000.0}}, "base_price", "Harga dasar tidak valid.", nullptr},
      {"room-types", {{"base_price", -5}}, "base_price", "Harga dasar tidak valid.", nullptr},
      {"room-types", {{"capacity", 99999999999}}, "capacity", "Kapasitas tidak valid.",
       "Field 'capacity' maksimal 2147483647."},
      {"room-types", {{"capacity", -3}}, "capacity", "Kapasitas tidak valid.", nullptr},
      {"room-types", {{"amenities", text65536}}, "amenities", "Fasilitas terlalu panjang.", nullptr},
      {"room-types", {{"description", text65536}}, "description", "Deskripsi terlalu panjang.", nullptr},
      {"room-types", {{"name", "Tipe Maks"}, {"base_price", 9999999999999.99}, {"capacity", 2147483647}}, nullptr,
       nullptr, nullptr},
      {"rooms", {{"number", std::string(33, '9')}}, "number", "Nomor kamar terlalu panjang.",
       "Field 'number' maksimal 32 karakter."},
      {"rooms", {{"floor", 99999999999}}, "floor", "Lantai tidak valid.", "Field 'floor' maksimal 2147483647."},
      {"rooms", {{"notes", text65536}}, "notes", "Catatan terlalu panjang.", nullptr},
      {"rooms", {{"status", std::string(40, 's')}}, "status", "Status tidak valid.", nullptr},
      {"rooms", {{"number", std::string(32, '8')}, {"floor", 2147483647}}, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The names are compared as std::string because == on two const char* compares addresses. The
    // result is dereferenced at once, so each case must name a resource from the list above.
    const Resource& res = *std::find_if(resources.begin(), resources.end(),
                                        [&](const Resource& r) { return c.resource == std::string(r.name); });
    Json request = res.base;
    for (auto& [k, v] : c.change.items()) request[k] = v;
    for (const bool create : {false, true}) {  // a replace first: an accepted create would take its name
      SCOPED_TRACE(std::string(create ? "POST " : "PUT ") + c.resource + " " + c.change.dump().substr(0, 80));
      // The row count and the item's JSON are taken before the request, so that a refusal can be
      // shown to have changed neither. The count exposes a stray insert, the JSON a partial
      // replace.
      const int64_t before = db_->db().queryInt(std::string("SELECT COUNT(*) FROM ") + res.table).value_or(-1);
      const std::string stored = body(client_->Get(res.item, adminKey()))["data"].dump();
      auto r = create ? post(res.collection, request) : put(res.item, request);
      ASSERT_TRUE(r);
      if (c.field == nullptr) {
        EXPECT_EQ(r->status, create ? 201 : 200) << r->body.substr(0, 300);
        if (!create) {  // put the item back as it was for the next case
          // Without this step the create that follows would be refused as a duplicate, because the
          // item would still hold the same name or number as the body. For rooms the number is
          // enough, since a replace without references keeps the hotel and room type.
          Json restore = res.base;
          restore["name"] = c.resource == std::string("hotel") ? "Hotel Induk" : "Tipe Induk";
          if (c.resource == std::string("rooms")) restore = {{"number", "R-Induk"}};
          EXPECT_LT(put(res.item, restore)->status, 300);
        }
        // The checks below are for refusals, and an accepted create does change the row count.
        continue;
      }
      EXPECT_EQ(r->status, 422) << r->body.substr(0, 300);
      Json e = body(r)["error"];
      EXPECT_EQ(e["code"], "VALIDATION_ERROR");
      EXPECT_EQ(e["field"], c.field);
      EXPECT_EQ(e["message"], c.message);
      if (c.detail) {
        EXPECT_EQ(e["detail"], c.detail);
      }
      EXPECT_EQ(db_->db().queryInt(std::string("SELECT COUNT(*) FROM ") + res.table).value_or(-1), before);
      EXPECT_EQ(body(client_->Get(res.item, adminKey()))["data"].dump(), stored);
    }
  }
}

// Refusals of the resources' own rules name their field too.
TEST_F(MasterDataTest, RuleRefusalsNameTheirField) {
  // The hotel, room type and room made here are what the duplicate cases collide with, and their
  // uuids fill the references that have to be valid.
  const std::string hotel = createHotel("Velmora Satu");
  const std::string type = createRoomType("Deluxe");
  ASSERT_EQ(createRoom(hotel, type, "101")->status, 201);
  struct Case {
    const char* path;
    Json body;
    const char* code;
    const char* field;
  };
  // The field is the key as written in the request, such as hotel_uuid, so a client can tie the
  // refusal to its input. A key left out is treated like a blank one: the room without hotel_uuid
  // gets VALIDATION_ERROR, not HOTEL_NOT_FOUND.
  const Case cases[] = {
      {"/api/admin/hotel", {{"name", " "}}, "VALIDATION_ERROR", "name"},
      {"/api/admin/hotel", {{"name", "Velmora Satu"}}, "DUPLICATE_NAME", "name"},
      {"/api/admin/room-types", {{"name", "Deluxe"}, {"capacity", 1}}, "DUPLICATE_NAME", "name"},
      {"/api/admin/rooms", {{"room_type_uuid", type}, {"number", "1"}}, "VALIDATION_ERROR", "hotel_uuid"},
      {"/api/admin/rooms", {{"hotel_uuid", hotel}, {"number", "1"}}, "VALIDATION_ERROR", "room_type_uuid"},
      {"/api/admin/rooms", {{"hotel_uuid", "nope"}, {"room_type_uuid", type}, {"number", "1"}}, "HOTEL_NOT_FOUND",
       "hotel_uuid"},
      {"/api/admin/rooms", {{"hotel_uuid", hotel}, {"room_type_uuid", "nope"}, {"number", "1"}}, "ROOM_TYPE_NOT_FOUND",
       "room_type_uuid"},
      {"/api/admin/rooms", {{"hotel_uuid", hotel}, {"room_type_uuid", type}, {"number", "101"}}, "DUPLICATE_ROOM_NUMBER",
       "number"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << c.body.dump();
    EXPECT_EQ(body(r)["error"]["code"], c.code) << c.body.dump();
    EXPECT_EQ(body(r)["error"]["field"], c.field) << c.body.dump();
  }
}

// "%", "_" and the escape character in a search word match only themselves.
TEST_F(MasterDataTest, SearchMatchesWildcardCharactersLiterally) {
  // Each name with a special character has a twin that would match too if the character acted as a
  // wildcard or was dropped, such as "Villa_Satu" and "VillaXSatu".
  for (const char* name : {"Diskon 100% Hotel", "Diskon 1000 Hotel", "Villa_Satu", "VillaXSatu", "Pondok!Indah",
                           "Pondok Indah", "Rumah\\Kita", "Rumah Kita"})
    createHotel(name, "Kota");
  auto names = [&](const std::string& search) {
    // Passing the word as a parameter lets httplib encode it for the URL; a bare "%" pasted into
    // the path would read as the start of an escape.
    httplib::Params params{{"search", search}};
    Json items = body(client_->Get("/api/admin/hotel", params, adminKey()))["data"]["items"];
    // A set leaves the list order out of the comparison. The eight hotels fit on the default page
    // of 20, so no match can hide on a second page.
    std::set<std::string> out;
    for (auto& item : items) out.insert(item["name"]);
    return out;
  };
  using S = std::set<std::string>;
  struct Case {
    const char* search;
    S names;
  };
  // As a pattern, "0% H" would also match "Diskon 1000 Hotel", and "%%" would match every name;
  // taken literally, "%%" matches none, since no name has two percent signs in a row. "Diskon"
  // shows that an ordinary word still finds both twins.
  const Case cases[] = {
      {"%", S{"Diskon 100% Hotel"}},
      {"100%", S{"Diskon 100% Hotel"}},
      {"0% H", S{"Diskon 100% Hotel"}},
      {"_", S{"Villa_Satu"}},
      {"a_S", S{"Villa_Satu"}},
      {"!", S{"Pondok!Indah"}},
      {"k!I", S{"Pondok!Indah"}},
      {"\\", S{"Rumah\\Kita"}},
      {"%%", S{}},
      {"Diskon", S{"Diskon 100% Hotel", "Diskon 1000 Hotel"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.search), c.names) << c.search;
}

// A second database keeps the triggers and the renamed column away from MasterDataTest, whose
// inserts and room type queries would fail with them in place.
inline constexpr char kDbErrorsDb[] = "admin_db_errors";

// Statements the database refuses (here by triggers and a renamed column, in a database of this
// suite's own) answer 500 with a fixed detail; the database's text goes to the console only.
class DatabaseErrorTest : public DatabaseSuite<kDbErrorsDb> {
 protected:
  // Same order as in MasterDataTest: base first, then the skip check, then the server.
  void SetUp() override {
    DatabaseSuite::SetUp();
    if (IsSkipped()) return;
    start(&db_->db());
  }
};

TEST_F(DatabaseErrorTest, AnswersCarryNoDatabaseText) {
  // A marker planted in the database's error texts. Finding it in an answer means the text leaked,
  // and finding it in the log means the text was recorded.
  const std::string secret = "rahasia-skema-panel";
  // Has to be created before the triggers exist, because inserts into hotels fail afterwards.
  auto hotel = client_->Post("/api/admin/hotel", adminKey(), Json{{"name", "Velmora"}}.dump(), "application/json");
  ASSERT_EQ(hotel->status, 201);
  const std::string uuid = body(hotel)["data"]["uuid"];
  // The update trigger also stops the deletion, since deleting a hotel is an UPDATE of its row.
  // Each trigger body is a single statement, so the script needs no BEGIN and END. The column
  // takes the first seven characters of the marker, "rahasia", because a hyphen is not allowed in
  // an unquoted identifier.
  db_->execScript(
      "CREATE TRIGGER hotels_no_insert BEFORE INSERT ON hotels FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = '" + secret + " insert';"
      "CREATE TRIGGER hotels_no_update BEFORE UPDATE ON hotels FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = '" + secret + " update';"
      "CREATE TRIGGER configs_no_insert BEFORE INSERT ON hotel_configs FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = '" + secret + " config';"
      "ALTER TABLE room_types RENAME COLUMN amenities TO amenities_" + secret.substr(0, 7) + ";");
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    const char* message;
  };
  // One statement of each kind: insert, update, soft delete, a select that names the renamed
  // column, and the write of a configuration value.
  const std::vector<Case> cases = {
      {"POST", "/api/admin/hotel", R"({"name":"Baru"})", "Gagal menyimpan hotel."},
      {"PUT", "/api/admin/hotel/" + uuid, R"({"name":"Ganti"})", "Gagal memperbarui hotel."},
      {"DELETE", "/api/admin/hotel/" + uuid, "", "Gagal menghapus hotel."},
      {"GET", "/api/admin/room-types", "", "Gagal mengambil data room type."},
      {"PUT", "/api/admin/hotel-config/baru", R"({"value":"x"})", "Gagal menyimpan konfigurasi baru."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = adminKey();
    req.body = c.body;
    // DELETE and GET have no body here, so they get no content type either.
    if (!c.body.empty()) req.set_header("Content-Type", "application/json");
    auto r = client_->send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body.find(secret), std::string::npos) << r->body;
    // The renamed column needs its own check: the database complains about the old name
    // "amenities" that the query used, and that text does not contain the marker.
    EXPECT_EQ(r->body.find("amenities"), std::string::npos) << r->body;
    Json e = body(r)["error"];
    EXPECT_EQ(e["code"], "DB_ERROR");
    EXPECT_EQ(e["message"], c.message);
    EXPECT_EQ(e["detail"], "Terjadi kesalahan pada database; rinciannya dicatat di log server.");
    // The log line starts with the same message the client gets and then adds the database's text,
    // so the two can be matched. sink_ gathers the output of all cases, and the message tells them
    // apart.
    EXPECT_TRUE(sink_.contains(std::string("[ADMIN-API][ERROR] ") + c.message + " Database: ")) << sink_.text();
  }
  // Shows that the triggers really fired and that their text reached the log, so its absence from
  // the answers is not just because no such text existed.
  EXPECT_TRUE(sink_.contains(secret + " insert"));
  EXPECT_TRUE(sink_.contains(secret + " update"));
  EXPECT_TRUE(sink_.contains(secret + " config"));
  // The failed deletion left the hotel in place.
  EXPECT_EQ(db_->db().queryInt("SELECT COUNT(*) FROM hotels WHERE active = 1").value_or(-1), 1);
}

}  // namespace
}  // namespace velmora::admin::testing
