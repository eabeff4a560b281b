// The LPR2 registers read again for the LPR2 diagnosis evidence when neither
// the contact cache nor the prepared artifacts supply them.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "registers/records.h"
#include "registers/register_error.h"

namespace korvane::lpr {

// Every LPR2_DIAG file of the path spec (file, directory or glob; relative
// parts resolved against `roots`; no study-year filter), one after another.
// Rows with a blank RECNUM or a blank code are left out on every route. A
// file that cannot be read fails the whole read, naming the file.
std::expected<std::vector<registers::Lpr2DiagnosisRecord>, CohortBuilderError> read_lpr2_diagnosis_registers(
    const std::vector<std::string>& roots, const std::string& spec);

// The LPR2_ADM file(s) of the path spec, resolved against `roots` like every
// other register path. Rows with a blank RECNUM or a blank person id are left
// out on every route. No file found, or a file that cannot be read, fails.
std::expected<std::vector<registers::Lpr2AdmissionIndexEntry>, RegisterFieldError> read_lpr2_admission_register(
    const std::vector<std::string>& roots, const std::string& spec);

}  // namespace korvane::lpr
