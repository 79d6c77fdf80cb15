// Test wiring of the conversation-state stores: the real stores over a test database, a fake
// clock, a captured log and a recording stand-in for the WhatsApp reply sender.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ai_config.hpp"
#include "core/lifecycle.hpp"
#include "core/logger.hpp"
#include "fake_clock.hpp"
#include "state/crm_repository.hpp"
#include "state/handover_store.hpp"
#include "state/memory.hpp"
#include "state/ownership.hpp"
#include "test_database.hpp"

namespace velmora::testing {

struct SentText {
  std::string chatJID;
  std::string text;
};

// Records what would have gone out on WhatsApp. Thread-safe.
class RecordingSender {
 public:
  void send(const std::string& chatJID, const std::string& text) {
    std::lock_guard lock(mu_);
    sent_.push_back({chatJID, text});
  }
  std::vector<SentText> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SentText> sent_;  // guarded by mu_
};

struct StateWorld {
  explicit StateWorld(Database& db, int64_t companyId = 0, OwnershipSettings settings = {})
      : db(db),
        log(sink, clock),
        lifecycle(clock),
        crm(db, lifecycle, clock, log, CompanyScope{companyId}),
        sessions(crm, clock, log, std::chrono::hours(24)),
        handover(db, lifecycle, clock),
        owners(clock, log, lifecycle, handover, sessions, crm, aiConfig, settings,
               OwnershipMessaging{[this](const std::string& jid, const std::string& text) {
                                    if (onSend) onSend(jid, text);
                                    sender.send(jid, text);
                                  },
                                  [this](const std::string& key) { return contacts(key); }}) {}

  // Background resets run on counted threads: wait for them before looking at the table.
  ~StateWorld() { lifecycle.activeWorkers().wait(); }
  void settle() { lifecycle.activeWorkers().wait(); }

  std::string contacts(const std::string& key) const {
    if (key == "reservasi") return "6281100000001";
    if (key == "sales") return "6281100000002";
    if (key == "fo") return "6281100000003";
    return "";  // "resto" absent
  }

  // The guest row's id (inserted when missing).
  int64_t addLead(const std::string& nomor) {
    auto p = crm.getOrCreateProfilTamu(nomor);
    EXPECT_TRUE(p.has_value()) << p.error().message;
    auto id = crm.getCrmLeadID(nomor);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }

  // aktif of the number's handover row; -1 when there is none.
  int handoverAktif(const std::string& nomor) {
    auto row = db.queryOne("SELECT aktif FROM handover_sessions WHERE nomor_wa = ?", {nomor});
    EXPECT_TRUE(row.has_value());
    if (!row || !*row) return -1;
    return static_cast<int>((*row)->integer(0));
  }

  int64_t historyCount(const std::string& nomor) {
    auto n = db.queryInt(
        "SELECT COUNT(*) FROM crm_customer_histories h JOIN crm_leads l ON l.id = h.crm_lead_id WHERE l.phone_number = ?",
        {nomor});
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }

  Database& db;
  FakeClock clock;
  CaptureSink sink;
  Logger log;
  Lifecycle lifecycle;
  AiConfigStore aiConfig;
  RecordingSender sender;
  std::function<void(const std::string&, const std::string&)> onSend;  // set before use, if at all
  CrmRepository crm;
  SesiChatStore sessions;
  HandoverStore handover;
  OwnershipTable owners;
};

// A fixture whose test database is created once per suite and whose state tables are emptied
// before each test.
template <const char* kName>
class StateDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!shared()) {
      VELMORA_REQUIRE_TEST_DB(shared(), kName);
    } else {
      clearTables();
    }
  }
  // Only the tables these stores use: much quicker than emptying the whole schema.
  void clearTables() {
    for (const char* t : {"crm_leads", "crm_customer_histories", "handover_sessions", "settings"})
      ASSERT_TRUE(db().exec(std::string("DELETE FROM ") + t));
  }
  static void TearDownTestSuite() { shared().reset(); }
  static std::unique_ptr<TestDatabase>& shared() {
    static std::unique_ptr<TestDatabase> db;
    return db;
  }
  Database& db() { return shared()->db(); }
};

}  // namespace velmora::testing
