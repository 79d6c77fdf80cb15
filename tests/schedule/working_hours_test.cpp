/*
 * Checks when the chat bot counts as offline and what the guest is then told. The first tests need
 * no database: they pass hand-built settings and a fixed UTC moment to evaluateJamKerja(), and try
 * the clock-text and zone parsing by themselves. The fixture tests write rows to the settings
 * table and ask JamKerjaBot, which reads them, takes the time from the fake clock and gives the
 * same kind of status. The database is set up once and emptied before each test, so no setting
 * carries over from one test to the next.
 */
#include "schedule/working_hours.hpp"

#include <gtest/gtest.h>

#include "schedule_world.hpp"

namespace velmora {
namespace {

using testing::utc;

// 2026-01-05 is a Monday; 2026-01-03 a Saturday, 2026-01-04 a Sunday.
JadwalSettings weekdays() {
  // The zone, the notice text and the auto-reply switch stay unset, which the tests see as WIB,
  // the standard notice and auto-reply on.
  JadwalSettings s;
  s.enabled = "1";
  s.days = R"(["1","2","3","4","5"])";
  s.openTime = "09:00";
  s.closeTime = "16:00";
  return s;
}

struct HoursCase {
  const char* name;
  JadwalSettings settings;
  TimePoint now;
  bool offline;
  const char* zone;
};

// The settings come in by value, so the base object stays unchanged and calls can be nested to
// alter several fields.
JadwalSettings with(JadwalSettings s, std::optional<std::string> JadwalSettings::*field, std::optional<std::string> v) {
  s.*field = std::move(v);
  return s;
}

TEST(WorkingHoursTest, DecisionAcrossZonesDaysAndTimes) {
  const JadwalSettings wib = weekdays();
  const JadwalSettings wita = with(wib, &JadwalSettings::timezone, "Asia/Makassar");
  const JadwalSettings wit = with(wib, &JadwalSettings::timezone, "Asia/Jayapura");
  // Open from 00:00 to 23:59 on weekdays, so in the cases near midnight the weekday alone decides.
  const JadwalSettings allDay =
      with(with(wib, &JadwalSettings::openTime, "00:00"), &JadwalSettings::closeTime, "23:59");
  // Opening is later than closing: no time of day is both at or after 22:00 and before 06:00, so
  // this range never opens.
  const JadwalSettings overnight =
      with(with(wib, &JadwalSettings::openTime, "22:00"), &JadwalSettings::closeTime, "06:00");

  // The window includes its opening and excludes its closing: 09:00 WIB (02:00 UTC) is online,
  // 16:00 (09:00 UTC) offline. Closing at 24:00 thus keeps 23:59 open, which a closing at 23:59
  // would not. The day list counts only as a JSON array of texts; [1,2,3], an object, an empty
  // list or plain text opens every day. Inside an array of texts, entries that are no numbers are
  // dropped, and if none remain, as with ["senin"], no day is open.
  const HoursCase cases[] = {
      // The weekday schedule in WIB (UTC+7).
      {"saturday 10:00 WIB", wib, utc(2026, 1, 3, 3, 0), true, "WIB"},
      {"monday 08:59 WIB", wib, utc(2026, 1, 5, 1, 59), true, "WIB"},
      {"monday 09:00 WIB", wib, utc(2026, 1, 5, 2, 0), false, "WIB"},
      {"monday 15:59:59 WIB", wib, utc(2026, 1, 5, 8, 59, 59), false, "WIB"},
      {"monday 16:00 WIB", wib, utc(2026, 1, 5, 9, 0), true, "WIB"},
      // The weekday is the zone's, not UTC's: Monday 00:30 WIB is still Sunday in UTC.
      {"monday 00:30 WIB on a sunday in UTC", allDay, utc(2026, 1, 4, 17, 30), false, "WIB"},
      {"sunday 23:30 WIB on a sunday in UTC", allDay, utc(2026, 1, 4, 16, 30), true, "WIB"},
      {"saturday 06:30 WIB on a friday in UTC", allDay, utc(2026, 1, 2, 23, 30), true, "WIB"},
      // Other zones: the same UTC moment is 08:00 WIB, 09:00 WITA, 10:00 WIT.
      {"08:00 WIB", wib, utc(2026, 1, 5, 1, 0), true, "WIB"},
      {"09:00 WITA", wita, utc(2026, 1, 5, 1, 0), false, "WITA"},
      {"08:59 WITA", wita, utc(2026, 1, 5, 0, 59), true, "WITA"},
      {"09:00 WIT", wit, utc(2026, 1, 5, 0, 0), false, "WIT"},
      {"16:00 WIT", wit, utc(2026, 1, 5, 7, 0), true, "WIT"},
      {"any other zone name counts as WIB", with(wib, &JadwalSettings::timezone, "Europe/Paris"),
       utc(2026, 1, 5, 2, 0), false, "WIB"},
      {"Asia/Jakarta", with(wib, &JadwalSettings::timezone, "Asia/Jakarta"), utc(2026, 1, 5, 1, 59), true, "WIB"},
      // No window across midnight.
      {"overnight range at 23:00", overnight, utc(2026, 1, 5, 16, 0), true, "WIB"},
      {"overnight range at 03:00", overnight, utc(2026, 1, 5, 20, 0), true, "WIB"},
      {"overnight range at 12:00", overnight, utc(2026, 1, 5, 5, 0), true, "WIB"},
      {"opening equals closing", with(wib, &JadwalSettings::closeTime, "09:00"), utc(2026, 1, 5, 2, 0), true, "WIB"},
      {"closing 24:00 keeps 23:59 open", with(allDay, &JadwalSettings::closeTime, "24:00"), utc(2026, 1, 5, 16, 59),
       false, "WIB"},
      // Day lists.
      {"bare numbers mean every day", with(wib, &JadwalSettings::days, "[1,2,3]"), utc(2026, 1, 3, 3, 0), false, "WIB"},
      {"empty list means every day", with(wib, &JadwalSettings::days, "[]"), utc(2026, 1, 3, 3, 0), false, "WIB"},
      {"unparsable list means every day", with(wib, &JadwalSettings::days, "senin-jumat"), utc(2026, 1, 3, 3, 0), false,
       "WIB"},
      {"mixed entries mean every day", with(wib, &JadwalSettings::days, R"(["6", 1])"), utc(2026, 1, 5, 3, 0), false,
       "WIB"},
      {"JSON object means every day", with(wib, &JadwalSettings::days, R"({"1":"1"})"), utc(2026, 1, 3, 3, 0), false,
       "WIB"},
      {"saturday only, on saturday", with(wib, &JadwalSettings::days, R"(["6"])"), utc(2026, 1, 3, 3, 0), false, "WIB"},
      {"saturday only, on monday", with(wib, &JadwalSettings::days, R"(["6"])"), utc(2026, 1, 5, 3, 0), true, "WIB"},
      {"sunday is 7", with(wib, &JadwalSettings::days, R"(["7"])"), utc(2026, 1, 4, 3, 0), false, "WIB"},
      {"sunday is not 0", with(wib, &JadwalSettings::days, R"(["0"])"), utc(2026, 1, 4, 3, 0), true, "WIB"},
      {"entries that are no numbers are ignored", with(wib, &JadwalSettings::days, R"(["x","1"])"),
       utc(2026, 1, 5, 3, 0), false, "WIB"},
      {"only non-numbers: no active day", with(wib, &JadwalSettings::days, R"(["senin"])"), utc(2026, 1, 5, 3, 0), true,
       "WIB"},
      {"padded numbers do not parse", with(wib, &JadwalSettings::days, R"([" 1"])"), utc(2026, 1, 5, 3, 0), true, "WIB"},
      // Clock texts.
      {"opening 9 without colon is 09:00 (08:59)", with(wib, &JadwalSettings::openTime, "9"), utc(2026, 1, 5, 1, 59),
       true, "WIB"},
      {"opening 9 without colon is 09:00 (09:00)", with(wib, &JadwalSettings::openTime, "9"), utc(2026, 1, 5, 2, 0),
       false, "WIB"},
      {"unparsable opening takes 09:00", with(wib, &JadwalSettings::openTime, "pagi"), utc(2026, 1, 5, 1, 59), true,
       "WIB"},
      {"unparsable closing takes 16:00", with(wib, &JadwalSettings::closeTime, "sore"), utc(2026, 1, 5, 8, 59), false,
       "WIB"},
      {"seconds part ignored", with(wib, &JadwalSettings::openTime, "09:30:59"), utc(2026, 1, 5, 2, 30), false, "WIB"},
      {"defaults when the times are unset",
       with(with(wib, &JadwalSettings::openTime, std::nullopt), &JadwalSettings::closeTime, std::nullopt),
       utc(2026, 1, 5, 9, 0), true, "WIB"},
  };
  for (const auto& c : cases) {
    const StatusJamKerja st = evaluateJamKerja(c.settings, c.now, "Budi");
    EXPECT_EQ(st.isOffline, c.offline) << c.name;
    EXPECT_EQ(st.namaTimezone, c.zone) << c.name;
    // No case sets the auto-reply switch, so auto-reply follows the offline state exactly.
    EXPECT_EQ(st.shouldAutoReply, c.offline) << c.name;
    EXPECT_EQ(st.pesanOffline.empty(), !c.offline) << c.name;
  }
}

// Only the text "1" puts the schedule in force; "true" and "11" do not.
TEST(WorkingHoursTest, ScheduleNotInForceIsAlwaysOnlineWithFixedTexts) {
  for (std::optional<std::string> enabled : {std::optional<std::string>(), std::optional<std::string>("0"),
                                             std::optional<std::string>("true"), std::optional<std::string>("11")}) {
    JadwalSettings s = weekdays();
    s.enabled = enabled;
    // Zone and opening differ from the expected WIB and 09:00, which shows that these settings are
    // not used at all while the schedule is off.
    s.timezone = "Asia/Makassar";
    s.openTime = "10:00";
    // Saturday 11:00 WITA is outside the weekday list, so the status would be offline if the
    // schedule were in force.
    const StatusJamKerja st = evaluateJamKerja(s, utc(2026, 1, 3, 3, 0), "Budi");
    EXPECT_EQ(st, (StatusJamKerja{false, "", "WIB", "09:00", "16:00", false})) << enabled.value_or("<none>");
  }
}

// An empty guest name becomes "Kak", hence "Halo Kak Kak". The opening text is inserted as stored,
// "9", although the calculation takes it as 09:00.
TEST(WorkingHoursTest, OfflineNoticeFillsEveryPlaceholder) {
  JadwalSettings s = weekdays();
  s.openTime = "9";
  s.timezone = "Asia/Makassar";
  const StatusJamKerja st = evaluateJamKerja(s, utc(2026, 1, 3, 3, 0), "");
  EXPECT_EQ(st.pesanOffline,
            "Halo Kak Kak, terima kasih telah menghubungi Le Velmora Hotel & Convention.\n\n"
            "Mohon maaf, saat ini layanan chat kami sedang berada di luar jam operasional (Buka pukul 9 - 16:00 "
            "WITA).\n\nPesan Anda telah kami catat dengan baik dan akan segera dibalas oleh tim kami saat jam buka "
            "kembali pukul 9 pagi. Terima kasih atas pengertiannya! 🙏✨");
  EXPECT_EQ(st.jamBuka, "9");

  // A placeholder used twice is filled twice, an unknown one such as {lain} stays, and the blanks
  // around the template are kept.
  s.offlineMessage = "  {nama}/{nama} {jam_buka}-{jam_tutup} {timezone} {lain}\n";
  s.autoReplyOffline = "0";
  const StatusJamKerja custom = evaluateJamKerja(s, utc(2026, 1, 3, 3, 0), "Sari");
  EXPECT_EQ(custom.pesanOffline, "  Sari/Sari 9-16:00 WITA {lain}\n");
  EXPECT_TRUE(custom.isOffline);
  EXPECT_FALSE(custom.shouldAutoReply) << "\"0\" queues the guest silently";
}

// The fallback 1:02 matches no input, so {1, 2} proves that the defaults came back. They replace
// hour and minute together: "12:3x" gives 1:02, not 12:02. Outer blanks are trimmed, a blank
// inside as in "08 :00" is not accepted, and a third part is ignored. Ranges are not checked, so
// 25:99 and -1:30 pass through; an hour too large for int falls back.
TEST(WorkingHoursTest, ParseTimeHM) {
  struct Case {
    const char* text;
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {"09:00", {9, 0}},   {" 7:45 ", {7, 45}},  {"9", {1, 2}},         {"", {1, 2}},
      {"9:", {1, 2}},      {":30", {1, 2}},      {"ab:cd", {1, 2}},     {"10:15:30", {10, 15}},
      {"25:99", {25, 99}}, {"-1:30", {-1, 30}},  {"+8:05", {8, 5}},     {"08 :00", {1, 2}},
      {"9.30", {1, 2}},    {"12:3x", {1, 2}},    {"99999999999:00", {1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTimeHM(c.text, 1, 2), c.want) << c.text;
}

TEST(WorkingHoursTest, ZoneNamesMapToFixedOffsets) {
  EXPECT_EQ(zonaDariPengaturan("Asia/Jayapura").offsetSeconds, 9 * 3600);
  EXPECT_EQ(zonaDariPengaturan("Asia/Makassar").nama, "WITA");
  EXPECT_EQ(zonaDariPengaturan("asia/makassar").nama, "WIB") << "names are matched exactly";
  EXPECT_EQ(zonaDariPengaturan("").offsetSeconds, 7 * 3600);
}

// The check against the panel's settings table.
class WorkingHoursDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database is static and set up once for the suite; later tests just empty it. Emptying
    // comes before the new world, which is built on the same database.
    if (!tdb_) {
      VELMORA_REQUIRE_TEST_DB(tdb_, "schedule_working_hours");
    }
    tdb_->truncateAll();
    w_ = std::make_unique<testing::ScheduleWorld>(tdb_->db());
  }
  static inline std::unique_ptr<testing::TestDatabase> tdb_;
  std::unique_ptr<testing::ScheduleWorld> w_;
};

TEST_F(WorkingHoursDbTest, ReadsTrimmedSettingsOnEveryCall) {
  w_->clock.set(utc(2026, 1, 3, 3, 0));  // Saturday 10:00 WIB
  EXPECT_FALSE(w_->jamKerja.cekStatusJamKerjaBot("Budi").isOffline) << "no settings: always online";

  w_->setSetting(kSettingScheduleEnabled, " 1\n");
  w_->setSetting(kSettingScheduleDays, R"( ["1","2","3","4","5"] )");
  w_->setSetting(kSettingScheduleTimezone, " Asia/Makassar ");
  w_->setSetting(kSettingScheduleOpenTime, " 09:00 ");
  w_->setSetting(kSettingScheduleCloseTime, std::nullopt);
  w_->setSetting(kSettingScheduleOfflineMessage, "\nTutup {timezone} sampai {jam_buka}-{jam_tutup}, {nama}. ");
  w_->setSetting(kSettingScheduleAutoReply, "   ");
  StatusJamKerja st = w_->jamKerja.cekStatusJamKerjaBot("Budi");
  EXPECT_EQ(st, (StatusJamKerja{true, "\nTutup WITA sampai 09:00-16:00, Budi. ", "WITA", "09:00", "16:00", true}))
      << "values are trimmed, the template is not; NULL and blank take defaults";

  w_->setSetting(kSettingScheduleOfflineMessage, " \n ");
  st = w_->jamKerja.cekStatusJamKerjaBot("");
  EXPECT_NE(st.pesanOffline.find("Halo Kak Kak,"), std::string::npos) << "a blank template takes the default";

  w_->clock.set(utc(2026, 1, 5, 1, 30));  // Monday 09:30 WITA
  EXPECT_FALSE(w_->jamKerja.cekStatusJamKerjaBot("Budi").isOffline);

  // Closing at 09:15 is before the current 09:30 WITA. The same JamKerjaBot object sees the
  // change, so settings are not cached between checks.
  w_->setSetting(kSettingScheduleCloseTime, "09:15");
  EXPECT_TRUE(w_->jamKerja.cekStatusJamKerjaBot("Budi").isOffline) << "a change applies to the next check";
}

TEST_F(WorkingHoursDbTest, OnlineWhileShuttingDownOrWithoutDatabase) {
  w_->scheduleWeekdays();
  w_->clock.set(utc(2026, 1, 3, 3, 0));
  // Proves that the schedule is offline at this moment, so the online answers below come from the
  // closed database and the shutdown.
  ASSERT_TRUE(w_->jamKerja.cekStatusJamKerjaBot("x").isOffline);

  // A second connection pool is closed instead of the shared one, which later checks and tests
  // still need.
  auto other = Database::open(tdb_->options());
  ASSERT_TRUE(other.has_value()) << other.error().message;
  JamKerjaBot closed(**other, w_->lifecycle, w_->clock);
  ASSERT_TRUE((*other)->close());
  EXPECT_EQ(closed.cekStatusJamKerjaBot("x"), StatusJamKerja{});
  EXPECT_EQ(closed.getJumlahPesanRiwayatConfig(), 5);

  // Shutdown comes last because closed uses the same lifecycle: started earlier, it could hide the
  // effect of the closed database.
  w_->lifecycle.beginShutdown();
  EXPECT_EQ(w_->jamKerja.cekStatusJamKerjaBot("x"), StatusJamKerja{});
}

TEST_F(WorkingHoursDbTest, HistoryCountAndDispatchSwitch) {
  struct CountCase {
    std::optional<std::string> value;
    int want;
  };
  // Only a whole number above zero is taken, after trimming; the other values give 5, and "3.5" is
  // not cut to 3.
  const CountCase counts[] = {{std::nullopt, 5}, {"", 5}, {"0", 5}, {"-3", 5}, {"abc", 5}, {" 8 ", 8}, {"12", 12},
                              {"3.5", 5}};
  for (const auto& c : counts) {
    w_->setSetting(kSettingScheduleHistoryCount, c.value);
    EXPECT_EQ(w_->jamKerja.getJumlahPesanRiwayatConfig(), c.want) << c.value.value_or("<NULL>");
  }

  // Has to run before the loop, which leaves a row behind.
  EXPECT_TRUE(w_->jamKerja.dispatchAntrianAktif()) << "no row";
  struct SwitchCase {
    std::optional<std::string> value;
    bool want;
  };
  // Only "0", trimmed, switches dispatch off; "off" and NULL leave it on. The schedule switch
  // works the other way round and needs "1".
  const SwitchCase switches[] = {{std::nullopt, true}, {"1", true}, {" 0 ", false}, {"0", false}, {"off", true}};
  for (const auto& c : switches) {
    w_->setSetting(kSettingScheduleDispatchEnabled, c.value);
    EXPECT_EQ(w_->jamKerja.dispatchAntrianAktif(), c.want) << c.value.value_or("<NULL>");
  }
}

}  // namespace
}  // namespace velmora
