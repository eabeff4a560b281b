// core/relations_index.parquet: one row per person with parent and sibling
// links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artifacts/artifact_writer.h"
#include "columnar/schema.h"
#include "registers/records.h"
#include "runtime/error.h"

namespace korvane::population {

struct RelationIndexRow {
  std::string person_id;
  std::optional<std::string> mother_id;
  std::optional<std::string> father_id;
  std::optional<std::string> sibling_group_id;
  std::uint64_t sibling_count = 0;
  std::uint64_t relation_rows = 0;
};

// One row per identifier named in any record (as person or relative), in
// byte order: the smallest Mother and Father relative, the sibling group
// ("sibgrp_" + its smallest member; a group is a connected component of at
// least two members over the Sibling links) with the number of other members,
// and the records naming the person (once per column). Does not depend on the
// order of the records.
std::vector<RelationIndexRow> build_relations_index(const std::vector<registers::RelationRecord>& records);
// The same over the records of several lists taken together.
std::vector<RelationIndexRow> build_relations_index(
    std::span<const std::vector<registers::RelationRecord>* const> parts);

// core/relations_index.parquet below `output_dir`, in chunks of the report chunk size.
Result<std::filesystem::path> write_relations_index_parquet(const std::vector<RelationIndexRow>& rows,
                                                            const std::filesystem::path& output_dir);
// The same in two parts, so that the rows can be encoded while other work
// goes on: open_ hands every row to a writer, and the file appears only when
// close_ completes it (a writer dropped unclosed leaves no file).
struct OpenRelationsIndex {
  artifacts::ReportParquetWriter writer;
  std::filesystem::path path;
};
Result<OpenRelationsIndex> open_relations_index_parquet(const std::vector<RelationIndexRow>& rows,
                                                        const std::filesystem::path& output_dir);
Result<std::filesystem::path> close_relations_index_parquet(OpenRelationsIndex& open);
columnar::SchemaPtr relations_index_schema();

}  // namespace korvane::population
