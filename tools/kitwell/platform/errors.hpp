// The error value every fallible function returns through std::expected.
//
// An Error is a message. Each layer that passes one on adds a short
// lower-case context with wrap(): wrap("fetching runs", e) gives
// "fetching runs: <inner message>". Transport errors are passed unchanged.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tolvo::platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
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
  return Error(std::move(text));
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
