// Reading prepared Parquet artifacts back, batch by batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/record_batch.h"

namespace korvane::artifacts {

// The batches of an artifact file, reading only the named columns that the
// file has (exact names; every readable column when it has none of them) in
// batches of the configured reader size; columns of types the reader does
// not handle are left out. False when the file cannot be opened, is not
// Parquet or a batch cannot be decoded, and when `visit` returns false to
// give up on the file. `file_rows`, when given, is set to the row count the
// footer states before the first batch is visited.
bool read_artifact_batches(const std::filesystem::path& path, const std::vector<std::string>& columns,
                           const std::function<bool(const columnar::RecordBatch&)>& visit,
                           std::int64_t* file_rows = nullptr);

// The position of the column named exactly `name` in a batch.
std::optional<std::size_t> batch_column(const columnar::RecordBatch& batch, std::string_view name);

}  // namespace korvane::artifacts
