// The SAS7BDAT side of a register read: an opened data set with its column
// names, scanned row by row into a row callback.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registers/read_errors.h"
#include "registers/sas_values.h"
#include "sas7bdat/error.h"

namespace korvane::registers {

// A failed open or scan of a SAS7BDAT data set. `text` is what is reported:
// the reader's error text, the row callback's failure as its display, or the
// source's own words. What it was made from is kept beside it.
struct SasSourceError {
  std::string text;
  std::optional<sas7bdat::SasError> reader_error;
  std::optional<SasSinkFailure> callback_failure;

  // The source's own words, with nothing behind them.
  SasSourceError(std::string text) : text(std::move(text)) {}
  static SasSourceError from_reader(sas7bdat::SasError error);
  static SasSourceError from_callback(SasSinkFailure failure);
  const std::string& display() const { return text; }
};

// Called for every row with its cells (all columns, file order) and the
// row's ordinal, which orders rows as the file does. May run on several
// threads at once.
using SasRowCallback = std::function<std::expected<void, SasSinkFailure>(SasRow row, std::uint64_t ordinal)>;

class SasSource {
 public:
  virtual ~SasSource() = default;
  virtual const std::vector<std::string>& column_names() const = 0;
  // Scans every row with up to `threads` threads, taken from the reader's
  // process-wide scan-thread budget (fewer than 2: in file order on the
  // calling thread). The error shows the reader's error text; a
  // callback failure comes back as its display.
  virtual std::expected<void, SasSourceError> scan(std::size_t threads, const SasRowCallback& callback) = 0;
  // Later scans decode only the cells at `positions` (column positions, in
  // any order); the row keeps every column's place and the other cells read
  // as missing. For a reader whose decoder reads few of many columns. An
  // empty list, the default, decodes every cell.
  virtual void read_only(std::vector<std::size_t> positions) { (void)positions; }
  // Later scans may pass over rows whose character cell at `position` makes
  // `skip` true without decoding them: the callback never sees those rows.
  // `skip` gets the cell's text as decoded (trailing blanks and NULs dropped,
  // nothing trimmed, as text_at reads it), and is asked only for cells of
  // plain ASCII bytes (which need no conversion); other rows
  // reach the callback as ever. For a reader that drops most rows on one key
  // cell. It may run on several threads at once. A position that is not a
  // character column, the default, passes nothing over.
  virtual void skip_rows_by_text(std::size_t position, std::function<bool(std::string_view)> skip) {
    (void)position;
    (void)skip;
  }
  // As skip_rows_by_text, on a numeric cell (a number, date, date-time or
  // time column): `skip` gets the cell as the callback would see it,
  // missing values included. It is asked only when every column of the row
  // lies inside the row's bytes (the decoder reports one that does not), so a
  // row passed over is one whose decoding could not have failed. Either hook
  // replaces the other: a scan passes rows over on one cell. A position that
  // is not a numeric column, the default, passes nothing over. True when
  // later scans will ask `skip`. Neither hook acts on a scan that does not
  // decode the cell (read_only without its position).
  virtual bool skip_rows_by_number(std::size_t position, std::function<bool(const SasCell&)> skip) {
    (void)position;
    (void)skip;
    return false;
  }
};

// Opens a SAS7BDAT data set; the error shows the reader's error text.
std::expected<std::unique_ptr<SasSource>, SasSourceError> open_sas_source(const std::filesystem::path& path);

}  // namespace korvane::registers
