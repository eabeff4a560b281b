#include "config/sections_report.h"

namespace korvane::config {
namespace {

const char* format_word(ReportFormat f) { return f == ReportFormat::Csv ? "csv" : "md"; }

std::vector<std::string> format_words(const std::vector<ReportFormat>& formats) {
  std::vector<std::string> out;
  for (auto f : formats) out.emplace_back(format_word(f));
  return out;
}

}  // namespace

const RecordSpec<ReportConfig>& report_spec() {
  using D = DstExportConfig;
  static const auto dst = RecordSpec<D>("DstExportConfig")
                              .key("enabled", &D::enabled, BoolReader{})
                              .key("output_dir", &D::output_dir, StringReader{})
                              .key("include_ready", &D::include_ready, BoolReader{})
                              .key("include_review", &D::include_review, BoolReader{})
                              .key("max_parse_mb", &D::max_parse_mb, FloatReader{})
                              .key("skip_large_arrow_mb", &D::skip_large_arrow_mb, FloatReader{})
                              .key("min_cell_count", &D::min_cell_count, usize_reader());
  static const auto spec =
      RecordSpec<ReportConfig>("ReportConfig")
          .key("output_dir", &ReportConfig::output_dir, StringReader{})
          .key("formats", &ReportConfig::formats,
               list_of(enum_reader<ReportFormat>({{"csv", ReportFormat::Csv}, {"md", ReportFormat::Md}})))
          .key("include_tables", &ReportConfig::include_tables, BoolReader{})
          .key("include_recommendations", &ReportConfig::include_recommendations, BoolReader{})
          .key("dst_export", &ReportConfig::dst_export, record_reader(dst));
  return spec;
}

void serialize_report_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const ReportConfig& report) {
  auto t = doc.open_table(root, "report");
  doc.write_string(t, "output_dir", report.output_dir);
  doc.write_strings(t, "formats", format_words(report.formats));
  doc.write_bool(t, "include_tables", report.include_tables);
  doc.write_bool(t, "include_recommendations", report.include_recommendations);
  auto d = doc.open_table(t, "dst_export");
  const auto& x = report.dst_export;
  doc.write_bool(d, "enabled", x.enabled);
  doc.write_string(d, "output_dir", x.output_dir);
  doc.write_bool(d, "include_ready", x.include_ready);
  doc.write_bool(d, "include_review", x.include_review);
  doc.write_double(d, "max_parse_mb", x.max_parse_mb);
  doc.write_double(d, "skip_large_arrow_mb", x.skip_large_arrow_mb);
  doc.write_uint(d, "min_cell_count", x.min_cell_count);
}

void write_report_json(JsonWriter& json, const ReportConfig& report) {
  json.begin_object();
  json.member("output_dir", report.output_dir);
  json.member("formats", format_words(report.formats));
  json.member("include_tables", report.include_tables);
  json.member("include_recommendations", report.include_recommendations);
  json.key("typst");
  json.null();
  json.key("descriptive_bootstrap");
  json.null();
  json.key("dst_export");
  json.begin_object();
  const auto& x = report.dst_export;
  json.member("enabled", x.enabled);
  json.member("output_dir", x.output_dir);
  json.member("include_ready", x.include_ready);
  json.member("include_review", x.include_review);
  json.member("max_parse_mb", x.max_parse_mb);
  json.member("skip_large_arrow_mb", x.skip_large_arrow_mb);
  json.member("min_cell_count", x.min_cell_count);
  json.end_object();
  json.end_object();
}

}  // namespace korvane::config
