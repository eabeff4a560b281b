// What every patient-register reader shares: the Parquet-or-SAS7BDAT rule,
// opening a register file with the readers' error texts, and the wrapping of
// a file's failure into "failed to read LPR SAS7BDAT: ...".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "registers/sas_source.h"
#include "registers/register_error.h"
#include "runtime/saturating.h"

namespace korvane::lpr {

// True when the extension (text after the last dot of the final name; a name
// whose only dot is its first character has none) is "parquet" in any ASCII
// case. Every other file is read as SAS7BDAT.
bool is_parquet_path(const std::filesystem::path& path);

// Opens a SAS7BDAT data set; failure: io error of `register_name`, field
// "sas_open", detail "kind=sas_open path=P register=R source=E".
std::expected<std::unique_ptr<registers::SasSource>, RegisterFieldError> open_register_sas(
    std::string_view register_name, const std::filesystem::path& path);

// The LPR read error of one file (or pair, `path_text` "A, B"):
// "failed to read LPR SAS7BDAT: io boundary error: kind={scan_label} path={path_text} source={error}".
CohortBuilderError lpr_read_error(std::string_view scan_label, std::string_view path_text,
                                  const RegisterFieldError& error);

}  // namespace korvane::lpr
