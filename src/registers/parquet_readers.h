// The Parquet side of the register readers: all record batches of a file
// decoded on the worker pool, one batch per unit of work, into the file's
// sink; mapped columns are checked against the field types first.
#pragma once

#include <filesystem>
#include <vector>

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

ParquetResult<std::vector<PopulationIdShard>> read_population_table_parquet(const std::filesystem::path& path);
ParquetResult<std::vector<RelationRecord>> read_relations_parquet(const std::filesystem::path& path, bool partner);
ParquetResult<std::vector<BefRecord>> read_bef_parquet(const std::filesystem::path& path, const BefKeepFilter& filter,
                                                       const BefAliases& aliases);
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
