// Shared pieces of the benchmarks: the private MariaDB they connect to (port from
// VELMORA_BENCH_DB_PORT, database from VELMORA_BENCH_DB_NAME), a raw Connector/C connection
// for counters and replays, resource figures of this process and percentiles.
#pragma once

#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "core/mysql_bind.hpp"

namespace velmora::bench {

inline std::string envOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(def);
}

inline DbOptions benchDbOptions() {
  DbOptions o;
  o.host = "127.0.0.1";
  o.port = envOr("VELMORA_BENCH_DB_PORT", "3306");
  o.user = "root";
  o.database = envOr("VELMORA_BENCH_DB_NAME", "hotel_management_panel");
  return o;
}

// One plain Connector/C connection to the benchmark database.
class RawConn {
 public:
  // A connection to the benchmark database, or to another database of the same server.
  explicit RawConn(const std::string& database = {}) {
    auto o = benchDbOptions();
    if (!database.empty()) o.database = database;
    m_ = mysql_init(nullptr);
    if (!mysql_real_connect(m_, o.host.c_str(), o.user.c_str(), nullptr, o.database.c_str(),
                            static_cast<unsigned>(std::stoi(o.port)), nullptr, 0)) {
      std::fprintf(stderr, "bench: cannot connect to MariaDB on port %s: %s\n", o.port.c_str(), mysql_error(m_));
      std::exit(2);
    }
    mysql_set_character_set(m_, "utf8mb4");
  }
  ~RawConn() { mysql_close(m_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Runs a statement and discards its rows; false on error.
  bool run(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return false;
    do {
      if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
    } while (mysql_next_result(m_) == 0);
    return true;
  }
  // The rows of a statement as text.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return out;
    MYSQL_RES* r = mysql_store_result(m_);
    if (!r) return out;
    unsigned n = mysql_num_fields(r);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      unsigned long* len = mysql_fetch_lengths(r);
      std::vector<std::string> v;
      for (unsigned i = 0; i < n; ++i) v.emplace_back(row[i] ? std::string(row[i], len[i]) : std::string());
      out.push_back(std::move(v));
    }
    mysql_free_result(r);
    return out;
  }
  // Prepares each statement once (as the pool does: it keeps a connection's prepared statements)
  // and returns the handles; a statement that does not prepare is left out.
  std::vector<MYSQL_STMT*> prepareAll(const std::vector<std::string>& sqls) {
    std::vector<MYSQL_STMT*> out;
    for (const auto& sql : sqls) {
      MYSQL_STMT* st = mysql_stmt_init(m_);
      if (mysql_stmt_prepare(st, sql.data(), sql.size()) == 0) out.push_back(st);
      else mysql_stmt_close(st);
    }
    return out;
  }
  // Executes a prepared statement with the arguments the pipeline gave it and reads its rows;
  // false when the server refuses it.
  static bool execute(MYSQL_STMT* st, const SqlParams& params) {
    BoundParams bound(params);
    if (!bound.bindTo(st)) return false;
    bool ok = mysql_stmt_execute(st) == 0;
    if (ok) {
      mysql_stmt_store_result(st);
      mysql_stmt_free_result(st);
    }
    return ok;
  }
  const char* error() { return mysql_error(m_); }
  unsigned long threadId() { return mysql_thread_id(m_); }

 private:
  MYSQL* m_ = nullptr;
};

inline double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}
inline double peakRssMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}
inline double currentRssMB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// A number field of /proc/self/status ("Threads", "VmRSS" in kB, ...); 0 when absent.
inline double procStatus(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size());
  return 0;
}

// Percentile q (0..1) of microsecond samples, nearest rank.
inline double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

inline double nowUs() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace velmora::bench
