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

#include "core/clock.hpp"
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

// A message this device sent, kept so that a recipient's phone that could not decrypt it can be
// sent it again (the library's getMessage, asked through the sidecar's "sent_get") also after
// the sidecar or the process restarted.
struct SentMessage {
  std::string ID;
  std::string Chat;
  std::string Content;  // the library's protobuf of the message content, in base64
  TimePoint SentAt{};
};

// How many sent messages are kept, and for how long. A guest's phone asks again within
// seconds to minutes of the delivery (the library itself answers from a cache of 512 messages
// for 5 minutes, Utils/message-retry-manager.js); a phone that was off asks when it comes back,
// which is why days are kept.
struct SentLimits {
  Duration MaxAge = std::chrono::hours(24 * 7);
  size_t MaxCount = 5000;
};

class BridgeKeyStore {
 public:
  // Opens `path` (creating the file and the tables when absent), with foreign keys on and a
  // 5000 ms busy time-out, and limits the file to its owner (it holds the login's keys).
  static Result<std::unique_ptr<BridgeKeyStore>> open(const std::string& path, SentLimits limits = {});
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

  // Keeps a sent message (the same id again replaces it) and drops those older than the age
  // limit at `now` and the oldest beyond the count limit.
  Status keepSent(const SentMessage& sent, TimePoint now);
  // The sent message `id` when kept and not older than the age limit at `now`.
  Result<std::optional<SentMessage>> sentMessage(const std::string& id, TimePoint now);

  // Forgets the login: credentials, every key and the sent messages, in one transaction.
  Status clear();
  Status close();

 private:
  BridgeKeyStore(sqlite3* db, SentLimits limits) : limits_(limits), db_(db) {}

  const SentLimits limits_;
  Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);  // null once closed
};

}  // namespace velmora::wa
