// The [report] section. Only the keys the pipeline reads today are read from
// the file: `output_dir`, `formats`, `include_tables`,
// `include_recommendations` and [report.dst_export]; [report.typst] and
// [report.descriptive_bootstrap] are not yet read and stay unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/json_writer.h"
#include "config/record_reader.h"
#include "config/toml_writer.h"

namespace korvane::config {

enum class ReportFormat { Csv, Md };

struct DstExportConfig {
  bool enabled = true;
  std::string output_dir = "dst_export";
  bool include_ready = true;
  bool include_review = true;
  double max_parse_mb = 10.0;
  double skip_large_arrow_mb = 1.0;
  std::uint64_t min_cell_count = 5;
  bool operator==(const DstExportConfig&) const = default;
};

struct ReportConfig {
  std::string output_dir = "outputs";
  std::vector<ReportFormat> formats = {ReportFormat::Csv, ReportFormat::Md};
  bool include_tables = true;
  bool include_recommendations = true;
  DstExportConfig dst_export;

  static ReportConfig section_default() { return ReportConfig{}; }
  bool operator==(const ReportConfig&) const = default;
};

const RecordSpec<ReportConfig>& report_spec();
void serialize_report_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const ReportConfig& report);
void write_report_json(JsonWriter& json, const ReportConfig& report);

}  // namespace korvane::config
