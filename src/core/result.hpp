// Errors as values. Every operation that can fail returns Result<T> (or Status for no value);
// no exception crosses a module boundary. An Error carries its message text and, when it wraps
// another error ("gagal ping MySQL: %w"), the wrapped cause stays inspectable.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace velmora {

struct Error {
  std::string message;                  // full text, including the wrapped cause's text
  std::shared_ptr<const Error> cause;   // the wrapped error, when there is one
  int code = 0;                         // library code when useful (curl code, MySQL errno); 0 otherwise

  // True when this error or any error it wraps has exactly this message.
  bool wraps(const std::string& text) const {
    for (const Error* e = this; e != nullptr; e = e->cause.get())
      if (e->message == text) return true;
    return false;
  }
};

// Result<T> is tl::expected<T, Error> marked [[nodiscard]]: a call whose error is dropped without
// a look is a compiler warning, and warnings fail the build. Where dropping one is right, say so
// with a cast to void and a comment why.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

// fail("text"): an error result convertible to any Result<T>.
inline tl::unexpected<Error> fail(std::string message, int code = 0) {
  return tl::unexpected<Error>(Error{std::move(message), nullptr, code});
}

// wrap("gagal ping MySQL: ", cause): the error "<prefix><cause text>" keeping cause as its cause.
inline tl::unexpected<Error> wrap(const std::string& prefix, const Error& cause) {
  return tl::unexpected<Error>(
      Error{prefix + cause.message, std::make_shared<const Error>(cause), cause.code});
}

inline Status ok() { return {}; }

}  // namespace velmora
