#include "columnar/csv_table.h"

#include <fmt/format.h>

#include "columnar/csv.h"

namespace korvane::columnar {

namespace {

void append_record(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (f > 0) out.push_back(',');
    append_csv_field(out, fields[f]);
  }
  out.push_back('\n');
}

}  // namespace

Result<std::string> render_csv_table(std::string_view type_name, const std::vector<std::string>& header,
                                     const std::vector<std::vector<std::string>>& records) {
  std::string out;
  if (records.empty()) return out;
  append_record(out, header);
  for (const auto& record : records) {
    if (record.size() != header.size()) {
      return fail(fmt::format("CSV write error for row type `{}`: found record with {} fields, but the previous "
                              "record has {} fields",
                              type_name, record.size(), header.size()));
    }
    append_record(out, record);
  }
  return out;
}

}  // namespace korvane::columnar
