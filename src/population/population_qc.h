// diagnostics/population_qc.csv: one row per population table, relation
// table and national register total.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "population/population_tables.h"
#include "population/relation_tables.h"
#include "runtime/error.h"

namespace korvane::population {

struct PopulationQcRow {
  std::string source;
  std::uint64_t total_rows = 0;
  std::uint64_t unique_persons = 0;
  std::optional<std::uint64_t> missing_persons;
  std::optional<std::uint64_t> duplicate_persons;
  std::optional<std::string> relation_type;
  std::optional<std::uint64_t> relation_rows;
  std::optional<std::int32_t> register_code;
  std::optional<std::uint64_t> register_rows;
};

// One row per population table (list order); then per relation table (list
// order) its summary row, one row per relation kind that occurs (kind order
// Mother, Father, Sibling, Partner, Unknown) and one row per register code
// that occurs (ascending). `duplicate_persons` counts the rows with an
// identifier beyond the distinct identifiers.
std::vector<PopulationQcRow> build_population_qc_rows(const std::vector<PopulationTable>& tables,
                                                      const std::vector<RelationTable>& relations);

// The number of distinct identifiers the records name, as person or as
// relative; counted on the worker pool.
std::uint64_t count_distinct_relation_persons(const std::vector<RelationRecord>& records);

// diagnostics/population_qc.csv below `output_dir`; no rows write an empty file.
Result<std::filesystem::path> write_population_qc_csv(const std::vector<PopulationQcRow>& rows,
                                                      const std::filesystem::path& output_dir);
}  // namespace korvane::population
