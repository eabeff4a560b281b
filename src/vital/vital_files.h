// Which files a vital register source names: the configured path expanded
// under the raw-data roots. CSV and Parquet sources keep their extension's
// files, sorted, each file once, within the study years; SAS7BDAT sources
// take the expansion as it is.
#pragma once

#include <string>
#include <string_view>

#include "config/pipeline_config.h"
#include "vital/vital_readers.h"

namespace korvane::vital {

// A register source is on when its path is not blank.
bool source_active(const std::string& source_path);

// The list without each entry that names the same path as the entry before
// it ("a/b", "a//b", "a/b/" and "a/./b" are one path).
FileList dedup_paths(FileList paths);

// The messages of the study-year report of one register.
struct FileSelectionLabels {
  std::string_view verbose_label;   // "[pipeline] {label}: ..." of SAS7BDAT sources
  std::string_view csv_skipped;     // "Skipped ... CSV files outside study year range"
  std::string_view parquet_skipped;
};

VitalResult<FileList> list_register_files(const config::PipelineConfig& config, const std::string& source_path,
                                          config::SourceFormat format, const FileSelectionLabels& labels);

}  // namespace korvane::vital
