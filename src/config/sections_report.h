// The [report] section: the report output directory (the one value the rest
// of the program reads), the report formats, two inclusion flags and the
// typeset report, bootstrap and export sub-tables, held as data and written
// back unchanged. A key missing from a present table takes the member value
// below, so a present but empty [report] equals a missing one.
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

// [report.typst.inputs]: seven optional names.
struct TypstInputConfig {
  std::optional<std::string> annual;
  std::optional<std::string> components;
  std::optional<std::string> agebands;
  std::optional<std::string> gaps;
  std::optional<std::string> annual_sex;
  std::optional<std::string> component_gaps;
  std::optional<std::string> love_plot;
  bool operator==(const TypstInputConfig&) const = default;
};

// [report.typst]: `enabled` and `template_path` are required. In the array
// form every one of the eight values must be given.
struct TypstConfig {
  bool enabled = false;
  std::string template_path;
  std::optional<std::string> output_path;
  std::optional<std::string> cohort;
  std::optional<std::int32_t> snapshot_year;
  std::optional<std::string> root_dir;
  std::optional<std::vector<std::string>> font_paths;
  std::optional<TypstInputConfig> inputs;
  bool operator==(const TypstConfig&) const = default;
};

// [report.descriptive_bootstrap]: `iterations` is required.
struct DescriptiveBootstrapConfig {
  std::uint64_t iterations = 0;
  std::optional<std::uint64_t> seed;
  bool operator==(const DescriptiveBootstrapConfig&) const = default;
};

// [report.dst_export]: undeclared keys are skipped (and not written back).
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
  std::optional<TypstConfig> typst;
  std::optional<DescriptiveBootstrapConfig> descriptive_bootstrap;
  DstExportConfig dst_export;

  static ReportConfig section_default() { return ReportConfig{}; }
  bool operator==(const ReportConfig&) const = default;
};

const RecordSpec<TypstInputConfig>& typst_input_spec();
const RecordSpec<TypstConfig>& typst_spec();
const RecordSpec<DescriptiveBootstrapConfig>& descriptive_bootstrap_spec();
const RecordSpec<DstExportConfig>& dst_export_spec();
const RecordSpec<ReportConfig>& report_spec();
void serialize_report_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const ReportConfig& report);
void write_report_json(JsonWriter& json, const ReportConfig& report);

}  // namespace korvane::config
