// Errors as values: a message, an optional wrapped cause, and identity for the few errors that
// callers must recognise (cancellation, deadline, i/o timeout, ...).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vlm {

class Error {
 public:
  // No error.
  Error() = default;

  // An error with this message and no cause.
  explicit Error(std::string message);

  // An error with this message that wraps `cause` (the message normally contains the cause's text).
  static Error wrap(Error cause, std::string message);

  // A distinct error that other errors can be matched against with is(): every copy of a sentinel
  // shares its identity; two sentinels with the same text do not.
  static Error sentinel(std::string message);

  // True when this holds an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full message; empty when there is no error.
  const std::string& message() const;

  // The wrapped cause, or no error.
  Error cause() const;

  // True when this error, or any cause it wraps, is `target` (a sentinel or a copy of the same error).
  bool is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or the error that kept it from being made.
template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return fail(Error(std::move(message))); }

namespace detail {
template <class T>
void captureCause(Error& out, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!out) out = arg;
  }
}
}  // namespace detail

// Formats a message with {fmt} and wraps the first Error among the arguments, if any: the
// counterpart of "%w". An Error argument prints as its message.
template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error cause;
  (detail::captureCause(cause, args), ...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (cause) return Error::wrap(std::move(cause), std::move(message));
  return Error(std::move(message));
}

// Errors shared by the building blocks.
namespace errors {
// The context was cancelled. Message "context canceled".
extern const Error canceled;
// The context's deadline passed. Message "context deadline exceeded".
extern const Error deadlineExceeded;
// A time limit of an operation passed. Message "i/o timeout".
extern const Error timeout;
}  // namespace errors

}  // namespace vlm

template <>
struct fmt::formatter<vlm::Error> : fmt::formatter<std::string_view> {
  auto format(const vlm::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
