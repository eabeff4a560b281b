// The Parquet side of the register readers: all record batches of a file
// decoded on the worker pool, one batch per unit of work, into the file's
// sink; mapped columns are checked against the field types first.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "columnar/record_batch.h"

#include "registers/bef_mfr.h"
#include "registers/keep_filters.h"
#include "registers/lpr2.h"
#include "registers/lpr3.h"
#include "registers/population.h"
#include "registers/records.h"
#include "registers/vital.h"

namespace korvane::registers {

template <class T>
using ParquetResult = std::expected<T, RegisterFieldError>;

using Columns = std::vector<columnar::ArrayPtr>;

// A Parquet register file read whole: its column index (all top-level
// columns, in file order), their names and types, and every record batch in
// file order (batches of the reader batch size of the Parquet tunables).
struct ParquetRegisterFile {
  ColumnIndex index;
  std::vector<std::string> names;
  std::vector<columnar::DataType> types;
  std::vector<columnar::RecordBatch> batches;
};
// The error is the library's message.
std::expected<ParquetRegisterFile, std::string> open_parquet_register_file(const std::filesystem::path& path);
// The column index of a Parquet file, from its footer only.
std::expected<ColumnIndex, std::string> parquet_column_names(const std::filesystem::path& path);

// Row decoders of the Parquet batch loops; they never fail.
std::optional<BefRecord> decode_bef_parquet_row(const Columns& columns, std::int64_t row, const BefColumnMap& map);
std::optional<MfrRecord> decode_mfr_parquet_row(const Columns& columns, std::int64_t row, const MfrColumnMap& map,
                                                std::optional<std::size_t> year_position,
                                                std::optional<std::int32_t> default_year);
Lpr2DiagnosisRecord decode_lpr2_diag_parquet_row(const Columns& columns, std::int64_t row,
                                                 const Lpr2DiagColumns& diag, std::size_t recnum_position);
Lpr3RawContact decode_lpr3_kontakter_parquet_row(const Columns& columns, std::int64_t row,
                                                 const Lpr3KontakterColumns& map);

ParquetResult<std::vector<PopulationIdShard>> read_population_table_parquet(const std::filesystem::path& path);
ParquetResult<std::vector<RelationRecord>> read_relations_parquet(const std::filesystem::path& path, bool partner);
// With a consumer the records go to it in row order; the list is empty.
ParquetResult<std::vector<BefRecord>> read_bef_parquet(const std::filesystem::path& path, const BefKeepFilter& filter,
                                                       const BefAliases& aliases,
                                                       const std::function<void(BefRecord&&)>* consumer = nullptr);
ParquetResult<std::vector<MfrRecord>> read_mfr_parquet(const std::filesystem::path& path, const MfrKeepFilter& filter);
ParquetResult<std::vector<DodDeathRecord>> read_dod_parquet(const std::filesystem::path& path, const PersonSet* persons);
ParquetResult<std::vector<VndsRecord>> read_vnds_parquet(const std::filesystem::path& path, const PersonSet* persons);
ParquetResult<std::vector<DodsaarsRecord>> read_dodsaars_parquet(const std::filesystem::path& path,
                                                                 const PersonSet* persons);
ParquetResult<std::vector<DodsaasgRecord>> read_dodsaasg_parquet(const std::filesystem::path& path,
                                                                 const PersonSet* persons);
ParquetResult<std::vector<Lpr2VisitRecord>> read_lpr2_visits_parquet(const std::filesystem::path& path,
                                                                     const EventKeepFilter* filter);
ParquetResult<std::vector<Lpr2AdmissionIndexEntry>> read_lpr2_admissions_parquet(const std::filesystem::path& path,
                                                                                 const EventKeepFilter* filter);
ParquetResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses_parquet(const std::filesystem::path& path,
                                                                            const RecnumSet* admitted);
ParquetResult<std::vector<std::string>> read_lpr2_diag_recnums_parquet(const std::filesystem::path& path);
ParquetResult<std::vector<Lpr3RawContact>> read_lpr3_kontakter_parquet(const std::filesystem::path& path,
                                                                        const EventKeepFilter* filter);
ParquetResult<std::vector<Lpr3KontaktRecord>> read_lpr3_kontakt_parquet(const std::filesystem::path& path,
                                                                        const WantedContacts& wanted);
ParquetResult<std::vector<Lpr3DiagnosisRecord>> read_lpr3_diagnoses_parquet(const std::filesystem::path& path,
                                                                            bool diagnoser);

}  // namespace korvane::registers
