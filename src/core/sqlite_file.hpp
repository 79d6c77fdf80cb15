// The process's own SQLite files (the WhatsApp session file, the local state file): opening one
// so that it is private to its owner from the first byte, and a prepared statement that
// finalizes itself. Callers keep their connection behind their own lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/clock.hpp"
#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::sqlite {

// Opens `path` (creating it readable and writable by its owner only before SQLite touches it,
// so the journal files SQLite makes beside it copy that mode), as a serialized connection with
// a 5000 ms busy time-out (other connections of the process share the file), in WAL mode when
// the file allows the switch, then runs `schema` statement by statement. ":memory:" is a
// private in-memory database. The caller closes the connection with sqlite3_close.
Result<sqlite3*> openPrivate(const std::string& path, std::span<const char* const> schema);

// Runs one or more statements without results.
Status exec(sqlite3* db, const char* sql);

// A prepared statement, finalized on every way out. Binds are 1-based; an error of preparing
// or stepping is kept and reported by status() (and done()).
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& text(int index, const std::string& value);
  Statement& integer(int index, int64_t value);
  // A time, stored as milliseconds since 1970-01-01 UTC.
  Statement& time(int index, TimePoint value);
  // One step: true while a row is available.
  bool step();
  // Steps to the end; the outcome.
  Status done();
  Status status() const;
  // Clears the bindings and rewinds, for running the statement again.
  void reset();
  std::string columnText(int col) const;
  int64_t columnInt(int col) const;
  TimePoint columnTime(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_ = 0;
};

}  // namespace velmora::sqlite
