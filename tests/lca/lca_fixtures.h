// Small data sets for the latent class tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lca/method/data.h"
#include "lca/method/random.h"

namespace korvane::lca::testing {

// Rows of 0, 1 or -1 (missing); names x0, x1, ...
inline LcaData make_data(const std::vector<std::vector<int>>& rows, std::vector<std::string> ids = {}) {
  const std::size_t p = rows.empty() ? 0 : rows.front().size();
  std::vector<std::pair<std::string, LcaColumn>> columns;
  for (std::size_t j = 0; j < p; ++j) {
    LcaColumn column;
    for (const auto& row : rows) {
      if (row[j] < 0) column.push_back(std::nullopt);
      else column.push_back(static_cast<std::uint8_t>(row[j]));
    }
    columns.emplace_back("x" + std::to_string(j), std::move(column));
  }
  return data::from_columns(std::move(columns), std::move(ids)).value();
}

// Rows drawn from a latent class model (class shares `pi`, item probabilities
// `rho`), each cell missing with probability `missing`.
inline std::vector<std::vector<int>> simulate_rows(std::size_t n, const std::vector<double>& pi,
                                                   const std::vector<std::vector<double>>& rho, double missing,
                                                   std::uint64_t seed) {
  ChaCha12Rng rng = ChaCha12Rng::from_seed(seed);
  std::vector<std::vector<int>> rows(n);
  for (auto& row : rows) {
    double u = rng.open01();
    std::size_t c = 0;
    while (c + 1 < pi.size() && u >= pi[c]) u -= pi[c++];
    for (double r : rho[c]) {
      if (missing > 0 && rng.open01() < missing) row.push_back(-1);
      else row.push_back(rng.open01() < r ? 1 : 0);
    }
  }
  return rows;
}

}  // namespace korvane::lca::testing
