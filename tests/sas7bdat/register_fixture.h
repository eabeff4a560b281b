// A register-shaped table written with ReadStat's C API, and the cells our
// reader must give for it. Shared by the tests, the peer checks and the bench.
#pragma once

#include <readstat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace sas_test {

// Describes a table, computes its cells and writes them to a SAS file through ReadStat. A cell
// depends on nothing but its row and column, so a test can compute it again and compare it with
// what a reader returns. The column list and the switch in the cell function are tied by index: a
// column that is moved or added needs its case changed too. The writer takes columns and cell
// function as parameters and returns an error text, empty on success.
struct RsColumn {
  const char* name;
  bool character;
  std::size_t width;   // storage width of text columns
  const char* format;  // "" for none
};

// One stored value.
struct RsCell {
  // The kind decides which field counts: number, text or tag. A plain missing value uses none of
  // them.
  enum Kind { Number, Text, Missing, Tagged } kind = Number;
  double number = 0;
  std::string text;
  char tag = 0;
};

// The register-shaped columns: 19 of them, identifiers, dates, date-times,
// times, codes, fractions, texts (some non-ASCII), and missing values.
inline const std::vector<RsColumn>& register_columns() {
  // Text widths are in bytes and must hold the longest value generated: ten digits for PNR, and
  // for REGION names in which a letter such as æ takes two bytes in UTF-8.
  static const std::vector<RsColumn> cols = {
      {"ROWID", false, 8, ""},          {"PNR", true, 10, "$10."},         {"FOED_DAG", false, 8, "DATE9."},
      {"KOEN", false, 8, ""},           {"KOM", false, 8, ""},             {"C_DIAG", true, 8, ""},
      {"D_INDDTO", false, 8, "DATE9."}, {"D_UDDTO", false, 8, "YYMMDD10."}, {"TIDSPUNKT", false, 8, "DATETIME20."},
      {"KLOK", false, 8, "TIME8."},     {"VAERDI", false, 8, ""},          {"C_ADIAG", true, 6, ""},
      {"C_PATTYPE", false, 8, ""},      {"REGION", true, 24, ""},          {"V_ALDER", false, 8, ""},
      {"BELOB", false, 8, "COMMA12.2"}, {"NOTE", true, 40, ""},            {"AAR", false, 8, ""},
      {"FLAG", false, 8, ""},
  };
  return cols;
}

// Scatters neighbouring inputs over the 64-bit range without any state, so the fixture is the same
// on each run. Unsigned overflow wraps by definition, and the steps can be inverted, so different
// inputs give different results.
inline std::uint64_t mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The value stored in row r, column c.
inline RsCell register_cell(std::uint64_t r, std::size_t c) {
  // The factor 31 exceeds the 19 columns, so no two cells share an input: row 0 ends at 18 and row
  // 1 starts at 31. With more than 31 columns, inputs would begin to repeat.
  const std::uint64_t h = mix64(r * 31 + c);
  RsCell v;
  auto num = [&](double d) { v.kind = RsCell::Number; v.number = d; return v; };
  auto text = [&](std::string s) { v.kind = RsCell::Text; v.text = std::move(s); return v; };
  switch (c) {
    case 0: return num(static_cast<double>(r));
    case 1: {
      char buf[16];
      // The modulus keeps the number to ten digits, and the padding keeps leading zeros: 42
      // becomes 0000000042. With its terminator the text takes 11 of the 16 bytes.
      std::snprintf(buf, sizeof buf, "%010llu", static_cast<unsigned long long>(h % 10000000000ull));
      return text(buf);
    }
    // The cast to a signed type comes before the subtraction, which would otherwise wrap: 100
    // gives -4900. The range is -5000 to 24999, so dates before 1960 occur.
    case 2: return num(static_cast<double>(static_cast<std::int64_t>(h % 30000) - 5000));  // days from 1960
    case 3: return num(static_cast<double>(1 + h % 2));
    case 4: return num(static_cast<double>(101 + h % 800));
    case 5: {
      static const char* codes[] = {"DF840", "DE109", "DJ459", "DZ000", "DA099", "DQ909", "DF900A", "DR509"};
      return text(codes[h % 8]);
    }
    case 6: return num(static_cast<double>(15000 + h % 8000));
    case 7:
      if (h % 11 == 0) { v.kind = RsCell::Missing; return v; }
      // The column number is part of the hash, so this date is unrelated to the one in D_INDDTO
      // and may lie before it.
      return num(static_cast<double>(15000 + h % 8000 + 3));
    case 8: return num(static_cast<double>(1.3e9 + static_cast<double>(h % 600000000)));
    case 9: return num(static_cast<double>(h % 86400));
    // Dividing by 64 is exact in binary: 99999 gives 1562.484375 with no rounding.
    case 10: return num(static_cast<double>(h % 100000) / 64.0);
    // About a third of the texts are empty; the others put an A before the number, so 42 gives
    // A42.
    case 11: return text(h % 3 == 0 ? std::string() : std::to_string(h % 9999).insert(0, 1, 'A'));
    case 12: return num(static_cast<double>(h % 4));
    case 13: {
      static const char* regions[] = {"Region Hovedstaden", "Region Sjælland", "Region Syddanmark",
                                      "Region Midtjylland", "Region Nordjylland", "Ærø Kommune"};
      return text(regions[h % 6]);
    }
    case 14: return num(static_cast<double>(h % 18));
    case 15:
      // Tested before the plain missing case, so a hash divisible by both 17 and 13 is tagged. The
      // tag runs from A to Z: a hash of 34 gives I.
      if (h % 17 == 0) { v.kind = RsCell::Tagged; v.tag = static_cast<char>('A' + h % 26); return v; }
      if (h % 13 == 0) { v.kind = RsCell::Missing; return v; }
      // Gives -10000.00 to 9999.99. Most of these have no exact binary form, unlike the fractions
      // in VAERDI.
      return num(static_cast<double>(static_cast<std::int64_t>(h % 2000000) - 1000000) / 100.0);
    case 16: return text(h % 5 == 0 ? "note " + std::to_string(h % 1000) : std::string());
    case 17: return num(static_cast<double>(1995 + h % 30));
    case 18:
      if (h % 3 == 0) { v.kind = RsCell::Missing; return v; }
      return num(static_cast<double>(h % 2));
  }
  // A column past the last case ends up here as the number 0.
  return v;
}

// The context is the FILE pointer handed over when writing begins. A short write returns a count
// below the requested length.
inline ssize_t write_to_file(const void* data, size_t len, void* ctx) {
  return static_cast<ssize_t>(std::fwrite(data, 1, len, static_cast<std::FILE*>(ctx)));
}

// Writes `rows` rows of `cell(row, column)` with ReadStat. Returns "" or the error.
inline std::string write_readstat_sas7bdat(const std::string& path, const std::vector<RsColumn>& columns,
                                           std::uint64_t rows, const std::function<RsCell(std::uint64_t, std::size_t)>& cell,
                                           bool rle, bool is_64_bit = true) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "cannot create " + path;
  readstat_writer_t* w = readstat_writer_init();
  readstat_set_data_writer(w, write_to_file);
  readstat_writer_set_file_label(w, "Register fixture");
  readstat_writer_set_compression(w, rle ? READSTAT_COMPRESS_ROWS : READSTAT_COMPRESS_NONE);
  readstat_writer_set_file_format_is_64bit(w, is_64_bit ? 1 : 0);
  std::vector<readstat_variable_t*> vars;
  for (const auto& c : columns) {
    // Numbers are stored in 8 bytes whatever width the column states; the width applies to text.
    readstat_variable_t* v =
        readstat_add_variable(w, c.name, c.character ? READSTAT_TYPE_STRING : READSTAT_TYPE_DOUBLE, c.character ? c.width : 8);
    if (c.format[0] != '\0') readstat_variable_set_format(v, c.format);
    // Kept in column order, so that index c finds the variable for cell c. The writer owns the
    // variables.
    vars.push_back(v);
  }
  std::string error;
  // The row count is announced up front, and the loop below must deliver exactly that many rows.
  readstat_error_t rc = readstat_begin_writing_sas7bdat(w, f, static_cast<long>(rows));
  // Both loops test the return code, so the first failure skips the remaining cells and rows as
  // well as the closing calls, and its code is the one reported.
  for (std::uint64_t r = 0; rc == READSTAT_OK && r < rows; ++r) {
    rc = readstat_begin_row(w);
    for (std::size_t c = 0; rc == READSTAT_OK && c < columns.size(); ++c) {
      const RsCell v = cell(r, c);
      switch (v.kind) {
        case RsCell::Number: rc = readstat_insert_double_value(w, vars[c], v.number); break;
        case RsCell::Text: rc = readstat_insert_string_value(w, vars[c], v.text.c_str()); break;
        case RsCell::Missing: rc = readstat_insert_missing_value(w, vars[c]); break;
        case RsCell::Tagged: rc = readstat_insert_tagged_missing_value(w, vars[c], v.tag); break;
      }
    }
    if (rc == READSTAT_OK) rc = readstat_end_row(w);
  }
  if (rc == READSTAT_OK) rc = readstat_end_writing(w);
  if (rc != READSTAT_OK) error = std::string("readstat: ") + readstat_error_message(rc);
  // Success and failure both pass through here, so the writer and the file are released either
  // way.
  readstat_writer_free(w);
  std::fclose(f);
  return error;
}

}  // namespace sas_test
