// The CSV report writer of the outcome tables: one record per row, fields
// in declaration order, a header of the field names written with the first
// row (no rows: an empty file), quotes only where a field needs them, a line
// feed after every record. A row type offers:
//   static constexpr std::string_view kTypeName;          // for error texts
//   static std::vector<std::string_view> csv_header();
//   std::vector<std::string> csv_fields() const;
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace korvane::outcomes {

// Writes the records (header first when there are any) through a temporary
// file renamed into place, creating missing parent directories. Failures are
// the I/O error of the input layer ("failed to read config file: ...").
Status write_csv_records(const std::filesystem::path& path, std::string_view type_name,
                         const std::vector<std::string_view>& header,
                         const std::vector<std::vector<std::string>>& records);

template <class Row>
Status write_csv_rows(const std::vector<Row>& rows, const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> records;
  records.reserve(rows.size());
  for (const Row& row : rows) records.push_back(row.csv_fields());
  return write_csv_records(path, Row::kTypeName, Row::csv_header(), records);
}

// Shortest round-trip text of a proportion: "0.0", "1.0", "0.25", "5e-6".
std::string proportion_text(double value);
// The quotient, 0.0 when the denominator is 0.
double proportion(std::uint64_t numerator, std::uint64_t denominator);

}  // namespace korvane::outcomes
