#include "population/relations_index.h"

#include <algorithm>

#include "artifacts/artifact_catalog.h"
#include "artifacts/artifact_writer.h"
#include "columnar/builder.h"

namespace korvane::population {

columnar::SchemaPtr relations_index_schema() {
  using columnar::DataType;
  return columnar::make_schema({{"person_id", DataType::utf8(), false, {}},
                                {"mother_id", DataType::utf8(), true, {}},
                                {"father_id", DataType::utf8(), true, {}},
                                {"sibling_group_id", DataType::utf8(), true, {}},
                                {"sibling_count", DataType::uint64(), false, {}},
                                {"relation_rows", DataType::uint64(), false, {}}});
}

Result<std::filesystem::path> write_relations_index_parquet(const std::vector<RelationIndexRow>& rows,
                                                            const std::filesystem::path& output_dir) {
  const std::filesystem::path path = artifacts::population_artifact_relative_path(output_dir, "relations_index.parquet");
  const auto schema = relations_index_schema();
  KORVANE_ASSIGN_OR_RETURN(auto writer, artifacts::open_report_parquet_writer(path, schema));
  const std::size_t chunk = static_cast<std::size_t>(std::max<std::uint64_t>(1, artifacts::report_writer_settings().chunk_rows));
  std::size_t start = 0;
  do {
    const std::size_t end = std::min(rows.size(), start + chunk);
    columnar::StringBuilder person, mother, father, group;
    columnar::PrimitiveBuilder<std::uint64_t> siblings(columnar::DataType::uint64());
    columnar::PrimitiveBuilder<std::uint64_t> relation_rows(columnar::DataType::uint64());
    auto opt_text = [](columnar::StringBuilder& b, const std::optional<std::string>& v) {
      v ? b.append(*v) : b.append_null();
    };
    for (std::size_t i = start; i < end; ++i) {
      const auto& r = rows[i];
      person.append(r.person_id);
      opt_text(mother, r.mother_id);
      opt_text(father, r.father_id);
      opt_text(group, r.sibling_group_id);
      siblings.append(r.sibling_count);
      relation_rows.append(r.relation_rows);
    }
    KORVANE_ASSIGN_OR_RETURN(
        auto batch, columnar::RecordBatch::make(schema, {person.finish(), mother.finish(), father.finish(),
                                                         group.finish(), siblings.finish(), relation_rows.finish()}));
    KORVANE_RETURN_IF_ERROR(artifacts::write_report_parquet_batch(writer, batch));
    start = end;
  } while (start < rows.size());
  KORVANE_RETURN_IF_ERROR(artifacts::close_report_parquet_writer(writer));
  return path;
}

}  // namespace korvane::population
