/*
 * Supplies register entry points that return an error value in place of records, for builds where
 * the preprocessor cannot find the columnar reader header. Each function picks the register name
 * for its table and hands it with the path to one shared helper, so the functions differ only in
 * return type and in that name. Once the header can be found, the whole body up to the closing
 * #endif is skipped and the translation unit is empty.
 */
#if !__has_include("columnar/parquet_reader.h")
// Parquet register reading until the columnar layer is part of the build:
// every Parquet register file fails with a clear error.
#include "registers/parquet_readers.h"
#include "registers/read_errors.h"

namespace korvane::registers {
namespace {
// Returns a bare std::unexpected rather than a full result, because that converts to a
// ParquetResult of whatever record type the caller declares. One helper can therefore serve
// functions with unrelated return types.
std::unexpected<RegisterFieldError> unavailable(std::string_view reg, const std::filesystem::path& path) {
  return std::unexpected(parquet_read_error(reg, path, "Parquet reading is not available in this build"));
}
}  // namespace

ParquetResult<std::vector<PopulationIdShard>> read_population_table_parquet(const std::filesystem::path& p) {
  return unavailable(kPopulationTableRegister, p);
}
// The flag changes only which register the error names: true gives the partner register, false the
// relation register.
ParquetResult<std::vector<RelationRecord>> read_relations_parquet(const std::filesystem::path& p, bool partner) {
  return unavailable(partner ? kPopulationPartnerRegister : kPopulationRelationRegister, p);
}
// The filter and the aliases stay unnamed because no row is read, so the outcome cannot depend on
// them. The same holds for the unnamed parameters further down.
ParquetResult<std::vector<BefRecord>> read_bef_parquet(const std::filesystem::path& p, const BefKeepFilter&,
                                                       const BefAliases&) {
  return unavailable(kBefRegister, p);
}
ParquetResult<std::vector<MfrRecord>> read_mfr_parquet(const std::filesystem::path& p, const MfrKeepFilter&) {
  return unavailable(kMfrRegister, p);
}
ParquetResult<std::vector<DodDeathRecord>> read_dod_parquet(const std::filesystem::path& p, const PersonSet*) {
  return unavailable(kDodRegister, p);
}
ParquetResult<std::vector<VndsRecord>> read_vnds_parquet(const std::filesystem::path& p, const PersonSet*) {
  return unavailable(kVndsRegister, p);
}
ParquetResult<std::vector<DodsaarsRecord>> read_dodsaars_parquet(const std::filesystem::path& p, const PersonSet*) {
  return unavailable(kDodsaarsRegister, p);
}
ParquetResult<std::vector<DodsaasgRecord>> read_dodsaasg_parquet(const std::filesystem::path& p, const PersonSet*) {
  return unavailable(kDodsaasgRegister, p);
}
ParquetResult<std::vector<Lpr2VisitRecord>> read_lpr2_visits_parquet(const std::filesystem::path& p,
                                                                     const EventKeepFilter*) {
  return unavailable(kLpr2BesRegister, p);
}
ParquetResult<std::vector<Lpr2AdmissionIndexEntry>> read_lpr2_admissions_parquet(const std::filesystem::path& p,
                                                                                 const EventKeepFilter*) {
  return unavailable(kLpr2AdmRegister, p);
}
ParquetResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses_parquet(const std::filesystem::path& p,
                                                                            const RecnumSet*) {
  return unavailable(kLpr2DiagRegister, p);
}
// Reports the same register as the diagnosis reader above, since both take their data from that
// table.
ParquetResult<std::vector<std::string>> read_lpr2_diag_recnums_parquet(const std::filesystem::path& p) {
  return unavailable(kLpr2DiagRegister, p);
}
ParquetResult<std::vector<Lpr3RawContact>> read_lpr3_kontakter_parquet(const std::filesystem::path& p,
                                                                        const EventKeepFilter*) {
  return unavailable(kLpr3KontakterRegister, p);
}
ParquetResult<std::vector<Lpr3KontaktRecord>> read_lpr3_kontakt_parquet(const std::filesystem::path& p,
                                                                        const WantedContacts&) {
  return unavailable(kLpr3KontaktRegister, p);
}
// Here the flag must stay named, as it selects the register shown in the error.
ParquetResult<std::vector<Lpr3DiagnosisRecord>> read_lpr3_diagnoses_parquet(const std::filesystem::path& p,
                                                                            bool diagnoser) {
  return unavailable(diagnoser ? kLpr3DiagnoserRegister : kLpr3DiagnoseRegister, p);
}

}  // namespace korvane::registers
#endif
