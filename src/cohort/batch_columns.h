// The columns of a range of rows built on the worker pool: consecutive pieces
// of the range are built side by side and each column's pieces are joined in
// row order, so the arrays equal those one pass over the range would build.
#pragma once

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "columnar/array.h"

namespace korvane::cohort {

inline constexpr std::size_t kBatchPieceRows = 16384;

// `build(begin, end)` gives the columns of rows [begin, end) in schema order.
// An exception of a piece is rethrown on the calling thread.
template <class Build>
std::vector<columnar::ArrayPtr> build_columns_in_pieces(std::size_t begin, std::size_t end, Build&& build) {
  const std::size_t pieces = std::max<std::size_t>(1, (end - begin + kBatchPieceRows - 1) / kBatchPieceRows);
  if (pieces == 1) return build(begin, end);
  std::vector<std::vector<columnar::ArrayPtr>> built(pieces);
  std::vector<std::exception_ptr> failed(pieces);
  tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t p) {
    const std::size_t first = begin + p * kBatchPieceRows;
    try {
      built[p] = build(first, std::min(end, first + kBatchPieceRows));
    } catch (...) {
      failed[p] = std::current_exception();
    }
  });
  for (const auto& f : failed) {
    if (f) std::rethrow_exception(f);
  }
  std::vector<columnar::ArrayPtr> out(built.front().size());
  tbb::parallel_for(std::size_t{0}, out.size(), [&](std::size_t c) {
    std::vector<columnar::ArrayPtr> parts;
    parts.reserve(pieces);
    for (auto& piece : built) parts.push_back(std::move(piece[c]));
    out[c] = columnar::concatenate(parts);
  });
  return out;
}

}  // namespace korvane::cohort
