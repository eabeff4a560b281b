// The error of the latent class method: one variant per kind of failure, each
// with its payload and one display text.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/error.h"

namespace korvane::lca {

enum class LcaErrorKind { InvalidData, InvalidClassCount, NumericalInstability, NoConvergence, Io };

struct LcaError {
  LcaErrorKind kind = LcaErrorKind::InvalidData;
  // InvalidData / NumericalInstability: the message; Io: the underlying error
  // text; InvalidClassCount: empty, or the message of too_many_classes.
  std::string text;
  // InvalidClassCount / NoConvergence: the count.
  std::uint64_t count = 0;
  // Io: the path of the file being written, as displayed text.
  std::string path;

  static LcaError invalid_data(std::string message);
  static LcaError invalid_class_count(std::uint64_t count);
  // A class count above the number of individuals: "n_classes must be at
  // most the number of individuals ({n}), got {count}".
  static LcaError too_many_classes(std::uint64_t count, std::uint64_t n);
  // A setting the fit cannot run with ("n_restarts ...", "tol ..."), named in
  // the message; displayed as "invalid data: {message}".
  static LcaError numerical_instability(std::string message);
  static LcaError no_convergence(std::uint64_t max_iter);
  static LcaError io(std::string path, std::string cause);

  // "invalid data: ...", "n_classes must be >= 1, got ...", ...
  std::string display() const;
  // The display text as a korvane::Error (the I/O cause kept as its cause).
  Error to_error() const;

  bool operator==(const LcaError&) const = default;
};

template <class T>
using LcaResult = std::expected<T, LcaError>;
using LcaStatus = std::expected<void, LcaError>;

}  // namespace korvane::lca
