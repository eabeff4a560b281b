// Enumerations named by words in the configuration file.
#pragma once

#include <optional>
#include <string_view>

namespace korvane::config {

// The format of a register's files; the configuration names it "sas7bdat",
// "csv" or "parquet" (in this order).
enum class SourceFormat { Sas7bdat, Csv, Parquet };

// Where the cohort comes from: "files" or "build" (in this order).
enum class CohortSource { Files, Build };

// [population_files] base_source: "population_files" or "disabled".
enum class PopulationBaseSource { PopulationFiles, Disabled };

std::string_view source_format_word(SourceFormat f);
std::string_view cohort_source_word(CohortSource s);
std::string_view population_base_source_word(PopulationBaseSource s);

// "parquet" gives Parquet, "csv" Csv, anything else Sas7bdat (ASCII case ignored).
SourceFormat source_format_from_extension(std::string_view extension);

}  // namespace korvane::config
