// The consumer of decoded rows that the scans call.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <utility>

#include "sas7bdat/cell_value.h"
#include "sas7bdat/error.h"

namespace korvane::sas7bdat {

// Where a delivered row stands in the file: its page and its index among the
// rows of that page. Within one scan every row has its own position, and
// positions compare (and their ordinals order) as the rows stand in the file,
// whichever worker delivered them.
struct ScanPosition {
  std::uint64_t page = 0;
  std::uint16_t row_on_page = 0;

  // One number in file order: the page above the 16 bits of the row index.
  std::uint64_t ordinal() const { return (page << 16) | row_on_page; }
  friend auto operator<=>(const ScanPosition&, const ScanPosition&) = default;
};

// Called once per row with all cells in the data set's column order. Cells
// (texts above all) are valid only during the call. During a parallel scan the
// sink is called from several threads at once and serialises what it stores.
// An error stops the scan and becomes the scan's error; register readers
// report their own failures as SasError::invalid_configuration.
//
// The scans call the positioned form; by default it forwards to the plain one,
// so a sink that has no use for positions overrides only that.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual SasStatus on_row(std::span<const CellValue> cells) = 0;
  virtual SasStatus on_row(std::span<const CellValue> cells, ScanPosition position) {
    (void)position;
    return on_row(cells);
  }
  // A sink that drops many rows on what one cell holds can tell them from the
  // row's bytes before the row is decoded: skip_row true hands the row over
  // undecoded (it still counts as read). Asked only of a sink whose
  // filters_rows() is true, possibly from several threads at once.
  virtual bool filters_rows() const { return false; }
  virtual bool skip_row(std::span<const std::uint8_t> row) {
    (void)row;
    return false;
  }
};

// Adapts any callable `SasStatus(std::span<const CellValue>)` to a RowSink.
template <class F>
class FunctionRowSink final : public RowSink {
 public:
  explicit FunctionRowSink(F f) : f_(std::move(f)) {}
  using RowSink::on_row;
  SasStatus on_row(std::span<const CellValue> cells) override { return f_(cells); }

 private:
  F f_;
};

template <class F>
FunctionRowSink<F> make_row_sink(F f) {
  return FunctionRowSink<F>(std::move(f));
}

}  // namespace korvane::sas7bdat
