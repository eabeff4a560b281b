/*
 * Turns evidence rows into a three-column Parquet table, building the columns one row range at a
 * time. The schema and a callback that fills the builders for a given range go to
 * write_parquet_chunks_open, and the writer that comes back is either handed to the caller still
 * open or closed at once by the plain write function.
 */
#include "outcomes/kvr_diagnoses.h"

#include "columnar/builder.h"
#include "outcomes/parquet_output.h"

namespace korvane::outcomes {

// A failed open returns early, so the close runs only on a writer that exists.
Status write_kvr_diagnoses(const std::filesystem::path& path, const EvidenceRows& rows,
                           std::uint64_t chunk_rows) {
  KORVANE_ASSIGN_OR_RETURN(auto writer, write_kvr_diagnoses_open(path, rows, chunk_rows));
  return close_parquet_chunks(writer);
}

Result<artifacts::ReportParquetWriter> write_kvr_diagnoses_open(const std::filesystem::path& path,
                                                                const EvidenceRows& rows, std::uint64_t chunk_rows) {
  using columnar::DataType;
  // Field order and types must match the arrays the callback returns; only the date may be null.
  auto schema = columnar::make_schema({
      {"person_id", DataType::utf8(), false, {}},
      {"diagnosis_code", DataType::utf8(), false, {}},
      {"diagnosis_date", DataType::date32(), true, {}},
  });
  return write_parquet_chunks_open(path, schema, rows.size(), chunk_rows,
                              [&](std::size_t begin, std::size_t end) -> std::vector<columnar::ArrayPtr> {
                                columnar::StringBuilder person;
                                columnar::StringBuilder code;
                                columnar::Date32Builder date;
                                // The range is half-open: begin 1000 and end 1500 give 500 rows.
                                const auto n = static_cast<std::int64_t>(end - begin);
                                // A first pass sums the text lengths so each string builder can
                                // reserve its bytes once; codes of 4 and 5 bytes reserve 9.
                                std::int64_t person_bytes = 0;
                                std::int64_t code_bytes = 0;
                                rows.for_each(begin, end, [&](const EvidenceView& row) {
                                  person_bytes += static_cast<std::int64_t>(row.person_id.size());
                                  code_bytes += static_cast<std::int64_t>(row.diagnosis_code.size());
                                });
                                person.reserve(n, person_bytes);
                                code.reserve(n, code_bytes);
                                date.reserve(n);
                                // Each row appends once to all three builders, a missing date as a
                                // null, which keeps the columns equally long and aligned.
                                rows.for_each(begin, end, [&](const EvidenceView& row) {
                                  person.append(row.person_id);
                                  code.append(row.diagnosis_code);
                                  if (row.diagnosis_date) {
                                    // date32 holds a 32-bit count of days from 1970-01-01, so
                                    // 1970-01-02 is stored as 1.
                                    date.append(static_cast<std::int32_t>(registers::epoch_days(*row.diagnosis_date)));
                                  } else {
                                    date.append_null();
                                  }
                                });
                                return {person.finish(), code.finish(), date.finish()};
                              });
}

}  // namespace korvane::outcomes
