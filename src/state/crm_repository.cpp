/*
 * Stores guest rows and their message history in MySQL and decides from visit count and last
 * interaction whether a guest is due the welcome menu. Each statement on crm_leads has a plain and
 * a company form; company_.scoped() picks one, and the bound values must follow the question marks
 * of that form. History rows hang off the numeric lead id, so those operations resolve the phone
 * number through getCrmLeadID first and fail until getOrCreateProfilTamu, or something else, has
 * put a guest row there. Database errors go back to the caller, except in the menu decision, which
 * logs a failed query and answers no.
 */
#include "state/crm_repository.hpp"

#include <charconv>
#include <ctime>

#include "core/settings_table.hpp"
#include "core/text.hpp"
#include "core/time_format.hpp"

namespace velmora {

namespace {

// getOrCreateProfilTamu reads these columns by index, 0 for phone_number up to 5 for is_vip.
// Moving or inserting a column here shifts those indexes, and the company form must keep the same
// order.
constexpr const char* kSelectLead =
    "SELECT phone_number, name, visit_count, favorite_room, last_interaction_at, is_vip \n\t\t\t "
    "FROM crm_leads WHERE phone_number = ? LIMIT 1";
constexpr const char* kSelectLeadCompany =
    "SELECT phone_number, name, visit_count, favorite_room, last_interaction_at, is_vip \n\t\t\t "
    "FROM crm_leads WHERE phone_number = ? AND company_id = ? LIMIT 1";

// The name starts as '' and not NULL because getOrCreateProfilTamu refuses a row whose name is
// NULL. The 0 visits make the menu decision treat the guest as new until incrementKunjungan has
// run.
constexpr const char* kInsertLead =
    "INSERT INTO crm_leads (phone_number, name, visit_count, is_vip, created_at, updated_at) \n\t\t\t\t "
    "VALUES (?, '', 0, 0, ?, ?)";
// The company is the first value here, while the statements with a WHERE clause bind it last.
constexpr const char* kInsertLeadCompany =
    "INSERT INTO crm_leads (company_id, phone_number, name, visit_count, is_vip, created_at, updated_at) \n\t\t\t\t "
    "VALUES (?, ?, '', 0, 0, ?, ?)";

// The single-field updates carry the company too when one is configured: the same phone
// number may belong to guests of several companies, and one company's chat must not rename,
// re-room or re-rank another company's guest.
constexpr const char* kUpdateName = "UPDATE crm_leads SET name = ?, updated_at = ? WHERE phone_number = ?";
constexpr const char* kUpdateNameCompany =
    "UPDATE crm_leads SET name = ?, updated_at = ? WHERE phone_number = ? AND company_id = ?";
constexpr const char* kUpdateRoom = "UPDATE crm_leads SET favorite_room = ?, updated_at = ? WHERE phone_number = ?";
constexpr const char* kUpdateRoomCompany =
    "UPDATE crm_leads SET favorite_room = ?, updated_at = ? WHERE phone_number = ? AND company_id = ?";
constexpr const char* kUpdateVip = "UPDATE crm_leads SET is_vip = ?, updated_at = ? WHERE phone_number = ?";
constexpr const char* kUpdateVipCompany =
    "UPDATE crm_leads SET is_vip = ?, updated_at = ? WHERE phone_number = ? AND company_id = ?";

// The addition happens inside the statement, so two messages counted at the same moment both
// register; reading the count and writing it back could lose one.
constexpr const char* kIncrementVisit =
    "UPDATE crm_leads SET visit_count = visit_count + 1, last_interaction_at = ?, updated_at = ? \n\t\t\t "
    "WHERE phone_number = ?";
constexpr const char* kIncrementVisitCompany =
    "UPDATE crm_leads SET visit_count = visit_count + 1, last_interaction_at = ?, updated_at = ? \n\t\t\t "
    "WHERE phone_number = ? AND company_id = ?";

constexpr const char* kSelectLeadId = "SELECT id FROM crm_leads WHERE phone_number = ? LIMIT 1";
constexpr const char* kSelectLeadIdCompany = "SELECT id FROM crm_leads WHERE phone_number = ? AND company_id = ? LIMIT 1";

constexpr const char* kInsertHistory =
    "INSERT INTO crm_customer_histories (crm_lead_id, role, message, interaction_at, created_at, updated_at) \n\t\t "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertHistoryMedia =
    "INSERT INTO crm_customer_histories (crm_lead_id, role, message, media_url, media_type, interaction_at, "
    "created_at, updated_at) \n\t\t VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kDeleteHistory = "DELETE FROM crm_customer_histories WHERE crm_lead_id = ?";
// The inner query takes the newest rows and the outer one turns them back into conversation order:
// with ids 1 to 7 and a limit of 3 it picks 7, 6, 5 and returns 5, 6, 7. Sorting by id also keeps
// messages with the same interaction_at in insertion order.
constexpr const char* kSelectHistory =
    "\n\t\tSELECT role, message FROM (\n\t\t\tSELECT role, message, id FROM crm_customer_histories\n\t\t\t"
    "WHERE crm_lead_id = ?\n\t\t\tORDER BY id DESC LIMIT ?\n\t\t) AS subquery ORDER BY id ASC";

constexpr const char* kSelectVisit = "SELECT visit_count, last_interaction_at FROM crm_leads WHERE phone_number = ? LIMIT 1";
constexpr const char* kSelectVisitCompany =
    "SELECT visit_count, last_interaction_at FROM crm_leads WHERE phone_number = ? AND company_id = ? LIMIT 1";
constexpr const char* kSettingSessionTimeout = "bot_session_timeout_hours";

// "YYYY-MM-DD HH:MM:SS" (optionally with a fraction), as opposed to the RFC 3339 form in which
// a date-time column arrives.
bool isMySQLForm(std::string_view s) { return s.size() >= 19 && s[10] == ' '; }

// Time points count nanoseconds from 1970 in 64 bits, which reaches the years 1678 to 2261.
// A stored value outside them (the zero date 0001-01-01 among them) cannot be a real last
// interaction and is treated as no time at all rather than overflowing.
bool yearRepresentable(std::string_view s) {
  if (s.size() < 4) return false;
  int year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    year = year * 10 + (s[i] - '0');
  }
  // The bounds lie well inside the representable range, so a month, day or zone offset cannot push
  // an accepted year over its edge. "0001-01-01" gives year 1 and is refused.
  return year >= 1700 && year <= 2200;
}

// The year has to be checked before parsing, because building the time point is where an extreme
// year would overflow.
Result<TimePoint> parseStoredTime(std::string_view s) {
  if (!yearRepresentable(s)) return fail("tahun di luar jangkauan: " + std::string(s));
  return parseTimestamp(s);
}

// "YYYY-MM-DD HH:MM:SS" read on the host's local wall clock.
Result<TimePoint> parseLocalMySQL(std::string_view s) {
  // RFC 3339 text has a "T" at index 10, so it fails here and the menu decision goes on to its
  // second parser.
  if (!isMySQLForm(s)) return fail("bukan format YYYY-MM-DD HH:MM:SS");
  auto asUtc = parseStoredTime(s);  // validates the fields
  if (!asUtc) return tl::unexpected(asUtc.error());
  // The C time functions below carry whole seconds only, so the fraction is set aside and added
  // back at the end. floor rounds down before 1970 too, which keeps the fraction from being
  // negative.
  const auto secs = std::chrono::floor<std::chrono::seconds>(*asUtc);
  const auto sub = *asUtc - secs;
  std::time_t t = std::chrono::system_clock::to_time_t(TimePoint(secs));
  std::tm fields{};
  // gmtime_r recovers the digits as they were written, and mktime then reads those same digits as
  // local time. On a host at UTC+7, "2024-05-01 10:00:00" ends up as 03:00:00 UTC.
  gmtime_r(&t, &fields);
  // gmtime_r leaves this at 0, which would declare standard time; -1 lets mktime work out whether
  // daylight saving applies on that date.
  fields.tm_isdst = -1;
  std::time_t local = mktime(&fields);
  return std::chrono::system_clock::from_time_t(local) + sub;
}

}  // namespace

CrmRepository::CrmRepository(Database& db, const Lifecycle& lifecycle, const Clock& clock, Logger& log,
                             CompanyScope company)
    : db_(db), lifecycle_(lifecycle), clock_(clock), log_(log), company_(company) {}

Result<ProfilTamu> CrmRepository::getOrCreateProfilTamu(const std::string& nomorWA) {
  if (lifecycle_.isShuttingDown()) return fail(kErrShutdownInProgress);

  auto row = company_.scoped() ? db_.queryOne(kSelectLeadCompany, {nomorWA, company_.id})
                               : db_.queryOne(kSelectLead, {nomorWA});
  // The result has two layers: an error means the query failed, while an empty optional means it
  // ran and found no guest. Only the second may lead to the insert below.
  if (!row) return wrap("gagal query tamu dari crm_leads: ", row.error());

  if (row->has_value()) {
    const Row& r = **row;
    // A NULL name or visit_count fails the whole lookup instead of producing a half-filled
    // profile. Column 1 is reported as a string and column 2 as an int; the remaining columns are
    // not checked for NULL here.
    for (size_t col : {size_t{1}, size_t{2}}) {
      if (r.isNull(col)) {
        Error scan{fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL to {} is unsupported",
                               col, r.columns().at(col), col == 1 ? "string" : "int"),
                   nullptr, 0};
        return wrap("gagal query tamu dari crm_leads: ", scan);
      }
    }
    ProfilTamu p;
    p.NomorWA = r.text(0);
    p.Nama = r.text(1);
    p.KunjunganKe = r.integer(2);
    p.KamarFavorit = r.text(3);
    const std::string last = r.text(4);
    // A time that is in another form or does not parse leaves TerakhirCheckin at the epoch without
    // failing the lookup.
    if (!last.empty() && isMySQLForm(last)) {
      if (auto t = parseStoredTime(last)) p.TerakhirCheckin = *t;
    }
    p.StatusVIP = r.integer(5) == 1;
    return p;
  }

  const std::string now = nowMySQL(clock_);
  auto ins = company_.scoped() ? db_.exec(kInsertLeadCompany, {company_.id, nomorWA, now, now})
                               : db_.exec(kInsertLead, {nomorWA, now, now});
  if (!ins) return wrap("gagal insert tamu baru ke crm_leads: ", ins.error());
  // The defaults of ProfilTamu match the row just inserted (empty name, 0 visits, no VIP), so it
  // is not read back.
  ProfilTamu p;
  p.NomorWA = nomorWA;
  return p;
}

// Only a failed statement is reported; the number of matched rows is not examined, here or in the
// three updates below.
Status CrmRepository::updateNamaTamu(const std::string& nomorWA, const std::string& nama) {
  if (lifecycle_.isShuttingDown()) return fail(kErrShutdownInProgress);
  const std::string now = nowMySQL(clock_);
  auto res = company_.scoped() ? db_.exec(kUpdateNameCompany, {nama, now, nomorWA, company_.id})
                               : db_.exec(kUpdateName, {nama, now, nomorWA});
  if (!res) return tl::unexpected(res.error());
  return ok();
}

Status CrmRepository::updateKamarFavorit(const std::string& nomorWA, const std::string& kamar) {
  if (lifecycle_.isShuttingDown()) return fail(kErrShutdownInProgress);
  const std::string now = nowMySQL(clock_);
  auto res = company_.scoped() ? db_.exec(kUpdateRoomCompany, {kamar, now, nomorWA, company_.id})
                               : db_.exec(kUpdateRoom, {kamar, now, nomorWA});
  if (!res) return tl::unexpected(res.error());
  return ok();
}

Status CrmRepository::updateStatusVIP(const std::string& nomorWA, bool vip) {
  if (lifecycle_.isShuttingDown()) return fail(kErrShutdownInProgress);
  const std::string now = nowMySQL(clock_);
  // getOrCreateProfilTamu takes exactly 1 as VIP, so the flag is written as 1 or 0.
  const int flag = vip ? 1 : 0;
  auto res = company_.scoped() ? db_.exec(kUpdateVipCompany, {flag, now, nomorWA, company_.id})
                               : db_.exec(kUpdateVip, {flag, now, nomorWA});
  if (!res) return tl::unexpected(res.error());
  return ok();
}

// This overwrites the time the menu decision measures inactivity from, so a decision about how
// long the guest was away has to be asked for before this call.
Status CrmRepository::incrementKunjungan(const std::string& nomorWA) {
  if (lifecycle_.isShuttingDown()) return fail(kErrShutdownInProgress);
  const std::string now = nowMySQL(clock_);
  auto res = company_.scoped() ? db_.exec(kIncrementVisitCompany, {now, now, nomorWA, company_.id})
                               : db_.exec(kIncrementVisit, {now, now, nomorWA});
  if (!res) return tl::unexpected(res.error());
  return ok();
}

Result<int64_t> CrmRepository::getCrmLeadID(const std::string& nomorWA) {
  auto row = company_.scoped() ? db_.queryOne(kSelectLeadIdCompany, {nomorWA, company_.id})
                               : db_.queryOne(kSelectLeadId, {nomorWA});
  if (!row) return tl::unexpected(row.error());
  // A missing row becomes an error here, which gives the history operations a single failure path
  // for "no guest" and "query failed"; the text kErrNoRows tells them apart.
  if (!row->has_value()) return fail(kErrNoRows);
  return (*row)->integer(0);
}

Status CrmRepository::recordChatHistory(const std::string& nomorWA, const std::string& role, const std::string& teks) {
  if (lifecycle_.isShuttingDown()) return fail(kErrShutdownInProgress);
  auto id = getCrmLeadID(nomorWA);
  // Only a failed lookup gets this prefix. An error of the insert itself is returned as it came,
  // so the text shows which of the two statements failed.
  if (!id) return wrap("gagal mendapatkan lead ID untuk chat_history: ", id.error());
  const std::string now = nowMySQL(clock_);
  auto res = db_.exec(kInsertHistory, {*id, role, teks, now, now, now});
  if (!res) return tl::unexpected(res.error());
  return ok();
}

Status CrmRepository::recordChatHistoryWithMedia(const std::string& nomorWA, const std::string& role,
                                                 const std::string& teks, const std::string& mediaUrl,
                                                 const std::string& mediaType) {
  if (lifecycle_.isShuttingDown()) return fail(kErrShutdownInProgress);
  auto id = getCrmLeadID(nomorWA);
  if (!id) return wrap("gagal mendapatkan lead ID untuk chat_history: ", id.error());
  const std::string now = nowMySQL(clock_);
  // Both columns depend on mediaUrl alone: a type passed without a URL is dropped, so no row names
  // a media type with nothing to show for it.
  SqlValue url = mediaUrl.empty() ? SqlValue() : SqlValue(mediaUrl);
  SqlValue type = mediaUrl.empty() ? SqlValue() : SqlValue(mediaType);
  auto res = db_.exec(kInsertHistoryMedia, {*id, role, teks, url, type, now, now, now});
  if (!res) return tl::unexpected(res.error());
  return ok();
}

// The guest row stays, so name and visits survive and new messages attach to the same id. A
// session already held by SesiChatStore keeps its turns; it has to be removed separately.
Status CrmRepository::deleteChatHistory(const std::string& nomorWA) {
  auto id = getCrmLeadID(nomorWA);
  if (!id) return tl::unexpected(id.error());
  auto res = db_.exec(kDeleteHistory, {*id});
  if (!res) return tl::unexpected(res.error());
  return ok();
}

Result<std::vector<TurnChat>> CrmRepository::loadChatHistory(const std::string& nomorWA, int limit) {
  auto id = getCrmLeadID(nomorWA);
  if (!id) return tl::unexpected(id.error());
  auto rows = db_.query(kSelectHistory, {*id, limit});
  if (!rows) return tl::unexpected(rows.error());
  std::vector<TurnChat> turns;
  turns.reserve(rows->size());
  for (const Row& r : *rows) {
    // The skip comes after the LIMIT, so unusable rows still use up places: with a limit of 5 and
    // one such row among the newest five, 4 turns come back.
    if (r.isNull(0) || r.isNull(1)) continue;
    turns.push_back(TurnChat{r.text(0), r.text(1)});
  }
  return turns;
}

MenuUtamaDecision CrmRepository::cekApakahHarusKirimMenuUtama(const std::string& nomorWA) {
  if (lifecycle_.isShuttingDown() || db_.isClosed()) return {};

  auto row = company_.scoped() ? db_.queryOne(kSelectVisitCompany, {nomorWA, company_.id})
                               : db_.queryOne(kSelectVisit, {nomorWA});
  if (!row) {
    log_.line("[WARN] Error cek status sesi customer {}: {}", nomorWA, row.error().message);
    return {};
  }
  if (!row->has_value()) return {true, "Customer baru (belum pernah berinteraksi di crm_leads)"};

  const Row& r = **row;
  const int64_t visits = r.integer(0);
  const std::string last(trimSpace(r.text(1)));
  // This test has to precede the parsing below, where an empty time would fail both parsers and
  // give no menu to a guest who is in fact new.
  if (visits == 0 || last.empty()) return {true, "Customer baru (visit_count 0 / belum ada catatan waktu interaksi)"};

  int64_t limitHours = kDefaultBotSessionTimeoutHours;
  // A failed read, a missing row and a value that is not a positive number all leave the default
  // of 48 in place; "72" gives 72, "0" stays at 48.
  if (auto setting = readSetting(db_, kSettingSessionTimeout); setting && setting->has_value()) {
    if (auto v = parseDecimalInt(trimSpace(**setting)); v && *v > 0) limitHours = *v;
  }

  // A value that parses in neither form, or lies outside the representable years (the zero
  // date among them), gives no menu.
  auto when = parseLocalMySQL(last);
  // The order matters: parseStoredTime also accepts the form with a space but takes it as UTC, so
  // it may only see what the local reading refused.
  if (!when) when = parseStoredTime(last);
  if (!when) return {};

  // Compared in hours as floating point: a huge setting must not overflow a nanosecond count.
  const double hours = std::chrono::duration<double, std::ratio<3600>>(clock_.now() - *when).count();
  // Reaching the limit is enough: with 48 hours, a guest last seen on the 1st at 10:00 gets the
  // menu from the 3rd at 10:00. A time in the future gives negative hours and no menu.
  if (hours >= static_cast<double>(limitHours)) {
    return {true, fmt::format("Customer inaktif {:.1f} jam (melebihi batas {} jam)", hours, limitHours)};
  }
  return {};
}

}  // namespace velmora
