#include "lca/method/init.h"

#include <numeric>
#include <utility>

namespace korvane::lca::init {

LcaStart random_start(std::uint32_t k, std::size_t p, std::uint64_t seed) {
  ChaCha12Rng rng = ChaCha12Rng::from_seed(seed);
  LcaStart start;
  start.pi.resize(k);
  for (std::uint32_t c = 0; c < k; ++c) start.pi[c] = rng.uniform_weight();
  double total = 0.0;
  for (std::uint32_t c = 0; c < k; ++c) total += start.pi[c];
  for (std::uint32_t c = 0; c < k; ++c) start.pi[c] = start.pi[c] / total;
  start.rho = Matrix(k, p);
  for (std::uint32_t c = 0; c < k; ++c) {
    for (std::size_t j = 0; j < p; ++j) start.rho(c, j) = rng.beta22();
  }
  return start;
}

LcaStart kmodes_start(const LcaData& data, const ObservedCells& cells, std::uint32_t k, ChaCha12Rng& rng) {
  const std::size_t n = data.n_individuals, p = data.n_items;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t pos = rng.below(i + 1);
    std::swap(order[i], order[pos]);
  }
  std::vector<std::uint8_t> modes(std::size_t{k} * p);
  for (std::uint32_t c = 0; c < k; ++c) {
    const std::size_t row = order[c];
    for (std::size_t j = 0; j < p; ++j) {
      modes[c * p + j] = data.is_missing(row, j) ? static_cast<std::uint8_t>(rng.next_bit()) : data.value(row, j);
    }
  }
  std::vector<std::uint32_t> assigned(n, 0);
  std::vector<std::uint64_t> obs(std::size_t{k} * p), ones(std::size_t{k} * p), members(k);
  const std::uint32_t* codes = cells.codes.data();
  for (int pass = 0; pass < 5; ++pass) {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t best = 0;
      std::size_t best_count = SIZE_MAX;
      for (std::uint32_t c = 0; c < k; ++c) {
        const std::uint8_t* mode = modes.data() + c * p;
        std::size_t mismatches = 0;
        for (std::size_t t = cells.offsets[i]; t < cells.offsets[i + 1]; ++t) {
          mismatches += mode[codes[t] >> 1] != (codes[t] & 1);
        }
        if (mismatches < best_count) {
          best_count = mismatches;
          best = c;
        }
      }
      assigned[i] = best;
    }
    std::fill(obs.begin(), obs.end(), 0);
    std::fill(ones.begin(), ones.end(), 0);
    std::fill(members.begin(), members.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t c = assigned[i];
      ++members[c];
      for (std::size_t t = cells.offsets[i]; t < cells.offsets[i + 1]; ++t) {
        const std::size_t j = codes[t] >> 1;
        ++obs[c * p + j];
        ones[c * p + j] += codes[t] & 1;
      }
    }
    for (std::size_t cell = 0; cell < modes.size(); ++cell) {
      if (obs[cell] > 0) modes[cell] = ones[cell] > obs[cell] / 2 ? 1 : 0;
    }
  }
  // The counts of the last pass are those of its assignment.
  LcaStart start;
  start.pi.resize(k);
  start.rho = Matrix(k, p);
  const double denom = static_cast<double>(n) + static_cast<double>(k);
  for (std::uint32_t c = 0; c < k; ++c) {
    start.pi[c] = (static_cast<double>(members[c]) + 1.0) / denom;
    for (std::size_t j = 0; j < p; ++j) {
      start.rho(c, j) = (static_cast<double>(ones[c * p + j]) + 0.01) / (static_cast<double>(obs[c * p + j]) + 0.02);
    }
  }
  return start;
}

LcaResult<LcaRestartResult> run_restart(std::uint64_t seed_base, const LcaData& data, const LcaFitOptions& options,
                                        std::uint32_t k, std::uint32_t r) {
  const ObservedCells cells = ObservedCells::from(data);
  return run_restart(seed_base, data, cells, options, k, r);
}

LcaResult<LcaRestartResult> run_restart(std::uint64_t seed_base, const LcaData& data, const ObservedCells& cells,
                                        const LcaFitOptions& options, std::uint32_t k, std::uint32_t r) {
  if (k == 0) return std::unexpected(LcaError::invalid_class_count(k));
  if (k > data.n_individuals) return std::unexpected(LcaError::too_many_classes(k, data.n_individuals));
  const std::uint64_t seed = seed_base + r;
  LcaStart start;
  if (r != 0 || k == 1) {
    start = random_start(k, data.n_items, seed);
  } else {
    ChaCha12Rng rng = ChaCha12Rng::from_seed(seed);
    start = kmodes_start(data, cells, k, rng);
  }
  return em::run_em(data, cells, k, std::move(start.pi), std::move(start.rho), options.max_iter, options.tol);
}

}  // namespace korvane::lca::init
