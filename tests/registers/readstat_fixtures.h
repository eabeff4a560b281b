// SAS7BDAT fixtures written with ReadStat's C API.
#pragma once

#include <readstat.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

namespace korvane::registers::testing {

// Describes one column; the width counts only for text, as numbers are written with 8 bytes.
struct SasFixtureColumn {
  std::string name;
  bool text = false;
  std::size_t width = 8;  // text width in bytes
  std::string format = {};  // "DATE9.", "DATETIME20." or empty
};

// Being the first alternative of the cell variant, this is also what a default-constructed cell
// holds.
struct Missing {};
using SasFixtureCell = std::variant<Missing, double, std::string>;

// ReadStat calls this for its output; `ctx` is the open file given when writing begins. The
// returned byte count lets the library notice a short write.
inline ssize_t write_fixture_bytes(const void* data, size_t len, void* ctx) {
  return static_cast<ssize_t>(std::fwrite(data, 1, len, static_cast<std::FILE*>(ctx)));
}

// Writes the rows (RLE-compressed when `rle`); returns an error text or "".
inline std::string write_sas_fixture(const std::string& path, const std::vector<SasFixtureColumn>& columns,
                                     const std::vector<std::vector<SasFixtureCell>>& rows, bool rle = true) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "cannot create " + path;
  readstat_writer_t* w = readstat_writer_init();
  readstat_set_data_writer(w, write_fixture_bytes);
  readstat_writer_set_compression(w, rle ? READSTAT_COMPRESS_ROWS : READSTAT_COMPRESS_NONE);
  std::vector<readstat_variable_t*> vars;
  // Columns must be added before writing begins, and their handles are kept in column order so
  // that cell c goes to vars[c].
  for (const auto& c : columns) {
    readstat_variable_t* v =
        readstat_add_variable(w, c.name.c_str(), c.text ? READSTAT_TYPE_STRING : READSTAT_TYPE_DOUBLE, c.text ? c.width : 8);
    if (!c.format.empty()) readstat_variable_set_format(v, c.format.c_str());
    vars.push_back(v);
  }
  readstat_error_t rc = readstat_begin_writing_sas7bdat(w, f, static_cast<long>(rows.size()));
  // The first failure stops both loops and its code is kept for the returned text. A row needs at
  // least as many cells as there are columns, and a cell's kind must fit its column.
  for (std::size_t r = 0; r < rows.size() && rc == READSTAT_OK; ++r) {
    rc = readstat_begin_row(w);
    for (std::size_t c = 0; c < columns.size() && rc == READSTAT_OK; ++c) {
      const auto& cell = rows[r][c];
      if (std::holds_alternative<double>(cell)) {
        rc = readstat_insert_double_value(w, vars[c], std::get<double>(cell));
      } else if (std::holds_alternative<std::string>(cell)) {
        rc = readstat_insert_string_value(w, vars[c], std::get<std::string>(cell).c_str());
      } else {
        rc = readstat_insert_missing_value(w, vars[c]);
      }
    }
    if (rc == READSTAT_OK) rc = readstat_end_row(w);
  }
  if (rc == READSTAT_OK) rc = readstat_end_writing(w);
  std::string error;
  if (rc != READSTAT_OK) error = std::string("readstat: ") + readstat_error_message(rc);
  readstat_writer_free(w);
  // Closed last, because the writer sends its output to this file.
  std::fclose(f);
  return error;
}

}  // namespace korvane::registers::testing
