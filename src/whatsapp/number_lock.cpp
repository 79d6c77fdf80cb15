#include "whatsapp/number_lock.hpp"

#include "core/bytes.hpp"

namespace velmora::wa {

namespace {

// The lock's session gives up quickly on an unreachable server: a claim runs on the event
// thread, whose next messages wait for it.
DbOptions lockSessionOptions(DbOptions options) {
  options.connectTimeout = std::chrono::seconds(2);
  options.readWriteTimeout = std::chrono::seconds(5);
  return options;
}

}  // namespace

NumberLock::NumberLock(DbOptions options, Logger& log) : options_(lockSessionOptions(std::move(options))), log_(log) {}

NumberLock::~NumberLock() {
  MutexLock lock(mu_);
  session_.reset();  // ending the session frees the lock
}

std::string NumberLock::lockName(const std::string& database, const std::string& number) {
  // "velmora_wa_" and 40 hex digits of a digest: the database name may be long and hold any
  // character, and the server allows 64.
  std::string digest = sha256(database + "\n" + number);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < 20 && i < digest.size(); ++i) {
    hex.push_back(kHex[static_cast<unsigned char>(digest[i]) >> 4]);
    hex.push_back(kHex[static_cast<unsigned char>(digest[i]) & 0xf]);
  }
  return "velmora_wa_" + hex;
}

NumberLock::State NumberLock::state() const { return state_.load(); }

NumberLock::Outcome NumberLock::claim(const std::string& number) {
  MutexLock lock(mu_);
  if (number == number_ && state_.load() != State::Unclaimed) return Outcome{state_.load(), false};
  if (!number_.empty() && number != number_) session_.reset();  // frees the old number's lock
  number_ = number;
  name_ = lockName(options_.database, number);
  // Until the server refuses, this process is the one that answers.
  if (state_.load() == State::Unclaimed) state_.store(State::Holder);
  return settle(tryTake());
}

NumberLock::Outcome NumberLock::poll() {
  MutexLock lock(mu_);
  if (number_.empty()) return Outcome{};
  if (state_.load() == State::Standby) return settle(tryTake());
  const Answer held = check();
  return settle(held == Answer::Theirs ? tryTake() : held);
}

Result<std::optional<int64_t>> NumberLock::ask(const std::string& sqlBeforeName, const std::string& sqlAfterName) {
  if (!session_) {
    auto opened = Database::openSession(options_);
    if (!opened) return tl::unexpected(opened.error());
    session_ = std::move(*opened);
  }
  auto quoted = session_->quote(name_);
  Result<std::optional<int64_t>> answer =
      quoted ? session_->queryInt(sqlBeforeName + *quoted + sqlAfterName) : Result<std::optional<int64_t>>(tl::unexpected(quoted.error()));
  if (!answer) session_.reset();
  return answer;
}

NumberLock::Answer NumberLock::tryTake() {
  // Wait 0: answer at once. 1 = taken (or already ours on this session), 0 = another session
  // holds it, NULL = an error on the server.
  auto taken = ask("SELECT GET_LOCK(", ", 0)");
  if (!taken) {
    if (!warnedUnknown_)
      log_.line("[WARN] Kunci nomor {} tidak dapat diperiksa di database: {}", number_, taken.error().message);
    warnedUnknown_ = true;
    return Answer::Unknown;
  }
  warnedUnknown_ = false;
  if (!taken->has_value()) return Answer::Unknown;
  return **taken == 1 ? Answer::Ours : Answer::Theirs;
}

NumberLock::Answer NumberLock::check() {
  // Whether the session holding the lock is this one; NULL: nobody holds it (a server restart
  // ended this session's lock), so it is taken again.
  auto ours = ask("SELECT IS_USED_LOCK(", ") = CONNECTION_ID()");
  if (!ours) return tryTake();  // the session failed: a new one claims again
  if (!ours->has_value()) return tryTake();
  return **ours == 1 ? Answer::Ours : Answer::Theirs;
}

NumberLock::Outcome NumberLock::settle(Answer answer) {
  const State before = state_.load();
  State after = before;
  if (answer == Answer::Ours) after = State::Holder;
  if (answer == Answer::Theirs) after = State::Standby;
  state_.store(after);
  if (before != State::Standby && after == State::Standby)
    log_.line("[WARN] Nomor {} sedang dilayani proses lain (kunci {} di database dipegang sesi lain); proses ini "
              "tidak membalas tamu sampai kunci itu lepas.",
              number_, name_);
  if (before == State::Standby && after == State::Holder)
    log_.line("[INFO] Kunci nomor {} didapat: proses ini sekarang membalas tamu.", number_);
  return Outcome{after, answer == Answer::Theirs};
}

}  // namespace velmora::wa
