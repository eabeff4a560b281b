// The page and row cursor over an opened data set.
//
//   auto it = RowIterator::create(reader.file, reader);
//   while (true) {
//     auto row = it->next_row_cells();          // SasResult<optional<span>>
//     if (!row) error...; if (!*row) break;     // end of data
//     use(**row);                               // valid until the next call
//   }
//
// The parallel scan positions one iterator per worker on page ranges with
// set_page_range and drives advance / locate / decode_row itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sas7bdat/cell_decode.h"
#include "sas7bdat/reader.h"

namespace korvane::sas7bdat {

struct ColumnLayout {
  std::uint64_t offset = 0;
  std::uint64_t width = 0;
  std::uint64_t end = 0;
  std::uint32_t index = 0;
  std::uint32_t width32 = 0;
  ColumnClass column_class = ColumnClass::Numeric;
};

// Where a row handed out by advance() sits.
struct RowPosition {
  std::uint64_t row = 0;          // index among the rows of this pass or range
  std::uint16_t index_on_page = 0;
  std::uint64_t page = 0;         // the page the row sits on
};

// How rows are decoded.
struct DecodePlanOptions {
  // Column by column instead of through the compiled full-row plan.
  bool legacy_full_row_plan = false;
  // From SAS7BDAT_FULLROW_DECODE_PLAN as the settings module reads it
  // (runtime/settings.h).
  static DecodePlanOptions from_env();
};

class RowIterator {
 public:
  // Builds the cursor over `file` (a handle open on the reader's file) and
  // `reader`; both must outlive the iterator.
  static SasResult<RowIterator> create(const FileHandle& file, const SasReader& reader,
                                       const DecodePlanOptions& options = DecodePlanOptions::from_env());

  RowIterator(RowIterator&&) = default;
  RowIterator& operator=(RowIterator&&) = default;

  // Stores the decode-option word (bits 0..23); 0 decodes dates, date-times
  // and times as calendar values.
  void set_decode_options(std::uint32_t options);
  std::uint32_t decode_options() const { return decode_options_; }

  // Decodes only the listed columns, in the listed order (a projection);
  // an empty list goes back to full rows. A column number beyond the data set
  // fails with InvalidConfiguration.
  SasStatus set_projection(const std::vector<std::uint32_t>& columns);

  // Forgets the current page (pooled buffers are kept).
  void reset_page_state();
  // Positions the cursor on pages [first, end); rows_emitted restarts at 0.
  // A range beyond the data set fails with InvalidMetadata
  // "invalid page range [{}, {}) for dataset with {} pages".
  SasStatus set_page_range(std::uint64_t first, std::uint64_t end);

  // Moves to the next row: its position, nullopt at the end, or an error.
  SasResult<std::optional<RowPosition>> advance();
  // The bytes of the row at `index_on_page` of the current page.
  SasResult<std::span<const std::uint8_t>> locate(std::uint16_t index_on_page) const;
  // Decodes all columns of a row; the cells are valid until the next advance.
  SasResult<std::span<const CellValue>> decode_row(std::span<const std::uint8_t> row);
  // After a failed locate or decode: puts the cursor back on the failed row
  // and ends the iteration.
  void fail_at(const RowPosition& position);

  // advance + locate + decode_row; nullopt at the end. Any error ends the iteration.
  SasResult<std::optional<std::span<const CellValue>>> next_row_cells();
  // The same with the cells copied into a vector (texts still borrowed).
  SasResult<std::optional<std::vector<CellValue>>> next_row();

  std::uint64_t rows_emitted() const { return rows_emitted_; }
  // Rows marked deleted that the iterator passed over, over all its ranges.
  std::uint64_t deleted_rows() const { return deleted_rows_; }
  bool exhausted() const { return exhausted_; }
  bool uses_compiled_plan() const { return fullrow_compiled_; }
  // Cells per decoded row (the projection's width when one is set).
  std::size_t column_count() const { return cells_.size(); }

 private:
  RowIterator() = default;
  SasStatus load_page(std::uint64_t p, bool& has_rows);
  SasStatus scan_pointers(std::uint64_t p, std::uint16_t type, std::uint16_t block_count, std::uint64_t count);
  void pass_over_deleted_rows();

  struct RowSlot {
    std::uint64_t offset;  // into the page buffer, or into the arena when owned
    bool owned;
  };

  const SasReader* reader_ = nullptr;
  const FileHandle* file_ = nullptr;
  std::unique_ptr<TextDecoder> decoder_;
  std::unique_ptr<TextScratch> scratch_;
  std::vector<ColumnLayout> layouts_;
  std::vector<CompiledColumn> plan_;
  std::vector<std::uint32_t> projection_;
  bool columns_fit_ = false;
  bool fullrow_compiled_ = true;
  std::uint32_t decode_options_ = 0;
  // Pages are read several at a time into this window; page_ points at the
  // current page inside it. Left uninitialised: only whole pages that were
  // read are ever looked at, and each scan thread makes one per file.
  std::unique_ptr<std::uint8_t[]> page_buffer_;
  std::uint64_t window_first_ = 0;
  std::uint64_t window_pages_ = 0;
  std::uint64_t window_capacity_ = 1;
  const std::uint8_t* page_ = nullptr;
  std::uint64_t page_size_ = 0;
  std::uint64_t next_page_ = 0;
  std::uint64_t end_page_ = 0;
  std::uint64_t rows_emitted_ = 0;
  std::uint64_t deleted_rows_ = 0;
  bool packed_ = false;
  std::uint64_t first_row_offset_ = 0;
  std::vector<RowSlot> row_slots_;
  std::uint32_t rows_on_page_ = 0;
  std::uint32_t next_row_on_page_ = 0;
  // Decompressed rows of the current page, row_length bytes each, reused
  // from page to page.
  std::vector<std::uint8_t> arena_;
  std::size_t arena_rows_ = 0;
  std::vector<CellValue> cells_;
  bool exhausted_ = false;
};

}  // namespace korvane::sas7bdat
