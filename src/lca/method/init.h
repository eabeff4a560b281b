// Starting values and one restart: a seeded random start, or a k-modes start
// for restart 0 when K > 1, followed by the EM iterations.
#pragma once

#include <cstdint>
#include <vector>

#include "lca/method/data.h"
#include "lca/method/em.h"
#include "lca/method/matrix.h"
#include "lca/method/options.h"
#include "lca/method/random.h"

namespace korvane::lca {

struct LcaStart {
  std::vector<double> pi;
  Matrix rho;  // K x P
};

namespace init {

// Weights uniform on [0.1, 1) normalised to pi, then rho_kj ~ Beta(2, 2).
LcaStart random_start(std::uint32_t k, std::size_t p, std::uint64_t seed);

// Five passes of k-modes from K rows of a random order; needs 1 <= K <= N.
LcaStart kmodes_start(const LcaData& data, const ObservedCells& cells, std::uint32_t k, ChaCha12Rng& rng);

// Restart r of class count K with seed base + r (wrapping). A class count of 0
// or above N fails with InvalidClassCount.
LcaResult<LcaRestartResult> run_restart(std::uint64_t seed_base, const LcaData& data, const LcaFitOptions& options,
                                        std::uint32_t k, std::uint32_t r);
// The same over cells packed once by the caller.
LcaResult<LcaRestartResult> run_restart(std::uint64_t seed_base, const LcaData& data, const ObservedCells& cells,
                                        const LcaFitOptions& options, std::uint32_t k, std::uint32_t r);

}  // namespace init
}  // namespace korvane::lca
