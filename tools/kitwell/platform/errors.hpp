// The error value every fallible function returns through std::expected.
//
// An Error is a message. Each layer that passes one on adds a short
// lower-case context with wrap(): wrap("fetching runs", e) gives
// "fetching runs: <inner message>". Transport errors are passed unchanged.
//
// The message is for people. A caller that must tell one failure from
// another looks at the kind, which the function that made the error sets and
// every wrap() keeps; wording can then change without breaking a branch.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tolvo::platform {

// The failures a caller branches on; everything else is Other.
enum class ErrorKind {
  Other,
  // An atomic write got as far as its final rename, which failed: the old
  // file is still whole.
  Rename,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but success or an Error.
using Status = std::expected<void, Error>;

template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

inline Error wrap(std::string_view context, const Error& inner) {
  std::string text;
  text.reserve(context.size() + 2 + inner.message().size());
  text.append(context).append(": ").append(inner.message());
  return Error(std::move(text), inner.kind());
}

// Shorthands for returning failures: `return fail("text");` or
// `return failf("bad {}", x);` from a function returning Result<T> or Status.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(errorf(format, std::forward<Args>(args)...));
}

}  // namespace tolvo::platform
