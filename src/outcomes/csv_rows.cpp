#include "outcomes/csv_rows.h"

#include <fmt/format.h>

#include <system_error>

#include "columnar/csv.h"
#include "runtime/atomic_file.h"
#include "runtime/number_format.h"
#include "runtime/register_error.h"

namespace korvane::outcomes {

Status write_csv_records(const std::filesystem::path& path, std::string_view type_name,
                         const std::vector<std::string_view>& header,
                         const std::vector<std::vector<std::string>>& records) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(CohortBuilderError::io(ec).to_error());
  }
  std::string text;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    if (i == 0) {
      for (std::size_t f = 0; f < header.size(); ++f) {
        if (f > 0) text.push_back(',');
        columnar::append_csv_field(text, header[f]);
      }
      text.push_back('\n');
    }
    if (record.size() != header.size()) {
      return fail(CohortBuilderError::io(fmt::format("CSV write error for row type `{}`: found record with {} fields, "
                                                     "but the previous record has {} fields",
                                                     type_name, record.size(), header.size()))
                      .to_error());
    }
    for (std::size_t f = 0; f < record.size(); ++f) {
      if (f > 0) text.push_back(',');
      columnar::append_csv_field(text, record[f]);
    }
    text.push_back('\n');
  }
  auto written = write_file_atomic(path, text);
  if (!written) return fail(CohortBuilderError::io(written.error().to_string()).to_error());
  return {};
}

std::string proportion_text(double value) { return format_shortest_json(value); }

double proportion(std::uint64_t numerator, std::uint64_t denominator) {
  if (denominator == 0) return 0.0;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

}  // namespace korvane::outcomes
