// Reading one register file into records: the format is chosen from the
// extension, the columns resolved through the register's aliases, the rows
// decoded on several threads and the records returned in file row order, or
// one RegisterFieldError naming the register.
//
// The calling step expands a configured path into files (and applies the
// study-year filter) and calls a reader once per file.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "registers/bef_mfr.h"
#include "registers/keep_filters.h"
#include "registers/lpr2.h"
#include "registers/lpr3.h"
#include "registers/population.h"
#include "registers/records.h"
#include "registers/sas_source.h"
#include "registers/vital.h"

namespace korvane::registers {

template <class T>
using RegisterResult = std::expected<T, RegisterFieldError>;

// ---- Population tables ---------------------------------------------------------
// The 256 shard summaries of a population table (SAS7BDAT only: a Parquet
// population table is read by the population step itself and fails here at
// its first row).
RegisterResult<std::vector<PopulationIdShard>> read_population_table(const std::filesystem::path& path);
// Relation tables; rows without a person or relative identifier give no
// record and are counted into `blank_rows` when it is given.
RegisterResult<std::vector<RelationRecord>> read_population_relations(const std::filesystem::path& path,
                                                                      std::uint64_t* blank_rows = nullptr);
RegisterResult<std::vector<RelationRecord>> read_population_partner_relations(const std::filesystem::path& path,
                                                                              std::uint64_t* blank_rows = nullptr);

// ---- BEF and MFR -----------------------------------------------------------------
RegisterResult<std::vector<BefRecord>> read_bef_file(const std::filesystem::path& path, const BefKeepFilter& filter,
                                                     const BefAliases& aliases = {});
// As read_bef_file, but every kept record goes to `consumer` in file row
// order instead of into the returned list. The kept records wait packed
// (PackedBefRecords): those of a SAS7BDAT file until the scan is done, those
// of a Parquet file only until their window of batches is decoded, so a read
// that fails later may already have handed records on; the caller drops what
// it built from them.
using BefRecordConsumer = std::function<void(BefRecord&&)>;
RegisterResult<void> for_each_bef_record(const std::filesystem::path& path, const BefKeepFilter& filter,
                                         const BefRecordConsumer& consumer);
// As for_each_bef_record, for a caller that builds from the kept records on
// several threads: the kept records, in file row order, are cut into
// consecutive pieces (the kept rows of one Parquet batch, or
// sas_piece_records() kept rows of a SAS7BDAT file). A window of pieces, at
// slots 0 .. count-1 (count at most bef_piece_slots()), is filled on the
// worker pool, each piece by one thread at a time, then handed over.
class BefPieceConsumer {
 public:
  virtual ~BefPieceConsumer() = default;
  // On a worker thread: the next kept record of the piece at `slot`, which
  // the consumer may move from. `person_number` is the number of its
  // identifier in the filter's person_index (TextIndex::kAbsent without one).
  virtual void record(std::size_t slot, BefRecord& record, std::uint32_t person_number) = 0;
  // On the calling thread: the pieces at slots 0 .. count-1 are complete and
  // follow the pieces handed over before.
  virtual void take_pieces(std::size_t count) = 0;
  virtual std::size_t sas_piece_records() const { return 16384; }
  // On the calling thread, for a SAS7BDAT file: its scan is done (its scan
  // threads are free again); the kept records are handed over next.
  virtual void scan_done() {}
};
// The most pieces a window holds.
std::size_t bef_piece_slots();
RegisterResult<void> for_each_bef_piece(const std::filesystem::path& path, const BefKeepFilter& filter,
                                        BefPieceConsumer& consumer);
RegisterResult<std::vector<MfrRecord>> read_mfr_file(const std::filesystem::path& path, const MfrKeepFilter& filter);

// ---- Vital registers (person set: none keeps all, empty keeps none) -------------
RegisterResult<std::vector<DodDeathRecord>> read_dod_file(const std::filesystem::path& path,
                                                          const PersonSet* persons = nullptr);
RegisterResult<std::vector<VndsRecord>> read_vnds_file(const std::filesystem::path& path,
                                                       const PersonSet* persons = nullptr);
RegisterResult<std::vector<DodsaarsRecord>> read_dodsaars_file(const std::filesystem::path& path,
                                                               const PersonSet* persons = nullptr);
RegisterResult<std::vector<DodsaasgRecord>> read_dodsaasg_file(const std::filesystem::path& path,
                                                               const PersonSet* persons = nullptr);

// ---- LPR2 ---------------------------------------------------------------------------
RegisterResult<std::vector<Lpr2VisitRecord>> read_lpr2_visits(const std::filesystem::path& path,
                                                              const EventKeepFilter* filter);
RegisterResult<std::vector<Lpr2AdmissionIndexEntry>> read_lpr2_admissions(const std::filesystem::path& path,
                                                                          const EventKeepFilter* filter);
// A null set keeps every diagnosis.
RegisterResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses(const std::filesystem::path& path,
                                                                     const RecnumSet* admitted);
RegisterResult<std::vector<std::string>> read_lpr2_diag_recnums(const std::filesystem::path& path);

// ---- LPR3 ---------------------------------------------------------------------------
// SAS7BDAT contacts come unfiltered (the pair reader applies keep_lpr3_contact);
// Parquet contacts are filtered row by row with the same rule.
RegisterResult<std::vector<Lpr3RawContact>> read_lpr3_kontakter(const std::filesystem::path& path,
                                                                 const EventKeepFilter* filter);
RegisterResult<std::vector<Lpr3KontaktRecord>> read_lpr3_kontakt(const std::filesystem::path& path,
                                                                 const WantedContacts& wanted);
RegisterResult<std::vector<Lpr3DiagnosisRecord>> read_lpr3_diagnoser(const std::filesystem::path& path);
RegisterResult<std::vector<Lpr3DiagnosisRecord>> read_lpr3_diagnose(const std::filesystem::path& path);

// ---- The SAS7BDAT side with a given source (tests and tools) ------------------------
RegisterResult<std::vector<PopulationIdShard>> read_population_table_sas(SasSource& source);
RegisterResult<std::vector<RelationRecord>> read_relations_sas(SasSource& source, bool partner,
                                                             std::uint64_t* blank_rows = nullptr);
RegisterResult<std::vector<BefRecord>> read_bef_sas(SasSource& source, const BefKeepFilter& filter,
                                                    const BefAliases& aliases = {},
                                                    const std::function<void(BefRecord&&)>* consumer = nullptr);
// The kept records go to `pieces`; the list is empty.
RegisterResult<std::vector<BefRecord>> read_bef_sas(SasSource& source, const BefKeepFilter& filter,
                                                    const BefAliases& aliases, BefPieceConsumer& pieces);
RegisterResult<std::vector<MfrRecord>> read_mfr_sas(SasSource& source, const std::filesystem::path& path,
                                                    const MfrKeepFilter& filter);
RegisterResult<std::vector<DodDeathRecord>> read_dod_sas(SasSource& source, const PersonSet* persons);
RegisterResult<std::vector<VndsRecord>> read_vnds_sas(SasSource& source, const PersonSet* persons);
RegisterResult<std::vector<DodsaarsRecord>> read_dodsaars_sas(SasSource& source, const PersonSet* persons);
RegisterResult<std::vector<DodsaasgRecord>> read_dodsaasg_sas(SasSource& source, const PersonSet* persons);
RegisterResult<std::vector<Lpr2VisitRecord>> read_lpr2_visits_sas(SasSource& source, const std::filesystem::path& path,
                                                                  const EventKeepFilter* filter);
RegisterResult<std::vector<Lpr2AdmissionIndexEntry>> read_lpr2_admissions_sas(SasSource& source,
                                                                              const std::filesystem::path& path,
                                                                              const EventKeepFilter* filter);
RegisterResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses_sas(SasSource& source,
                                                                         const std::filesystem::path& path,
                                                                         const RecnumSet* admitted);
RegisterResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses_sas(SasSource& source,
                                                                         const std::filesystem::path& path,
                                                                         const Lpr2DiagnosisFilter& filter);
// As read_lpr2_diagnoses_sas, the records left in the sink returned (drained
// in row order by the caller, straight into the list that holds them).
RegisterResult<std::unique_ptr<UnorderedRecordSink<Lpr2DiagnosisRecord>>> scan_lpr2_diagnoses_sas(
    SasSource& source, const std::filesystem::path& path, const Lpr2DiagnosisFilter& filter);
RegisterResult<std::vector<std::string>> read_lpr2_diag_recnums_sas(SasSource& source);
// `filter` given: only the rows that pass keep_lpr3_contact_keys, the other
// cells of the rest never decoded.
RegisterResult<std::vector<Lpr3RawContact>> read_lpr3_kontakter_sas(SasSource& source,
                                                                     const EventKeepFilter* filter = nullptr);
// As read_lpr3_kontakter_sas, the records left in the sink returned.
RegisterResult<std::unique_ptr<UnorderedRecordSink<Lpr3RawContact>>> scan_lpr3_kontakter_sas(
    SasSource& source, const EventKeepFilter* filter);
RegisterResult<std::vector<Lpr3KontaktRecord>> read_lpr3_kontakt_sas(SasSource& source, const WantedContacts& wanted);
// `contact_ids` given: only the diagnoses of those contacts.
RegisterResult<std::vector<Lpr3DiagnosisRecord>> read_lpr3_diagnoses_sas(SasSource& source, bool diagnoser,
                                                                         const Lpr3WantedContactIds* contact_ids = nullptr);
// As read_lpr3_diagnoses_sas, the records left in the sink returned.
RegisterResult<std::unique_ptr<UnorderedRecordSink<Lpr3DiagnosisRecord>>> scan_lpr3_diagnoses_sas(
    SasSource& source, bool diagnoser, const Lpr3WantedContactIds* contact_ids);

}  // namespace korvane::registers
