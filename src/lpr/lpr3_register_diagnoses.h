// LPR3 diagnoses read from the DIAGNOSER and DIAGNOSE registers, for the
// steps that have neither the contact cache nor "lpr3_diagnoses.parquet".
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "lpr/lpr_types.h"
#include "registers/records.h"
#include "runtime/error.h"
#include "registers/register_error.h"

namespace korvane::lpr {

// The DIAGNOSER and DIAGNOSE files of the two path specs (file, directory
// or glob, relative parts resolved against `roots`), each table keeping its
// own files by name (a DIAGNOSE pattern never takes DIAGNOSER files; the
// files dropped are counted in a log event), paired by the period after the
// table name, read one pair after another. Blank specs give no records.
// Errors: "failed to read config file: {}" when a spec cannot be expanded,
// the invalid configuration of "lpr3_diagnoser_path" naming a file without
// its partner, and "failed to read LPR SAS7BDAT: io boundary error:
// kind=lpr3_diagnoses_sas_read path={diagnoser}, {diagnose} source={error}"
// for a pair that fails, naming both files.
std::expected<Lpr3DiagnosisList, CohortBuilderError> build_lpr3_diagnoses(
    const std::vector<std::string>& roots, const std::string& diagnoser_spec, const std::string& diagnose_spec);

}  // namespace korvane::lpr
