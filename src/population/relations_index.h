// core/relations_index.parquet: one row per person with parent and sibling
// links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "columnar/schema.h"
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

// core/relations_index.parquet below `output_dir`, in chunks of the report chunk size.
Result<std::filesystem::path> write_relations_index_parquet(const std::vector<RelationIndexRow>& rows,
                                                            const std::filesystem::path& output_dir);
columnar::SchemaPtr relations_index_schema();

}  // namespace korvane::population
