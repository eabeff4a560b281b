// SAS7BDAT data sets as canonical CSV: a header of column names, missing
// values as empty fields, integers in decimal, other numbers in shortest
// round-trip form, dates YYYY-MM-DD, date-times YYYY-MM-DDTHH:MM:SS and times
// HH:MM:SS (each with a fraction only when it has one), texts quoted only
// when they hold a comma, quote, CR or LF.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "runtime/error.h"
#include "sas7bdat/cell_value.h"

namespace korvane::tools {

// Appends one cell in canonical form.
void append_sas_cell(const sas7bdat::CellValue& cell, std::string& out);
// Appends a row of cells and a line feed.
void append_sas_row(std::span<const sas7bdat::CellValue> cells, std::string& out);

struct SasDumpOptions {
  // 1: file order on this thread; 2 or more: the parallel scan with that many
  // threads (rows then come in no fixed order unless `sort` is set).
  std::uint64_t threads = 1;
  // Sort the printed rows byte-wise, so orderings can be compared.
  bool sort = false;
  bool schema_only = false;
  bool count_only = false;
};

// Prints the data set at `path` to `out`.
Status dump_sas7bdat(const std::string& path, const SasDumpOptions& options, std::FILE* out);

// Decodes every row of the data set at `path` (with `threads` scan threads)
// and gives their number.
Result<std::uint64_t> count_sas7bdat_rows(const std::string& path, std::uint64_t threads);

}  // namespace korvane::tools
