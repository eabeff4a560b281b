// Public national population totals (public_stats_csv): yearly counts by
// population group. Read and checked; no output depends on their values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace korvane::population {

struct PopulationStatRow {
  std::int32_t year = 0;
  std::string population;
  std::uint64_t count = 0;
  std::optional<std::string> source;  // absent for an empty field or no column
  bool operator==(const PopulationStatRow&) const = default;
};

// A CSV file with a header; columns by name in any order (extra columns
// ignored): year (signed 32-bit decimal), population (text), count (unsigned
// 64-bit decimal) required, source optional. Blank lines are skipped. The
// error names the file, the line and the column.
Result<std::vector<PopulationStatRow>> load_public_population_stats(const std::filesystem::path& path);

}  // namespace korvane::population
