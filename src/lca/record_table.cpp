#include "lca/record_table.h"

#include <fmt/format.h>

#include <system_error>

#include "lca/method/export.h"
#include "runtime/atomic_file.h"
#include "runtime/number_format.h"

namespace korvane::lca {

std::string record_value_text(const RecordValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::uint64_t n) const { return fmt::format("{}", n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return format_shortest_json(d); }
  };
  return std::visit(Visitor{}, value);
}

Result<std::string> render_record_table(std::string_view type_name, const std::vector<std::string>& header,
                                        const std::vector<Record>& records) {
  std::string out;
  if (records.empty()) return out;
  auto line = [&out](const auto& fields, auto to_text) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += export_::csv_field(to_text(fields[i]));
    }
    out.push_back('\n');
  };
  line(header, [](const std::string& s) { return s; });
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (records[r].size() != header.size()) {
      return fail(fmt::format("CSV write error for row type `{}`: found record with {} fields, but the previous "
                              "record has {} fields",
                              type_name, records[r].size(), header.size()));
    }
    line(records[r], [](const RecordValue& v) { return record_value_text(v); });
  }
  return out;
}

Status write_record_table(const std::filesystem::path& path, std::string_view type_name,
                          const std::vector<std::string>& header, const std::vector<Record>& records) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ec.message());
  }
  std::string text = KORVANE_TRY(render_record_table(type_name, header, records));
  if (auto st = write_file_atomic(path, text); !st) return fail(st.error().to_string());
  return {};
}

}  // namespace korvane::lca
