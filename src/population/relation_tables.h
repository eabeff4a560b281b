// Relation tables: relation_pop2 links a person to a mother, father or
// sibling (kinship code SLAEGT_TYPE), relation_pop4 links partners.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "population/population_tables.h"
#include "registers/records.h"
#include "runtime/paths.h"
#include "registers/register_error.h"

namespace korvane::population {

using registers::RelationKind;
using registers::RelationRecord;

// "Mother", "Father", "Sibling", "Partner" or "Unknown".
std::string_view relation_kind_text(RelationKind kind);

// The records of one relation slot, file after file in list order, and the
// rows that gave no record because an identifier was missing or blank.
struct RelationRead {
  std::vector<RelationRecord> records;
  std::uint64_t blank_rows = 0;
};

// A relation table kept by the population step.
struct RelationTable {
  std::string name;  // "relationstabel_pop2" or "relationstabel_pop4"
  std::vector<RelationRecord> records;
  std::uint64_t blank_rows = 0;
};

// Reads every file of a slot (`Population2`: relation_pop2 layout,
// `Population4`: relation_pop4 layout) in parallel on the worker pool. A
// failing file fails the slot with "failed to read population files: ..."
// around the file's register error.
std::expected<RelationRead, CohortBuilderError> read_relation_table(const PathList& files, PopulationKind kind);

// One file: Parquet by the extension in any case, SAS7BDAT through the
// relation register readers; CSV and other extensions are refused.
std::expected<RelationRead, RegisterFieldError> read_relation_file(const std::filesystem::path& path,
                                                                   PopulationKind kind);

}  // namespace korvane::population
