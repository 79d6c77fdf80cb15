// Hotel configuration routes against the real database.
#include "admin_fixture.hpp"

namespace velmora::admin::testing {
namespace {

// Checks over real HTTP how the hotel configuration routes list, read, update and create rows of
// hotel_configs. Before a test runs, the fixture empties the tables and starts a server over the
// suite's database; the test then sends requests through client_ and judges both the JSON answer
// and what the table holds. seed() and valueOf() reach the table directly, past the API, so a
// wrong answer and a wrong write show up separately.
inline constexpr char kHotelConfigDb[] = "admin_hotel_config";

class HotelConfigTest : public DatabaseSuite<kHotelConfigDb> {
 protected:
  // The skip in the base SetUp returns only from that function, so this one must check for itself:
  // going on without a database would dereference a null db_.
  void SetUp() override {
    DatabaseSuite::SetUp();
    if (IsSkipped()) return;
    start(&db_->db());
  }
  // Key and value are pasted into the statement as they are, so pass only text without quotes or
  // backslashes. The label is derived from the key: "wifi" gets "Label wifi".
  void seed(const std::string& key, const std::string& value) {
    db_->execScript("INSERT INTO hotel_configs (`key`, value, label, description, updated_at) VALUES ('" + key + "', '" +
                    value + "', 'Label " + key + "', 'Desc', '2026-01-01 08:00:00')");
  }
  std::string valueOf(const std::string& key) {
    auto row = db_->db().queryOne("SELECT value FROM hotel_configs WHERE `key` = ?", {key});
    return row && *row ? (*row)->text(size_t{0}) : "<none>";
  }

};

TEST_F(HotelConfigTest, EmptyTableListsEmptyObjectAndArray) {
  for (const char* path : {"/api/admin/hotel-config", "/api/admin/hotel-config/"}) {
    auto r = client_->Get(path, adminKey());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    Json b = body(r);
    // An empty table must still give {} and []; a JSON null would not compare equal to either.
    EXPECT_EQ(b["data"]["configs"], Json::object());
    EXPECT_EQ(b["data"]["list"], Json::array());
  }
}

TEST_F(HotelConfigTest, ListsByIdAndMapsByKeyWithRecordFieldOrder) {
  // Seeded against the alphabet so the two orders differ: the list keeps zeta, alpha (by id), the
  // map gives alpha, zeta (by key).
  seed("zeta", "1");
  seed("alpha", "2");
  db_->execScript("INSERT INTO hotel_configs (`key`, value, label, description, updated_at) "
                  "VALUES ('broken', NULL, 'x', 'y', '2026-01-01 08:00:00')");
  auto r = client_->Get("/api/admin/hotel-config/", adminKey());
  ASSERT_TRUE(r);
  Json d = body(r)["data"];
  ASSERT_EQ(d["list"].size(), 2u);  // the row with a NULL value is left out
  EXPECT_EQ(d["list"][0]["key"], "zeta");
  EXPECT_EQ(d["list"][1]["key"], "alpha");
  std::vector<std::string> mapKeys, fields;
  for (auto& [k, v] : d["configs"].items()) mapKeys.push_back(k);
  EXPECT_EQ(mapKeys, (std::vector<std::string>{"alpha", "zeta"}));
  for (auto& [k, v] : d["list"][0].items()) fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "key", "value", "label", "description", "updated_at"}));
  // The stored time is only reformatted: 08:00:00 stays 08:00:00, with no shift between zones.
  EXPECT_EQ(d["list"][0]["updated_at"], "2026-01-01T08:00:00Z");
}

TEST_F(HotelConfigTest, ReadOneTrimsTheDecodedKeyAndReportsMissingKeys) {
  seed("jam_checkin", "14:00");
  // Each %20 decodes to a blank, so the key arrives as " jam_checkin " and is found only once
  // trimmed.
  auto r = client_->Get("/api/admin/hotel-config/%20jam_checkin%20", adminKey());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["data"]["value"], "14:00");

  r = client_->Get("/api/admin/hotel-config/nope", adminKey());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  Json e = body(r)["error"];
  EXPECT_EQ(e["code"], "NOT_FOUND");
  EXPECT_EQ(e["message"], "Konfigurasi tidak ditemukan.");
  EXPECT_EQ(e["detail"], "Config key 'nope' tidak ada.");
}

TEST_F(HotelConfigTest, OtherMethodsAre405OnBothPaths) {
  // The table is empty, so key "x" does not exist; a 405 rather than a 404 shows that the method
  // is judged before the key is looked up.
  for (const char* path : {"/api/admin/hotel-config", "/api/admin/hotel-config/x"}) {
    auto r = client_->Delete(path, adminKey());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(body(r)["error"]["code"], "METHOD_NOT_ALLOWED");
    EXPECT_EQ(body(r)["error"]["detail"], "Method DELETE tidak didukung.");
  }
}

TEST_F(HotelConfigTest, BulkUpdateSortsKeysIntoUpdatedAndNotFound) {
  seed("wifi", "old");
  // One existing key, one unknown and one of blanks only: the last appears in neither list of the
  // answer.
  auto r = client_->Put("/api/admin/hotel-config", adminKey(),
                        R"({"updates":{"wifi":"  new  ","missing":"x","   ":"y"}})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  Json d = body(r)["data"];
  EXPECT_EQ(d["updated"], Json::array({"wifi"}));
  EXPECT_EQ(d["not_found"], Json::array({"missing"}));
  EXPECT_EQ(d["message"], "1 konfigurasi berhasil diperbarui.");
  EXPECT_EQ(valueOf("wifi"), "  new  ");  // the value is stored untrimmed
  EXPECT_EQ(valueOf("missing"), "<none>");  // never creates rows

  // Writing the stored value again still counts as updated, not as missing.
  r = client_->Put("/api/admin/hotel-config", adminKey(), R"({"updates":{"wifi":"  new  "}})", "application/json");
  EXPECT_EQ(body(r)["data"]["updated"], Json::array({"wifi"}));
}

TEST_F(HotelConfigTest, BulkUpdateBodyErrors) {
  struct Case {
    const char* body;
    const char* code;
  };
  // A value that is not a string counts as malformed JSON, whereas an empty "updates" and an
  // absent one are both reported as empty.
  const Case cases[] = {
      {"", "INVALID_JSON"},
      {"{", "INVALID_JSON"},
      {R"({"updates":{"a":1}})", "INVALID_JSON"},
      {R"({"updates":{}})", "EMPTY_UPDATES"},
      {R"({"other":true})", "EMPTY_UPDATES"},
  };
  for (const auto& c : cases) {
    auto r = client_->Put("/api/admin/hotel-config", adminKey(), c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_EQ(body(r)["error"]["code"], c.code) << c.body;
  }
}

TEST_F(HotelConfigTest, SingleUpdateChangesOrCreatesAndAnswersTheRow) {
  seed("wifi", "old");
  auto r = client_->Put("/api/admin/hotel-config/wifi", adminKey(), R"({"value":"new"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["data"]["value"], "new");
  EXPECT_EQ(body(r)["data"]["label"], "Label wifi");

  // The same value again within the same second changes no row, and still answers 200.
  r = client_->Put("/api/admin/hotel-config/wifi", adminKey(), R"({"value":"new"})", "application/json");
  EXPECT_EQ(r->status, 200);

  // Everything after the route's prefix is the key, slash included. Without a "value" the new row
  // stores "", and its label falls back to the key.
  r = client_->Put("/api/admin/hotel-config/baru/sub", adminKey(), R"({})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);  // created, but answered like a read
  Json d = body(r)["data"];
  EXPECT_EQ(d["key"], "baru/sub");
  EXPECT_EQ(d["label"], "baru/sub");
  EXPECT_EQ(d["description"], "");
  EXPECT_EQ(d["value"], "");
  EXPECT_EQ(d["updated_at"], "2026-01-01T00:00:00Z");  // nowMySQL of the fake clock

  r = client_->Put("/api/admin/hotel-config/wifi", adminKey(), R"({"value":5})", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(body(r)["error"]["code"], "INVALID_JSON");
}

// A key or a value the columns cannot hold is refused with 422 naming it, before anything is
// written; the longest that fit are stored.
TEST_F(HotelConfigTest, KeysAndValuesAreHeldToTheirColumns) {
  seed("wifi", "old");
  // Each limit is tried from both sides: 191 characters fit the key and 192 do not, as 65535 bytes
  // fit the value and 65536 do not.
  const std::string key191(191, 'k'), key192(192, 'k');
  struct Case {
    std::string path;
    Json body;
    int status;
    // Null marks a case that must be accepted, which skips the error checks in the loop.
    const char* field;
  };
  // The accepted write to wifi comes last, so the refused cases run against "old" and the final
  // check finds the long value.
  const std::vector<Case> cases = {
      {"/api/admin/hotel-config/" + key192, {{"value", "x"}}, 422, "key"},
      {"/api/admin/hotel-config/wifi", {{"value", std::string(65536, 'v')}}, 422, "value"},
      {"/api/admin/hotel-config", {{"updates", {{"wifi", std::string(65536, 'v')}, {"lain", "x"}}}}, 422, "updates"},
      {"/api/admin/hotel-config/" + key191, {{"value", "x"}}, 200, nullptr},
      {"/api/admin/hotel-config/wifi", {{"value", std::string(65535, 'v')}}, 200, nullptr},
  };
  for (const auto& c : cases) {
    // Cut short, since a failing case would otherwise print a body of 64 KB.
    SCOPED_TRACE(c.path.substr(0, 60) + " " + c.body.dump().substr(0, 60));
    const std::string wifiBefore = valueOf("wifi");
    auto r = client_->Put(c.path, adminKey(), c.body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body.substr(0, 200);
    if (c.field == nullptr) continue;
    EXPECT_EQ(body(r)["error"]["code"], "VALIDATION_ERROR");
    EXPECT_EQ(body(r)["error"]["field"], c.field);
    // A refusal must leave the table untouched: wifi keeps its earlier value, and the
    // 192-character key was not stored.
    EXPECT_EQ(valueOf("wifi"), wifiBefore);
    EXPECT_EQ(valueOf(key192), "<none>");
  }
  EXPECT_EQ(valueOf(key191), "x");
  EXPECT_EQ(valueOf("wifi"), std::string(65535, 'v'));
}

}  // namespace
}  // namespace velmora::admin::testing
