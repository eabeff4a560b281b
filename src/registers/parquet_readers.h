// Parquet entry points of the register readers; the decoding of each
// register sits with its SAS7BDAT decoding in the register's own file.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "registers/bef_mfr.h"
#include "registers/bef_mfr_reading.h"
#include "registers/keep_filters.h"
#include "registers/lpr2.h"
#include "registers/lpr3.h"
#include "registers/population.h"
#include "registers/reading_path.h"
#include "registers/records.h"
#include "registers/vital.h"

namespace korvane::registers {

// The Parquet side of each register's reader, with the Parquet files of
// that register (the SAS7BDAT side and the format dispatch are in
// register_readers.h). Each file is read as a stream of batches of its mapped
// columns, decoded on the worker pool; the records come in file row order.
ParquetResult<std::vector<PopulationIdShard>> read_population_table_parquet(const std::filesystem::path& path);
ParquetResult<std::vector<RelationRecord>> read_relations_parquet(const std::filesystem::path& path, bool partner);
// With a consumer the records go to it in row order; the list is empty.
ParquetResult<std::vector<BefRecord>> read_bef_parquet(const std::filesystem::path& path, const BefKeepFilter& filter,
                                                       const BefAliases& aliases,
                                                       const std::function<void(BefRecord&&)>* consumer = nullptr);
class BefPieceConsumer;
// With pieces the records go to them (see for_each_bef_piece); the list is empty.
ParquetResult<std::vector<BefRecord>> read_bef_parquet(const std::filesystem::path& path, const BefKeepFilter& filter,
                                                       const BefAliases& aliases, BefPieceConsumer& pieces);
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
ParquetResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses_parquet(const std::filesystem::path& path,
                                                                            const Lpr2DiagnosisFilter& filter);
ParquetResult<std::vector<std::string>> read_lpr2_diag_recnums_parquet(const std::filesystem::path& path);
ParquetResult<std::vector<Lpr3RawContact>> read_lpr3_kontakter_parquet(const std::filesystem::path& path,
                                                                        const EventKeepFilter* filter);
ParquetResult<std::vector<Lpr3KontaktRecord>> read_lpr3_kontakt_parquet(const std::filesystem::path& path,
                                                                        const WantedContacts& wanted);
// `contact_ids` given: only the diagnoses of those contacts.
ParquetResult<std::vector<Lpr3DiagnosisRecord>> read_lpr3_diagnoses_parquet(const std::filesystem::path& path,
                                                                            bool diagnoser,
                                                                            const Lpr3WantedContactIds* contact_ids = nullptr);

}  // namespace korvane::registers
