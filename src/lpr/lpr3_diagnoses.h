// LPR3 diagnoses: the DIAGNOSER and DIAGNOSE tables, read as file pairs of
// one period (both Parquet or both SAS7BDAT) into Lpr3DiagnosisRecord values,
// optionally restricted to known contact ids.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lpr/lpr3_pairs.h"
#include "registers/records.h"
#include "registers/register_error.h"

namespace korvane::lpr {


// One Parquet file of a table, rows in file order; errors of register
// "LPR3_DIAGNOSER" or "LPR3_DIAGNOSE".
std::expected<std::vector<registers::Lpr3DiagnosisRecord>, RegisterFieldError> read_lpr3_diagnoser_parquet(
    const std::filesystem::path& path);
std::expected<std::vector<registers::Lpr3DiagnosisRecord>, RegisterFieldError> read_lpr3_diagnose_parquet(
    const std::filesystem::path& path);

// One pair: DIAGNOSER records, then DIAGNOSE records, each in row order;
// with a filter only records whose contact id is in it (an empty list keeps
// nothing). One Parquet and one other file: the "mixed_formats" error.
std::expected<std::vector<registers::Lpr3DiagnosisRecord>, RegisterFieldError> read_lpr3_diagnosis_pair(
    const std::filesystem::path& diagnoser_path, const std::filesystem::path& diagnose_path,
    const Lpr3ContactIdList* contact_ids);

// One pair with its log events and progress; failure:
// "failed to read LPR SAS7BDAT: io boundary error: kind=lpr3_diagnoses_sas_read path=D1, D2 source=E".
LprResult<std::vector<registers::Lpr3DiagnosisRecord>> read_lpr3_diagnoses(const FilePair& pair,
                                                                         const Lpr3ContactIdList* contact_ids,
                                                                         StepSpan* span);

// Expands both specs (no year filter), keeps each table's own files by name,
// pairs them by period and reads the pairs in order, the records held where
// their reads put them. Either path absent or blank: an empty list.
LprResult<Lpr3DiagnosisList> load_lpr3_diagnoses(
    const std::vector<std::string>& roots, const std::optional<std::string>& diagnoser_spec,
    const std::optional<std::string>& diagnose_spec, const Lpr3ContactIdList* contact_ids);

}  // namespace korvane::lpr
