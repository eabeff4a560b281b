// Writing an outcome Parquet file in record batches of a fixed number of
// rows through the artifact writer (temporary name, renamed on close). With
// no rows the file holds the schema and no row data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "columnar/array.h"
#include "columnar/schema.h"
#include "runtime/error.h"

namespace korvane::outcomes {

// `columns(begin, end)` builds the column arrays of rows [begin, end).
// Failures are the I/O error of the input layer.
Status write_parquet_chunks(const std::filesystem::path& path, const columnar::SchemaPtr& schema,
                            std::size_t row_count, std::uint64_t chunk_rows,
                            const std::function<std::vector<columnar::ArrayPtr>(std::size_t, std::size_t)>& columns);

}  // namespace korvane::outcomes
