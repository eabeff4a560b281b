// What the README files say of a Parquet file, read from its footer only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "columnar/parquet_metadata.h"
#include "artifacts/readme.h"

namespace korvane::artifacts {

// "string", "int64", "uint64", "date", "timestamp(millis, utc_adjusted=false)", ...
std::string parquet_column_type_label(const columnar::parquet::SchemaElement& leaf);

// Row count, file size and leaf columns of a Parquet file.
Result<ParquetFileSummary> read_parquet_summary(const std::filesystem::path& path);

// write_output_readmes with the Parquet footers read from the files.
Status write_output_readmes(const std::filesystem::path& output_dir, const std::vector<std::string>& paths);

}  // namespace korvane::artifacts
