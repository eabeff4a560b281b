#include "outcomes/kvr_diagnoses.h"

#include "columnar/builder.h"
#include "outcomes/parquet_output.h"

namespace korvane::outcomes {

Status write_kvr_diagnoses(const std::filesystem::path& path, const std::vector<lpr::KvrDiagnosisRow>& rows,
                           std::uint64_t chunk_rows) {
  using columnar::DataType;
  auto schema = columnar::make_schema({
      {"person_id", DataType::utf8(), false, {}},
      {"diagnosis_code", DataType::utf8(), false, {}},
      {"diagnosis_date", DataType::date32(), true, {}},
  });
  return write_parquet_chunks(path, schema, rows.size(), chunk_rows,
                              [&](std::size_t begin, std::size_t end) -> std::vector<columnar::ArrayPtr> {
                                columnar::StringBuilder person;
                                columnar::StringBuilder code;
                                columnar::Date32Builder date;
                                for (std::size_t i = begin; i < end; ++i) {
                                  person.append(rows[i].person_id);
                                  code.append(rows[i].diagnosis_code);
                                  if (rows[i].diagnosis_date) {
                                    date.append(
                                        static_cast<std::int32_t>(registers::epoch_days(*rows[i].diagnosis_date)));
                                  } else {
                                    date.append_null();
                                  }
                                }
                                return {person.finish(), code.finish(), date.finish()};
                              });
}

}  // namespace korvane::outcomes
