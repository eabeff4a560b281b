// Command-line overrides of the configuration and register file discovery
// under the raw-data roots.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/pipeline_config.h"
#include "runtime/error.h"

namespace korvane::config {

// The thirteen source-override values of the command line, as given (not yet
// trimmed or normalised).
struct SourceOverrides {
  std::optional<CohortSource> cohort_source;
  std::optional<std::string> report_output_dir;
  std::optional<std::string> bef_source_path;
  std::optional<std::string> akm_source_path;
  std::optional<std::string> uddf_source_path;
  std::optional<std::string> mfr_source_path;
  std::optional<std::string> vnds_source_path;
  std::optional<std::string> dod_source_path;
  std::optional<std::string> dodsaars_source_path;
  std::optional<std::string> dodsaasg_source_path;
  std::optional<std::string> output_dir;
  std::optional<std::string> quarn_root;
  std::optional<std::string> external_root;

  // True when any value is present.
  bool any() const;
};

// Register key -> command-line source path, for the present, non-empty
// per-register values; keys in ascending byte order.
using SourceOverrideMap = std::map<std::string, std::string>;
SourceOverrideMap source_override_map(const SourceOverrides& overrides);

// Checks the keys of the map and the all-or-none group "labor_core" (bef, akm).
Status register_source_override(const SourceOverrideMap& map);

// Applies the overrides in place and discovers register files in the roots'
// listings. Cannot fail: a directory that cannot be listed yields nothing.
void apply_overrides(PipelineConfig& config, const SourceOverrides& overrides);

// The names of the regular files directly inside `dir` (links followed),
// as they are on disk, sorted; empty when the directory cannot be read.
std::vector<std::string> list_base_path_files(const std::string& dir);

// A discovered register: the value to write and the extension that won.
struct DiscoveredFiles {
  std::string value;
  std::string extension;
};

// The file named `stem.ext` (case ignored) for the first extension of
// parquet, sas7bdat, csv that has one; the value is the file's real name.
std::optional<DiscoveredFiles> discover_exact_stem(const std::vector<std::string>& listing, std::string_view stem);

// For the first extension of parquet, sas7bdat, csv for which the listing
// has names that start with `stem` and end with `.ext` (case ignored), not
// counting names that start with one of `longer_stems` (they belong to
// those registers): the value is the pattern "stem*.ext" spelt as the
// counted files, and the files of that extension in `other_listing` (the
// other root), spell their stem and extension (one pattern per spelling,
// joined by ";"), or, when there are longer stems (whose files the pattern
// would match), the counted files' real names joined by ";".
std::optional<DiscoveredFiles> discover_prefix_stem(const std::vector<std::string>& listing, std::string_view stem,
                                                    const std::vector<std::string>& longer_stems = {},
                                                    const std::vector<std::string>& other_listing = {});

}  // namespace korvane::config
