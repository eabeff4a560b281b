// README.txt files of the prepare output directories: one per directory
// holding listed files (its Parquet tables with row counts, sizes and column
// types, and its other files), and one at the root explaining the scheme.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace korvane::artifacts {

struct ParquetColumnSummary {
  std::string name;        // the leaf's own name
  std::string type_label;  // parquet_column_type_label of the leaf
  bool nullable = false;   // optional or repeated
};

// What a README says of a Parquet file, read from its footer only.
struct ParquetFileSummary {
  std::int64_t rows = 0;
  std::uint64_t size_bytes = 0;
  std::vector<ParquetColumnSummary> columns;
};

using ParquetSummaryReader = std::function<Result<ParquetFileSummary>(const std::filesystem::path&)>;

// Directory (relative, '/'-separated) → file names in it, from the listed
// paths; the manifest and README files are left out, root files too.
std::map<std::string, std::vector<std::string>> group_output_paths(const std::vector<std::string>& paths);

std::string_view parquet_description(std::string_view file_name);
std::string_view other_file_description(std::string_view file_name);

// The README text of one directory; `summary` is asked for each Parquet file.
Result<std::string> render_directory_readme(
    const std::string& directory, const std::vector<std::string>& names,
    const std::function<Result<ParquetFileSummary>(const std::string& name)>& summary);
// The root README text for the whole listed path set.
std::string render_root_readme(const std::vector<std::string>& paths);

// Writes every directory README, then the root README; the first failure
// ends the call. Parquet files are described through `read_summary`.
Status write_output_readmes(const std::filesystem::path& output_dir, const std::vector<std::string>& paths,
                            const ParquetSummaryReader& read_summary);

}  // namespace korvane::artifacts
