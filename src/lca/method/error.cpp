#include "lca/method/error.h"

#include <fmt/format.h>

namespace korvane::lca {

LcaError LcaError::invalid_data(std::string message) {
  return LcaError{LcaErrorKind::InvalidData, std::move(message), 0, {}};
}
LcaError LcaError::invalid_class_count(std::uint64_t count) {
  return LcaError{LcaErrorKind::InvalidClassCount, {}, count, {}};
}
LcaError LcaError::too_many_classes(std::uint64_t count, std::uint64_t n) {
  return LcaError{LcaErrorKind::InvalidClassCount,
                  fmt::format("n_classes must be at most the number of individuals ({}), got {}", n, count), count, {}};
}
LcaError LcaError::numerical_instability(std::string message) {
  return LcaError{LcaErrorKind::NumericalInstability, std::move(message), 0, {}};
}
LcaError LcaError::no_convergence(std::uint64_t max_iter) {
  return LcaError{LcaErrorKind::NoConvergence, {}, max_iter, {}};
}
LcaError LcaError::io(std::string path, std::string cause) {
  return LcaError{LcaErrorKind::Io, std::move(cause), 0, std::move(path)};
}

std::string LcaError::display() const {
  switch (kind) {
    case LcaErrorKind::InvalidData:
      return fmt::format("invalid data: {}", text);
    case LcaErrorKind::InvalidClassCount:
      if (!text.empty()) return text;
      return fmt::format("n_classes must be >= 1, got {}", count);
    case LcaErrorKind::NumericalInstability:
      return fmt::format("numerical instability: {}", text);
    case LcaErrorKind::NoConvergence:
      return fmt::format("no restart converged within max_iter ({}) iterations", count);
    case LcaErrorKind::Io:
      return fmt::format("I/O error writing {}: {}", path, text);
  }
  return text;
}

Error LcaError::to_error() const {
  if (kind == LcaErrorKind::Io) return Error(display(), Error(text));
  return Error(display());
}

}  // namespace korvane::lca
