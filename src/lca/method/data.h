// The input of the latent class method: N individuals by P yes/no indicators,
// any cell possibly missing, with indicator names and optional identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lca/method/error.h"

namespace korvane::lca {

inline constexpr std::uint8_t kMissingCell = 255;

using LcaColumn = std::vector<std::optional<std::uint8_t>>;

struct LcaData {
  // Row-major cells, cell (i, j) at i * P + j: 0 = no, 1 = yes, 255 = missing.
  std::vector<std::uint8_t> values;
  // One bit per cell (bit i * P + j), set exactly when the cell is missing.
  std::vector<std::uint64_t> missing;
  std::vector<std::string> item_names;
  std::optional<std::vector<std::string>> ids;
  std::size_t n_individuals = 0;
  std::size_t n_items = 0;

  bool is_missing(std::size_t i, std::size_t j) const {
    const std::size_t bit = i * n_items + j;
    return (missing[bit / 64] >> (bit % 64)) & 1u;
  }
  std::uint8_t value(std::size_t i, std::size_t j) const { return values[i * n_items + j]; }

  // Share of ones among the observed cells of each indicator (0 when none is observed).
  std::vector<double> prevalences() const;
};

namespace data {

// Validates named columns (absent element = missing) and builds the matrix;
// an empty `ids` means no identifiers. Fails with InvalidData.
LcaResult<LcaData> from_columns(std::vector<std::pair<std::string, LcaColumn>> columns,
                                std::vector<std::string> ids);

}  // namespace data
}  // namespace korvane::lca
