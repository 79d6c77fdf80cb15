// The linked-device backend's credentials and signal keys, kept in the session file
// "whatsapp_session.db" beside the device table. Values are opaque texts written by the
// sidecar; this class only stores them. Every key write from the sidecar is applied as one
// transaction, so a crash never leaves half of a key update behind. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/mutex.hpp"
#include "core/result.hpp"

struct sqlite3;

namespace velmora::wa {

// One key write: a value to store, or nullopt to delete the key.
struct KeyWrite {
  std::string Type;
  std::string ID;
  std::optional<std::string> Value;
};

class BridgeKeyStore {
 public:
  // Opens `path` (creating the file and the tables when absent), with foreign keys on and a
  // 5000 ms busy time-out, and limits the file to its owner (it holds the login's keys).
  static Result<std::unique_ptr<BridgeKeyStore>> open(const std::string& path);
  ~BridgeKeyStore();
  BridgeKeyStore(const BridgeKeyStore&) = delete;
  BridgeKeyStore& operator=(const BridgeKeyStore&) = delete;

  // The stored credentials, nullopt when none.
  Result<std::optional<std::string>> loadCreds();
  Status saveCreds(const std::string& creds);

  // The stored values of `ids` of one type; absent ids are left out.
  Result<std::map<std::string, std::string>> getKeys(const std::string& type, const std::vector<std::string>& ids);
  // Applies all writes in one transaction; on any failure none of them is kept.
  Status setKeys(const std::vector<KeyWrite>& writes);

  // Forgets the login: credentials and every key, in one transaction.
  Status clear();
  Status close();

 private:
  explicit BridgeKeyStore(sqlite3* db) : db_(db) {}

  Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);  // null once closed
};

}  // namespace velmora::wa
