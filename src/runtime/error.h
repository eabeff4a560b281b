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

// Portable early returns (standard C++, no statement expressions).
//
//   KORVANE_ASSIGN_OR_RETURN(auto rows, read_rows(path));
//   KORVANE_RETURN_IF_ERROR(write_rows(path, rows));
//
// On error the enclosing function returns `std::unexpected(error)`, so the
// enclosing function's error type must be constructible from the
// expression's. The trap: KORVANE_ASSIGN_OR_RETURN expands to several
// statements, so it cannot stand as the single statement of an unbraced
// `if`/`else`/`for`; its left-hand side must not contain a comma outside
// parentheses. The hidden temporary is numbered with `__COUNTER__`, so several
// may share one source line (as inside another macro's expansion); a compiler
// without `__COUNTER__` numbers it by line instead, and then two of them cannot
// share a line. The temporary lives to the end of the enclosing block, moved
// from. KORVANE_RETURN_IF_ERROR is one statement.
//
// The `_WITH` forms pass the error through `map_error` first, for a caller
// whose error type differs or that adds context:
//
//   KORVANE_ASSIGN_OR_RETURN_WITH(auto file, ParquetFile::open(path),
//                                 [&](Error e) { return e.context("reading " + path.string()); });
//   KORVANE_RETURN_IF_ERROR_WITH(writer.close(), to_step_error);
//
// A lambda given as `map_error` needs parentheses around it when its body
// holds a comma outside parentheses (braces do not protect macro arguments).
#define KORVANE_CONCAT_INNER_(a, b) a##b
#define KORVANE_CONCAT_(a, b) KORVANE_CONCAT_INNER_(a, b)
#ifdef __COUNTER__
#define KORVANE_UNIQUE_NAME_(prefix) KORVANE_CONCAT_(prefix, __COUNTER__)
#else
#define KORVANE_UNIQUE_NAME_(prefix) KORVANE_CONCAT_(prefix, __LINE__)
#endif
#define KORVANE_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)            \
  auto&& tmp = (expr);                                             \
  if (!tmp) return std::unexpected(std::move(tmp).error());        \
  lhs = std::move(tmp).value()
#define KORVANE_ASSIGN_OR_RETURN(lhs, expr) \
  KORVANE_ASSIGN_OR_RETURN_IMPL_(KORVANE_UNIQUE_NAME_(korvane_result_), lhs, expr)
#define KORVANE_RETURN_IF_ERROR(expr)                                         \
  do {                                                                        \
    auto&& korvane_status_ = (expr);                                          \
    if (!korvane_status_) return std::unexpected(std::move(korvane_status_).error()); \
  } while (false)
#define KORVANE_ASSIGN_OR_RETURN_WITH_IMPL_(tmp, lhs, expr, map_error)      \
  auto&& tmp = (expr);                                                       \
  if (!tmp) return std::unexpected((map_error)(std::move(tmp).error()));     \
  lhs = std::move(tmp).value()
#define KORVANE_ASSIGN_OR_RETURN_WITH(lhs, expr, map_error) \
  KORVANE_ASSIGN_OR_RETURN_WITH_IMPL_(KORVANE_UNIQUE_NAME_(korvane_result_), lhs, expr, map_error)
#define KORVANE_RETURN_IF_ERROR_WITH(expr, map_error)                                       \
  do {                                                                                      \
    auto&& korvane_status_ = (expr);                                                        \
    if (!korvane_status_) return std::unexpected((map_error)(std::move(korvane_status_).error())); \
  } while (false)

