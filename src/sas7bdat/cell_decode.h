// Decoding of one cell's bytes into a CellValue.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sas7bdat/cell_value.h"
#include "sas7bdat/error.h"
#include "sas7bdat/metadata.h"
#include "sas7bdat/text.h"

namespace korvane::sas7bdat {

// Per-row storage for texts that had to be converted or repaired. Slots keep
// their capacity from row to row, so steady-state decoding does not allocate.
class TextScratch {
 public:
  explicit TextScratch(std::size_t slots = 0) { slots_.resize(slots); }
  void reserve(std::size_t slots) { if (slots_.size() < slots) slots_.resize(slots); }
  void reset() {
    used_ = 0;
    overflow_.clear();
  }
  std::string& next() {
    if (used_ == slots_.size()) {
      // Never happens with one slot per column; grow without moving live texts.
      overflow_.emplace_back();
      return overflow_.back();
    }
    return slots_[used_++];
  }

 private:
  std::vector<std::string> slots_;
  std::deque<std::string> overflow_;  // only touched if the caller under-reserved; never relocates
  std::size_t used_ = 0;
};

// What text decoding needs besides the bytes.
struct TextContext {
  TextDecoder* decoder;
  TextScratch* scratch;
};

// SAS seconds since 1960-01-01 as a date-time in years -9999..9999.
bool sas_seconds_to_datetime(double seconds, SasDateTime& out);

// The cell rules, one per decode kind; `bytes` holds `width` bytes.
CellValue decode_number_cell(const std::uint8_t* bytes, std::uint32_t width, bool big_endian);
CellValue decode_date_cell(const std::uint8_t* bytes, std::uint32_t width, bool big_endian);
CellValue decode_datetime_cell(const std::uint8_t* bytes, std::uint32_t width, bool big_endian);
CellValue decode_time_cell(const std::uint8_t* bytes, std::uint32_t width, bool big_endian);
CellValue decode_text_cell(const std::uint8_t* bytes, std::size_t width, TextContext text);

// Dispatches on the column class.
CellValue decode_cell(ColumnClass column_class, std::uint32_t width, const std::uint8_t* bytes, bool big_endian,
                      TextContext text, std::uint32_t decode_options = 0);

}  // namespace korvane::sas7bdat

namespace korvane::sas7bdat {

// One entry of a compiled row-decode plan: where the column lies in the row
// and how it is decoded, resolved once per iterator instead of once per cell.
struct CompiledColumn {
  enum Kind : std::uint8_t { Text = 1, Number = 2, Date = 4, DateTime = 6, Time = 8 };
  std::uint8_t kind = Number;
  ColumnClass column_class = ColumnClass::Numeric;
  std::uint32_t width = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;  // offset + width, saturating
  std::uint32_t index = 0;
};

std::uint8_t compiled_kind(ColumnClass c);

// The cell of one compiled entry; the same value decode_cell gives.
CellValue decode_compiled_cell(const CompiledColumn& column, const std::uint8_t* bytes, bool big_endian,
                               TextContext text);

// Decodes a whole row through a plan into `out` (one cell per entry). With
// `columns_fit` the slices are taken without bounds checks; otherwise a slice
// outside the row fails with "column slice out of bounds" at that column.
SasStatus decode_row_compiled(const CompiledColumn* plan, std::size_t count, const std::uint8_t* row,
                              std::size_t row_size, bool columns_fit, bool big_endian, TextContext text,
                              CellValue* out);

}  // namespace korvane::sas7bdat
