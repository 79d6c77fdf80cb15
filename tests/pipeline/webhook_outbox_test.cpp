/*
 * Checks the storage and decision rules behind webhook retries, without a server or a worker
 * thread. The first group of tests calls free functions: how an attempt's result is classed and
 * described, how long to wait after the nth failure, and how delivery ids are derived or drawn at
 * random. The second group drives the SQLite-backed outbox through open, add, recordAttempt,
 * remove and loadPending, then reopens the file to see what was really stored. Raw sqlite3 calls
 * set up or inspect the same file from outside the outbox, and the entry() helper supplies its
 * rows.
 */
#include "pipeline/webhook_outbox.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "pipeline/webhook_delivery.hpp"
#include "webhook_test_support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TempDbPath;

TEST(WebhookDelivery, OutcomeOfAnAttempt) {
  struct Case {
    long status;
    WebhookOutcome outcome;
  };
  // The values sit on the edges of the ranges: 200 and 299 bound Delivered, and 400 and 499 lie in
  // Refused. Of the 4xx codes here only 408 and 429 are retried. Everything else falls to Retry,
  // including 199 and the redirect 302, so an unexpected answer does not drop a webhook.
  const Case cases[] = {
      {200, WebhookOutcome::Delivered}, {201, WebhookOutcome::Delivered}, {204, WebhookOutcome::Delivered},
      {299, WebhookOutcome::Delivered}, {400, WebhookOutcome::Refused},   {401, WebhookOutcome::Refused},
      {404, WebhookOutcome::Refused},   {422, WebhookOutcome::Refused},   {499, WebhookOutcome::Refused},
      {408, WebhookOutcome::Retry},     {429, WebhookOutcome::Retry},     {500, WebhookOutcome::Retry},
      {503, WebhookOutcome::Retry},     {302, WebhookOutcome::Retry},     {199, WebhookOutcome::Retry},
  };
  for (const Case& c : cases) {
    HttpResponse resp;
    resp.status = c.status;
    EXPECT_EQ(classifyWebhookAttempt(resp), c.outcome) << c.status;
    EXPECT_EQ(describeWebhookAttempt(resp), "Status: " + std::to_string(c.status));
  }
  // No HTTP answer at all arrives as an error instead of a response. It is retried, and its
  // description is the bare error message with no "Status: " prefix.
  const Result<HttpResponse> refused = fail("Post \"http://x\": connection refused", 4);
  EXPECT_EQ(classifyWebhookAttempt(refused), WebhookOutcome::Retry);
  EXPECT_EQ(describeWebhookAttempt(refused), "Post \"http://x\": connection refused");
}

TEST(WebhookDelivery, PausesDoubleUpToTheCap) {
  // The pause is the base times 2^(n-1), with n counting from 1: n=8 gives 256 s, while n=9 would
  // give 512 s and is cut to the cap of 300 s.
  const std::vector<Duration> expected{2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  for (int n = 1; n <= static_cast<int>(expected.size()); ++n)
    EXPECT_EQ(webhookRetryPause(n, 2s, 5min), expected[n - 1]) << n;
  EXPECT_EQ(webhookRetryPause(100000, 2s, 5min), 5min);  // no overflow after days of failures
  // A zero base stays zero however often it is doubled, so the cap plays no part and retries
  // follow without a pause.
  EXPECT_EQ(webhookRetryPause(3, 0s, 5min), 0s);
}

// A derived id names one (guest, message, kind): the same three give the same id, a change in
// any one another id, and parts are never run together ("62811" + "1x" is not "628111" + "x").
TEST(WebhookDelivery, DerivedIdsFollowGuestMessageAndKind) {
  const std::string id = webhookDeliveryId("628111", "3EB0A1", "complaint");
  // 32 hex digits carry 128 bits; the next check also rules out uppercase letters and separators.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(webhookDeliveryId("628111", "3EB0A1", "complaint"), id);
  struct Other {
    const char* nomorWA;
    const char* causeId;
    const char* kind;
  };
  // The first three rows change one part each. The others shift characters across a boundary:
  // "62811" + "13EB0A1" joins to the same text as "628111" + "3EB0A1", so an id made from plain
  // concatenation would collide here.
  const Other others[] = {
      {"628222", "3EB0A1", "complaint"},       {"628111", "3EB0A2", "complaint"},
      {"628111", "3EB0A1", "general_handoff"}, {"62811", "13EB0A1", "complaint"},
      {"628111", "3EB0A", "1complaint"},       {"628111", "", "3EB0A1complaint"},
  };
  std::set<std::string> ids{id};
  for (const Other& o : others) ids.insert(webhookDeliveryId(o.nomorWA, o.causeId, o.kind));
  // The set drops duplicates, so seven entries remain only if the six ids differ from the base id
  // and from each other.
  EXPECT_EQ(ids.size(), std::size(others) + 1);
}

// Without a cause id nothing tells two events of the same guest and kind apart, so equal arguments
// must still give different ids.
TEST(WebhookDelivery, NoCauseGivesRandomIds) {
  EXPECT_NE(webhookDeliveryId("628111", "", "complaint"), webhookDeliveryId("628111", "", "complaint"));
}

TEST(WebhookDelivery, DeliveryIdsAre128RandomBits) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newWebhookDeliveryId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

// Builds a row that is due as soon as it is created. The delivery id follows from seq, so two
// entries with the same seq clash on both. The attempt count, last error and failingSince keep
// their defaults, as for a row not yet tried.
OutboxEntry entry(int64_t seq, const std::string& nomor, const std::string& body) {
  OutboxEntry e;
  e.seq = seq;
  e.deliveryId = "id" + std::to_string(seq);
  e.nomorWA = nomor;
  e.kind = "payment_confirmation";
  e.label = "";
  e.target = "local_panel";
  e.path = "/api/webhook/payment-confirmation";
  e.body = body;
  e.createdAt = TimePoint(std::chrono::seconds(1767225600));
  e.nextAttemptAt = e.createdAt;
  return e;
}

// Rows survive closing the file, come back in enqueue order with what the last attempt recorded,
// and the file's other tables are left alone.
TEST(WebhookOutboxStore, KeepsRowsAcrossReopenBesideOtherTables) {
  TempDbPath file;
  {
    // Another user of the shared file was there first.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.str().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE intake (id INTEGER PRIMARY KEY); INSERT INTO intake VALUES (7)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    auto outbox = WebhookOutbox::open(file.str());
    ASSERT_TRUE(outbox) << outbox.error().message;
    // Rows go in as 5, 3, 9 so that loading 3 before 5 proves ordering by seq, not by insertion.
    // The body holds a literal backslash escape, which must come back byte for byte and not
    // decoded to "<".
    ASSERT_TRUE((*outbox)->add(entry(5, "628222", "{\"b\":\"\\u003c\"}")));
    ASSERT_TRUE((*outbox)->add(entry(3, "628111", "{\"a\":\"1\"}")));
    ASSERT_TRUE((*outbox)->add(entry(9, "628111", "{}")));
    EXPECT_FALSE((*outbox)->add(entry(9, "628111", "{}")));  // a seq is used once
    // Only the attempt fields differ from the stored row. The two times, 6 s and 1 s after
    // creation, are distinct so that swapped columns would show up.
    OutboxEntry failed = entry(3, "628111", "{\"a\":\"1\"}");
    failed.attempts = 2;
    failed.nextAttemptAt = TimePoint(std::chrono::seconds(1767225606));
    failed.failingSince = TimePoint(std::chrono::seconds(1767225601));
    failed.lastError = "Status: 503";
    ASSERT_TRUE((*outbox)->recordAttempt(failed));
    ASSERT_TRUE((*outbox)->remove(9));
    ASSERT_TRUE((*outbox)->remove(9));  // already gone: not an error
  }
  // The first outbox went out of scope with its block, so these rows can only come from the file.
  auto reopened = WebhookOutbox::open(file.str());
  ASSERT_TRUE(reopened);
  auto rows = (*reopened)->loadPending();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const OutboxEntry& first = (*rows)[0];
  EXPECT_EQ(first.seq, 3);
  EXPECT_EQ(first.deliveryId, "id3");
  EXPECT_EQ(first.nomorWA, "628111");
  EXPECT_EQ(first.kind, "payment_confirmation");
  EXPECT_EQ(first.target, "local_panel");
  EXPECT_EQ(first.path, "/api/webhook/payment-confirmation");
  EXPECT_EQ(first.body, "{\"a\":\"1\"}");
  EXPECT_EQ(first.createdAt, TimePoint(std::chrono::seconds(1767225600)));
  EXPECT_EQ(first.attempts, 2);
  EXPECT_EQ(first.nextAttemptAt, TimePoint(std::chrono::seconds(1767225606)));
  EXPECT_EQ(first.lastError, "Status: 503");
  EXPECT_EQ(first.failingSince, TimePoint(std::chrono::seconds(1767225601)));
  EXPECT_EQ((*rows)[1].seq, 5);
  EXPECT_EQ((*rows)[1].failingSince, TimePoint{});  // never tried
  EXPECT_EQ((*rows)[1].body, "{\"b\":\"\\u003c\"}");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.str().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id FROM intake", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 7);
  // The statement has to be finalized first, since sqlite3_close refuses to close a connection
  // that still has one open.
  sqlite3_finalize(st);
  sqlite3_close(db);

  // The file carries guests' names and numbers: its owner only.
  EXPECT_EQ(std::filesystem::status(file.str()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A file the previous version wrote (its table without failing_since_ms) opens, its rows load
// (one it had tried counts as failing since it was made), and new rows and attempts are stored.
TEST(WebhookOutboxStore, OpensAFileOfThePreviousVersion) {
  TempDbPath file;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.str().c_str(), &db), SQLITE_OK);
    // The inserts name no columns, so their values must follow the table's column order. Row 4 has
    // failed three times and is due 14 s after creation (2 + 4 + 8); row 6 has not been tried.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE webhook_outbox (seq INTEGER PRIMARY KEY, delivery_id TEXT NOT NULL UNIQUE,"
                           " nomor_wa TEXT NOT NULL, kind TEXT NOT NULL, label TEXT NOT NULL DEFAULT '',"
                           " target TEXT NOT NULL, path TEXT NOT NULL, body TEXT NOT NULL,"
                           " created_at_ms INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,"
                           " next_attempt_at_ms INTEGER NOT NULL, last_error TEXT NOT NULL DEFAULT '');"
                           "INSERT INTO webhook_outbox VALUES (4, 'id4', '628111', 'complaint', '', 'local_panel',"
                           " '/api/webhook/complaint', '{}', 1767225600000, 3, 1767225614000, 'Status: 503');"
                           "INSERT INTO webhook_outbox VALUES (6, 'id6', '628111', 'complaint', '', 'local_panel',"
                           " '/api/webhook/complaint', '{}', 1767225605000, 0, 1767225605000, '')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto outbox = WebhookOutbox::open(file.str());
  ASSERT_TRUE(outbox) << outbox.error().message;
  auto rows = (*outbox)->loadPending();
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].deliveryId, "id4");
  EXPECT_EQ((*rows)[0].attempts, 3);
  // Row 4 has attempts but no recorded start of failure, so its creation time stands in:
  // 1767225600000 ms is 1767225600 s. Row 6 has no attempts and keeps the epoch value.
  EXPECT_EQ((*rows)[0].failingSince, TimePoint(std::chrono::seconds(1767225600)));
  EXPECT_EQ((*rows)[1].deliveryId, "id6");
  EXPECT_EQ((*rows)[1].failingSince, TimePoint{});

  OutboxEntry failed = (*rows)[1];
  failed.attempts = 1;
  failed.failingSince = TimePoint(std::chrono::seconds(1767225607));
  ASSERT_TRUE((*outbox)->recordAttempt(failed));
  ASSERT_TRUE((*outbox)->add(entry(7, "628222", "{}")));
  // Lets go of the store before the file is opened again, so the following checks read what was
  // written to disk.
  outbox->reset();

  auto reopened = WebhookOutbox::open(file.str());  // the column is there now: opens again as it is
  ASSERT_TRUE(reopened) << reopened.error().message;
  rows = (*reopened)->loadPending();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // Rows are now 4, 6 and 7, so index 1 is the row whose attempt was recorded above.
  EXPECT_EQ((*rows)[1].failingSince, TimePoint(std::chrono::seconds(1767225607)));
  EXPECT_EQ((*rows)[2].seq, 7);
}

// Opening does not create missing parent folders; it returns an error whose message contains the
// full path, so a log reader can tell which file failed.
TEST(WebhookOutboxStore, MissingFolderIsAnError) {
  auto outbox = WebhookOutbox::open("/nonexistent-folder/velmora_state.db");
  ASSERT_FALSE(outbox);
  EXPECT_NE(outbox.error().message.find("/nonexistent-folder/velmora_state.db"), std::string::npos);
}

}  // namespace
}  // namespace velmora
