// Readers of the vital registers: a list of register files in, every record
// of every file out (file by file in list order, each file in row order), or
// one CohortBuilderError naming the file that failed.
//
// Three families:
// - the register readers take SAS7BDAT data sets and Parquet files with the
//   registers' own column names (aliases, decoding and skip budget of the
//   register decoders);
// - the DOD and VNDS file readers take CSV and Parquet files with the
//   register column names (PNR, DODDATO, ... and PNR, HAEND_DATO, ...);
// - the cause-of-death file readers take CSV and Parquet files whose columns
//   carry the record field names (person_id, death_date, ...).
//
// Every family reads the same content into the same records: person
// identifiers and texts are trimmed (a blank identifier drops the row, a
// blank text is absent), and the keep set is matched with the trimmed
// identifier. Files are read on the worker pool, several at once.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "registers/keep_filters.h"
#include "registers/records.h"
#include "registers/register_error.h"

namespace korvane::vital {

template <class T>
using VitalResult = std::expected<T, CohortBuilderError>;
using FileList = std::vector<std::filesystem::path>;
using registers::PersonSet;

// ---- Register readers (SAS7BDAT, or Parquet with register column names) ----------------
// `label` names the register in the per-file debug event ("Reading {label} file").
// A failing file gives "failed to read DOD SAS7BDAT: io boundary error:
// kind=dod_read path={file} source=sas7bdat error: invalid SAS reader
// configuration: {register error}" (DODSAARS, DODSAASG, VNDS alike).
VitalResult<std::vector<registers::DodDeathRecord>> read_dod_register(const FileList& files, std::string_view label,
                                                                      const PersonSet* keep);
VitalResult<std::vector<registers::DodsaarsRecord>> read_dodsaars_register(const FileList& files,
                                                                           std::string_view label,
                                                                           const PersonSet* keep);
VitalResult<std::vector<registers::DodsaasgRecord>> read_dodsaasg_register(const FileList& files,
                                                                           std::string_view label,
                                                                           const PersonSet* keep);
VitalResult<std::vector<registers::VndsRecord>> read_vnds_register(const FileList& files, std::string_view label,
                                                                   const PersonSet* keep);

// ---- DOD and VNDS files with register column names ------------------------------------
// CSV: comma, double quotes, header row, exact case-sensitive names; PNR
// required. Dates "YYYY-MM-DD" or "YYYYMMDD" (a date that does not parse is
// absent); ALDER_HAEND a decimal or 0x-hexadecimal 32-bit integer (anything
// else fails the read); INDUD_LAND a decimal 32-bit integer or absent.
// Failures: the DOD or VNDS read variant with kind "dod_read"/"vnds_read".
VitalResult<std::vector<registers::DodDeathRecord>> read_dod_csv(const FileList& files, const PersonSet* keep);
VitalResult<std::vector<registers::VndsRecord>> read_vnds_csv(const FileList& files, const PersonSet* keep);
// Parquet: PNR text (a numeric PNR is read as its decimal text, with a
// warning); DODDATO and HAEND_DATO text, date or timestamp; INDUD_KODE and
// INDUD_LAND text of either width or integers (read as decimal text);
// ALDER_HAEND, CPRTJEK and CPRTYPE 64-bit, 32-bit or unsigned 32-bit
// integers, or floats holding whole numbers.
// Once the file has a row, a required column that is missing fails with
// "missing required parquet columns", one of a type that does not fit with
// "column `X` is T, expected ...", and a float holding a fraction names the
// column and the value.
VitalResult<std::vector<registers::DodDeathRecord>> read_dod_parquet(const FileList& files, const PersonSet* keep);
VitalResult<std::vector<registers::VndsRecord>> read_vnds_parquet(const FileList& files, const PersonSet* keep);

// ---- Cause-of-death files with record field names -------------------------------------
// Columns named like the record's fields; person_id required, and for
// DODSAASG other_causes (CSV: the causes joined with "|", as the exports
// write them; Parquet: a list of texts). Dates "YYYY-MM-DD" (CSV; anything
// else fails the read) or Date32/Date64/ISO text (Parquet). Failures: the
// I/O variant, naming the file.
VitalResult<std::vector<registers::DodsaarsRecord>> read_dodsaars_csv(const FileList& files, const PersonSet* keep);
VitalResult<std::vector<registers::DodsaasgRecord>> read_dodsaasg_csv(const FileList& files, const PersonSet* keep);
VitalResult<std::vector<registers::DodsaarsRecord>> read_dodsaars_parquet(const FileList& files,
                                                                          const PersonSet* keep);
VitalResult<std::vector<registers::DodsaasgRecord>> read_dodsaasg_parquet(const FileList& files,
                                                                          const PersonSet* keep);

// The warning of a person column read from numbers.
inline constexpr std::string_view kVitalLogTarget = "study_kvr_prepare::vital";

}  // namespace korvane::vital
