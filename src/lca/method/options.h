// Options of a fit over a range of class counts.
#pragma once

#include <cstdint>
#include <optional>

namespace korvane::lca {

struct LcaFitOptions {
  // Seed base of every class count; absent: each class count draws a fresh base.
  std::optional<std::uint64_t> seed;
  std::uint32_t max_iter = 500;
  // EM convergence tolerance, also the tolerance of the best-restart choice.
  double tol = 1e-6;
  std::uint32_t n_restarts = 50;
  // Carried for the diagnostics; the fit does not read it.
  std::uint32_t ll_replication_target = 20;
};

}  // namespace korvane::lca
