/*
 * Checks named columns and turns them into the row-major matrix with its missing-cell bits, and
 * computes the share of ones per indicator from that matrix. Shape and missingness are checked
 * before anything is allocated, while cell values are checked during the copy, so a bad value
 * drops the half-built result.
 */
#include "lca/method/data.h"

#include <fmt/format.h>

namespace korvane::lca {

std::vector<double> LcaData::prevalences() const {
  std::vector<double> out(n_items, 0.0);
  for (std::size_t j = 0; j < n_items; ++j) {
    std::uint64_t observed = 0, ones = 0;
    for (std::size_t i = 0; i < n_individuals; ++i) {
      if (is_missing(i, j)) continue;
      ++observed;
      ones += value(i, j) == 1;
    }
    // The guard avoids 0/0 for an indicator with no observed cell. With cells 1, 0, missing, 1 the
    // share is 2/3, not 2/4.
    out[j] = observed == 0 ? 0.0 : static_cast<double>(ones) / static_cast<double>(observed);
  }
  return out;
}

namespace data {

LcaResult<LcaData> from_columns(std::vector<std::pair<std::string, LcaColumn>> columns,
                                std::vector<std::string> ids) {
  if (columns.empty()) return std::unexpected(LcaError::invalid_data("no columns provided"));
  const std::size_t n = columns.front().second.size();
  if (!ids.empty() && ids.size() != n) {
    return std::unexpected(LcaError::invalid_data(
        fmt::format("ID count ({}) does not match individual count ({})", ids.size(), n)));
  }
  for (const auto& [name, column] : columns) {
    if (column.size() != n) {
      return std::unexpected(LcaError::invalid_data(
          fmt::format("Column '{}' has length {}, expected {}", name, column.size(), n)));
    }
    // With zero rows this stays false, so columns without individuals are rejected as well.
    bool any_present = false;
    for (const auto& cell : column) {
      if (cell.has_value()) {
        any_present = true;
        break;
      }
    }
    if (!any_present) {
      return std::unexpected(LcaError::invalid_data(fmt::format("Column '{}' is 100% missing", name)));
    }
  }

  LcaData out;
  const std::size_t p = columns.size();
  out.n_individuals = n;
  out.n_items = p;
  out.values.assign(n * p, 0);
  // Rounds up to whole 64-bit words: 64 cells take one word, 65 take two.
  out.missing.assign((n * p + 63) / 64, 0);
  for (std::size_t j = 0; j < p; ++j) {
    const auto& [name, column] = columns[j];
    for (std::size_t i = 0; i < n; ++i) {
      // With three indicators, cell (2, 1) is number 7. Cell number 70 has its missing bit at
      // position 6 of word 1.
      const std::size_t cell = i * p + j;
      if (!column[i].has_value()) {
        out.values[cell] = kMissingCell;
        out.missing[cell / 64] |= std::uint64_t{1} << (cell % 64);
        continue;
      }
      const std::uint8_t v = *column[i];
      if (v > 1) {
        return std::unexpected(LcaError::invalid_data(
            fmt::format("Invalid indicator value {} in column '{}' at row {}", v, name, i)));
      }
      out.values[cell] = v;
    }
  }
  out.item_names.reserve(p);
  // The names are moved only now because the error messages above still quote them.
  for (auto& column : columns) out.item_names.push_back(std::move(column.first));
  if (!ids.empty()) out.ids = std::move(ids);
  return out;
}

}  // namespace data
}  // namespace korvane::lca
