/*
 * Turns report records into CSV text and puts it in place at a path, reporting every failed step
 * as the same kind of I/O error, and supplies the quotient and its text for proportion columns.
 */
#include "outcomes/csv_rows.h"

#include <system_error>

#include "columnar/csv_table.h"
#include "runtime/atomic_file.h"
#include "runtime/number_format.h"
#include "registers/register_error.h"

namespace korvane::outcomes {

Status write_csv_records(const std::filesystem::path& path, std::string_view type_name,
                         const std::vector<std::string_view>& header,
                         const std::vector<std::vector<std::string>>& records) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(CohortBuilderError::io(ec).to_error());
  }
  // The whole text is rendered before the target is touched, so a record that cannot be rendered
  // leaves an earlier report as it was.
  auto text = columnar::render_csv_table(type_name, std::vector<std::string>(header.begin(), header.end()), records);
  if (!text) return fail(CohortBuilderError::io(text.error().to_string()).to_error());
  auto written = write_file_atomic(path, *text);
  if (!written) return fail(CohortBuilderError::io(written.error().to_string()).to_error());
  return {};
}

std::string proportion_text(double value) { return format_shortest_json(value); }

double proportion(std::uint64_t numerator, std::uint64_t denominator) {
  if (denominator == 0) return 0.0;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

}  // namespace korvane::outcomes
