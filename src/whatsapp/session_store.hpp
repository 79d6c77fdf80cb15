// The local session store "whatsapp_session.db" (SQLite): the linked device's login. The
// process owns this file; the linked-device backend keeps its credentials and keys in its own
// tables here too. Opened with foreign keys on and a 5000 ms busy time-out. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/mutex.hpp"
#include "core/result.hpp"
#include "whatsapp/jid.hpp"

struct sqlite3;

namespace velmora::wa {

// The first (only) device of the store. Without a stored login ID is empty.
struct Device {
  std::optional<JID> ID;
  std::string PushName;
};

class SessionStore {
 public:
  // Opens (creating when absent) the database file at `path` and its device table, and locks
  // the file for this store until close(): while another store (of any process) has it open,
  // the error is "<path> sedang dipakai proses lain; satu file sesi hanya untuk satu proses".
  static Result<std::unique_ptr<SessionStore>> open(const std::string& path);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The first device: the stored login, or a device without identity.
  Result<Device> getFirstDevice();
  // Stores the login of a newly linked device (replacing any earlier one).
  Status saveDevice(const Device& device);
  // Forgets the stored login (log-out).
  Status deleteDevice();
  // Closes the database; later calls fail. Idempotent.
  Status close();
  bool isClosed() const;

  // Runs SQL without results under the store's lock (schema of a backend's own tables).
  Status execSQL(const std::string& sql);

 private:
  SessionStore(sqlite3* db, int lockFd) : db_(db), lockFd_(lockFd) {}

  mutable Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);  // null once closed
  int lockFd_ GUARDED_BY(mu_);   // holds the file's exclusive lock; -1 once closed
};

}  // namespace velmora::wa
