// LPR2 (the older patient register): admissions (LPR2_ADM), outpatient
// visits (LPR2_BES) and diagnoses (LPR2_DIAG).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "registers/column_errors.h"
#include "registers/keep_filters.h"
#include "registers/records.h"
#include "registers/sas_values.h"
#include "registers/source_format.h"

namespace korvane::registers {

inline constexpr std::string_view kLpr2AdmRegister = "LPR2_ADM";
inline constexpr std::string_view kLpr2BesRegister = "LPR2_BES";
inline constexpr std::string_view kLpr2DiagRegister = "LPR2_DIAG";

using RecnumSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct Lpr2BesColumns {
  std::optional<std::size_t> person_id;
  std::size_t recnum = 0;
  std::size_t visit_date = 0;
  std::optional<std::size_t> year;
  std::optional<std::int32_t> default_year;
};
struct Lpr2AdmColumns {
  std::size_t recnum = 0;
  std::size_t admission_date = 0;
  std::size_t discharge_date = 0;
};
// The scan plan of LPR2_ADM: the person column, then the map.
struct Lpr2AdmScanColumns {
  std::size_t person_id = 0;
  std::optional<std::size_t> year;
  std::optional<std::int32_t> default_year;
  Lpr2AdmColumns columns;
};
struct Lpr2DiagColumns {
  std::size_t diagnosis_code = 0;
  std::size_t diagnosis_type = 0;
  std::optional<std::size_t> diagnosis_subtype;
  std::optional<std::size_t> diagnosis_date;
};
struct Lpr2DiagScanColumns {
  std::size_t recnum = 0;
  std::optional<std::size_t> year;
  std::optional<std::int32_t> default_year;
  Lpr2DiagColumns columns;
};
struct Lpr2DiagRecnumColumns {
  std::size_t recnum = 0;
  std::optional<std::size_t> year;
  std::optional<std::int32_t> default_year;
};

std::expected<Lpr2BesColumns, RegisterFieldError> resolve_lpr2_bes_columns(const ColumnIndex& index,
                                                                      const std::filesystem::path& file = {});
std::expected<Lpr2AdmColumns, RegisterFieldError> resolve_lpr2_adm_columns(const ColumnIndex& index);
std::expected<Lpr2AdmScanColumns, RegisterFieldError> resolve_lpr2_adm_scan_columns(const ColumnIndex& index,
                                                                               const std::filesystem::path& file);
std::expected<Lpr2DiagColumns, RegisterFieldError> resolve_lpr2_diag_columns(const ColumnIndex& index);
std::expected<Lpr2DiagScanColumns, RegisterFieldError> resolve_lpr2_diag_scan_columns(const ColumnIndex& index,
                                                                                 const std::filesystem::path& file);
std::expected<Lpr2DiagRecnumColumns, RegisterFieldError> resolve_lpr2_diag_recnum_columns(
    const ColumnIndex& index, const std::filesystem::path& file = {});

RowResult<Lpr2VisitRecord> decode_lpr2_bes_row(SasRow row, const Lpr2BesColumns& columns);
RowResult<Lpr2AdmissionIndexEntry> decode_lpr2_adm_row(SasRow row, const Lpr2AdmScanColumns& columns);
RowResult<Lpr2DiagnosisRecord> decode_lpr2_diag_row(SasRow row, const Lpr2DiagScanColumns& columns);
RowResult<std::string> decode_lpr2_diag_recnum_row(SasRow row, const Lpr2DiagRecnumColumns& columns);

// Drop rules. A null filter keeps every record.
bool keep_lpr2_visit(const EventKeepFilter* filter, const Lpr2VisitRecord& record);
bool keep_lpr2_admission(const EventKeepFilter* filter, const Lpr2AdmissionIndexEntry& record);
// SAS form: an empty recnum passes without a lookup.
bool keep_lpr2_diagnosis_sas(const RecnumSet* admitted, const Lpr2DiagnosisRecord& record);
// Parquet form: blank recnum or code drops; then the set.
bool keep_lpr2_diagnosis_parquet(const RecnumSet* admitted, const Lpr2DiagnosisRecord& record);

}  // namespace korvane::registers
