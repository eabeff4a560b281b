#include "vital/dod_deaths.h"

#include <algorithm>

#include "artifacts/artifact_writer.h"
#include "columnar/builder.h"

namespace korvane::vital {

columnar::SchemaPtr dod_deaths_schema() {
  using columnar::DataType;
  return columnar::make_schema({{"person_id", DataType::utf8(), false, {}},
                                {"death_date", DataType::date32(), true, {}},
                                {"age_at_death", DataType::int32(), true, {}},
                                {"cpr_check", DataType::utf8(), true, {}},
                                {"cpr_type", DataType::utf8(), true, {}}});
}

std::unordered_map<std::string, registers::Date> build_death_date_map(
    const std::vector<registers::DodDeathRecord>& records) {
  std::unordered_map<std::string, registers::Date> map;
  for (const auto& r : records) {
    if (!r.death_date) continue;
    auto [it, inserted] = map.try_emplace(r.person_id, *r.death_date);
    if (!inserted && *r.death_date < it->second) it->second = *r.death_date;
  }
  return map;
}

VitalResult<void> write_dod_deaths(const std::vector<registers::DodDeathRecord>& records,
                                   const std::filesystem::path& path) {
  const auto schema = dod_deaths_schema();
  KORVANE_ASSIGN_OR_RETURN_WITH(auto writer, artifacts::create_parquet_artifact_writer(path, schema),
                                CohortBuilderError::io);
  const std::size_t chunk =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, artifacts::report_writer_settings().chunk_rows));
  for (std::size_t start = 0; start < records.size(); start += chunk) {
    const std::size_t end = std::min(records.size(), start + chunk);
    columnar::StringBuilder person, check, type;
    columnar::Date32Builder date;
    columnar::Int32Builder age;
    for (std::size_t i = start; i < end; ++i) {
      const auto& r = records[i];
      person.append(r.person_id);
      if (r.death_date) {
        date.append(static_cast<std::int32_t>(registers::epoch_days(*r.death_date)));
      } else {
        date.append_null();
      }
      r.age_at_death ? age.append(*r.age_at_death) : age.append_null();
      r.cpr_check ? check.append(*r.cpr_check) : check.append_null();
      r.cpr_type ? type.append(*r.cpr_type) : type.append_null();
    }
    KORVANE_ASSIGN_OR_RETURN_WITH(
        auto batch,
        columnar::RecordBatch::make(schema,
                                    {person.finish(), date.finish(), age.finish(), check.finish(), type.finish()}),
        CohortBuilderError::io);
    KORVANE_RETURN_IF_ERROR_WITH(artifacts::write_report_parquet_batch(writer, batch), CohortBuilderError::io);
  }
  KORVANE_RETURN_IF_ERROR_WITH(artifacts::close_report_parquet_writer(writer), CohortBuilderError::io);
  return {};
}

}  // namespace korvane::vital
