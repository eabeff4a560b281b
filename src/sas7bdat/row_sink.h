// The consumer of decoded rows that the scans call.
#pragma once

#include <span>
#include <utility>

#include "sas7bdat/cell_value.h"
#include "sas7bdat/error.h"

namespace korvane::sas7bdat {

// Called once per row with all cells in the data set's column order. Cells
// (texts above all) are valid only during the call. During a parallel scan the
// sink is called from several threads at once and serialises what it stores.
// An error stops the scan and becomes the scan's error; register readers
// report their own failures as SasError::invalid_configuration.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual SasStatus on_row(std::span<const CellValue> cells) = 0;
};

// Adapts any callable `SasStatus(std::span<const CellValue>)` to a RowSink.
template <class F>
class FunctionRowSink final : public RowSink {
 public:
  explicit FunctionRowSink(F f) : f_(std::move(f)) {}
  SasStatus on_row(std::span<const CellValue> cells) override { return f_(cells); }

 private:
  F f_;
};

template <class F>
FunctionRowSink<F> make_row_sink(F f) {
  return FunctionRowSink<F>(std::move(f));
}

}  // namespace korvane::sas7bdat
