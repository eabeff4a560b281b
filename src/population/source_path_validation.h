// Source path validation: before anything is read, every configured register
// path must name at least one file of an allowed format.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/pipeline_config.h"
#include "runtime/paths.h"
#include "registers/register_error.h"

namespace korvane::population {

using SourceCheck = std::expected<void, CohortBuilderError>;

// The raw-data roots (collect_path_values of base_path and base_paths) and
// the base shown in messages (base_path, only when base_paths has no entry).
struct SourceRoots {
  std::vector<std::string> roots;
  std::optional<std::string> resolution_base;
};
SourceRoots source_roots(const config::PipelineConfig& config);

// One key: absent or blank passes; otherwise the trimmed path must expand to
// at least one file whose extension is one of `formats` (comma separated;
// empty: any), else InvalidPath with "no matching files for
// configured='{path}', resolved='{path resolved against the base}',
// roots={count}".
// When nothing matches but files below the roots match the pattern in another
// letter case or in a subdirectory, a warning names them first.
SourceCheck validate_source_path(std::string_view key, const std::optional<std::string>& value,
                                 const SourceRoots& roots, std::string_view formats);
// As validate_source_path for a key whose step lists its files with
// expand_path_spec: files of `formats` that listing finds (a pattern without
// a directory matched below the roots in any letter case, a directory with
// its subdirectories) pass as well, so that no path the step reads is
// refused.
SourceCheck validate_read_path(std::string_view key, const std::optional<std::string>& value,
                               const SourceRoots& roots, std::string_view formats);

// The files of a relation path (relation_pop2, relation_pop4), resolved as
// the population step reads them. A blank path resolves to no file.
Result<PathList> resolve_relation_files(const std::vector<std::string>& roots, std::string_view spec);
// The files of public_stats_csv (CSV files only), resolved as validation does.
Result<PathList> resolve_public_stats_files(const std::vector<std::string>& roots, std::string_view spec);

// Year warnings, then every key in its fixed order; the first failing key
// ends the check.
SourceCheck check_source_paths(const config::PipelineConfig& config);

}  // namespace korvane::population
