// Test wiring of the working-hours and offline-queue pieces: the real stores over a test
// database, a fake clock, a captured log and the recording WhatsApp client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "core/time_format.hpp"
#include "fake_clock.hpp"
#include "schedule/offline_queue.hpp"
#include "schedule/queue_chats.hpp"
#include "schedule/working_hours.hpp"
#include "state/crm_repository.hpp"
#include "test_database.hpp"
#include "whatsapp/testing/fake_client.hpp"

namespace velmora::testing {

// A UTC moment.
inline TimePoint utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  using namespace std::chrono;
  // The parts are added up as durations from midnight and nothing is range-checked: utc(2026, 1,
  // 5, 24, 0) would simply be 2026-01-06 00:00.
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

// One bot_offline_queues row as queueRows() reads it; the optional fields keep SQL NULL apart from
// an empty text.
struct QueueRow {
  int64_t id = 0;
  std::string phone;
  std::optional<std::string> senderName;
  std::optional<std::string> originalWA;
  std::string status;
  int64_t messageCount = 0;
  std::optional<std::string> lastMessageAt;
  std::optional<std::string> lastReply;
  std::optional<std::string> dispatchedAt;
  std::optional<std::string> updatedAt;
};

template <typename ClockT = FakeClock>
struct ScheduleWorldT {
  // Several members are built on earlier ones: log takes sink and clock, queue takes crm and the
  // raw pointer behind chats. Members initialise in declaration order, whatever this list says, so
  // the order at the end of the struct has to stay.
  explicit ScheduleWorldT(Database& db)
      : db(db),
        log(sink, clock),
        lifecycle(clock),
        crm(db, lifecycle, clock, log, CompanyScope{0}),
        jamKerja(db, lifecycle, clock),
        chats(openChats(clock)),
        queue(db, lifecycle, clock, crm, chats.get()) {
    client.setConnected(true);
  }

  // The queue's chat store, in memory.
  static std::unique_ptr<QueueChatStore> openChats(const Clock& clock) {
    // An in-memory SQLite database lives only as long as its connection, so each world starts
    // without chats. EXPECT_ is used because ASSERT_ cannot stand in a function that returns a
    // value; on failure the queue gets a null store.
    auto opened = QueueChatStore::open(":memory:", clock);
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }

  // Sets a settings row; nullopt stores NULL.
  void setSetting(const std::string& key, const std::optional<std::string>& value) {
    // The upsert relies on a unique index on `key` and lets a test change a setting it wrote
    // before.
    auto res = db.exec("INSERT INTO settings (`key`, value) VALUES (?, ?) ON DUPLICATE KEY UPDATE value = VALUES(value)",
                       {key, SqlValue(value)});
    ASSERT_TRUE(res.has_value()) << res.error().message;
  }

  // The schedule in force on weekdays 09:00-16:00 WIB.
  void scheduleWeekdays() {
    // No zone is written: without such a row the schedule runs in WIB.
    setSetting(kSettingScheduleEnabled, "1");
    setSetting(kSettingScheduleDays, R"(["1","2","3","4","5"])");
    setSetting(kSettingScheduleOpenTime, "09:00");
    setSetting(kSettingScheduleCloseTime, "16:00");
  }

  // Adds a guest with no visits, created at the fake clock's time, and returns the row id, or 0
  // after a recorded failure.
  int64_t addLead(const std::string& nomor, const std::string& name = "") {
    auto res = db.exec("INSERT INTO crm_leads (phone_number, name, visit_count, created_at) VALUES (?, ?, 0, ?)",
                       {nomor, name, nowMySQL(clock)});
    EXPECT_TRUE(res.has_value()) << res.error().message;
    return res ? static_cast<int64_t>(res->lastInsertId) : 0;
  }

  // One history row with an explicit creation time.
  void addHistory(int64_t leadId, const std::string& role, const std::string& text, TimePoint at) {
    auto res = db.exec(
        "INSERT INTO crm_customer_histories (crm_lead_id, role, message, interaction_at, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {leadId, role, text, mysqlTimestamp(at), mysqlTimestamp(at), mysqlTimestamp(at)});
    ASSERT_TRUE(res.has_value()) << res.error().message;
  }

  // Role and text of the guest's history in insertion order: sorting is by id, so a row that
  // addHistory() dates back keeps its place.
  std::vector<std::pair<std::string, std::string>> history(const std::string& nomor) {
    auto rows = db.query(
        "SELECT h.role, h.message FROM crm_customer_histories h JOIN crm_leads l ON l.id = h.crm_lead_id "
        "WHERE l.phone_number = ? ORDER BY h.id",
        {nomor});
    EXPECT_TRUE(rows.has_value());
    std::vector<std::pair<std::string, std::string>> out;
    if (rows)
      for (const Row& r : *rows) out.emplace_back(r.text(0), r.text(1));
    return out;
  }

  // updatedAt fills last_message_at, created_at and updated_at alike and falls back to the fake
  // clock, which lets a test make a row look old. A missing phone is stored as an empty text, not
  // as NULL.
  int64_t addQueueRow(const std::optional<std::string>& phone, const std::string& status,
                      const std::optional<std::string>& senderName = std::nullopt,
                      const std::optional<std::string>& originalWA = std::nullopt,
                      std::optional<TimePoint> updatedAt = std::nullopt) {
    const std::string upd = mysqlTimestamp(updatedAt.value_or(clock.now()));
    auto res = db.exec(
        "INSERT INTO bot_offline_queues (phone_number, sender_name, original_wa, status, message_count, "
        "last_message_at, created_at, updated_at) VALUES (?, ?, ?, ?, 1, ?, ?, ?)",
        {phone.value_or(""), SqlValue(senderName), SqlValue(originalWA), status, upd, upd, upd});
    EXPECT_TRUE(res.has_value()) << res.error().message;
    return res ? static_cast<int64_t>(res->lastInsertId) : 0;
  }

  // Fields are filled by column position, so the SELECT list and the QueueRow initialiser have to
  // change together.
  std::vector<QueueRow> queueRows() {
    auto rows = db.query(
        "SELECT id, phone_number, sender_name, original_wa, status, message_count, last_message_at, last_reply, "
        "dispatched_at, updated_at FROM bot_offline_queues ORDER BY id");
    EXPECT_TRUE(rows.has_value());
    std::vector<QueueRow> out;
    if (rows)
      for (const Row& r : *rows)
        out.push_back(QueueRow{r.integer(0), r.text(1), r.opt(2), r.opt(3), r.text(4), r.integer(5), r.opt(6),
                               r.opt(7), r.opt(8), r.opt(9)});
    return out;
  }

  // Reads the whole table again on each call, so it shows the current state; an unknown id records
  // a failure and gives a blank row with id 0.
  QueueRow queueRow(int64_t id) {
    for (auto& r : queueRows())
      if (r.id == id) return r;
    ADD_FAILURE() << "no queue row " << id;
    return {};
  }

  Database& db;
  ClockT clock;
  CaptureSink sink;
  Logger log;
  Lifecycle lifecycle;
  CrmRepository crm;
  JamKerjaBot jamKerja;
  std::unique_ptr<QueueChatStore> chats;
  OfflineQueue queue;
  wa::testing::FakeClient client;
};

using ScheduleWorld = ScheduleWorldT<FakeClock>;

}  // namespace velmora::testing
