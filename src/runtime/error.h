// Errors as values.
//
// Every fallible operation returns `Result<T>` (or `Status` when there is no
// value). An `Error` carries one display text and keeps the chain of causes
// that led to it, outermost first; layers add context with `context()`.
// Modules with their own error enumerations or records convert them to an
// `Error` at their boundary (see `RegisterFieldError` and friends).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The display text of this error alone, without its causes.
  const std::string& message() const { return message_; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // Wraps this error as the cause of a new one with `message`.
  Error context(std::string message) const& { return Error(std::move(message), *this); }
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

  // Messages of the whole chain, outermost first.
  std::vector<std::string> chain() const;
  // "outer: cause: inner" on one line.
  std::string to_string() const;
  // The full report: the outer message, then each cause on its own line,
  // outermost to innermost ("Error: korvane\n  Caused by:\n    0: ...").
  std::string report() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace korvane

// Propagates the error of a Result/Status expression, otherwise yields its value.
//   auto rows = KORVANE_TRY(read_rows(path));
#define KORVANE_TRY(expr)                                                     \
  ({                                                                          \
    auto&& korvane_try_result_ = (expr);                                      \
    if (!korvane_try_result_) return std::unexpected(std::move(korvane_try_result_).error()); \
    std::move(korvane_try_result_).value();                                   \
  })
