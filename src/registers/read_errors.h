// The error texts of a register read: what a SAS row sink hands back to the
// scan, what a Parquet batch decoder reports, and the final register errors
// of the reading path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "columnar/csv.h"
#include "registers/record_sink.h"
#include "registers/sas_values.h"
#include "registers/source_format.h"
#include "registers/register_error.h"

namespace korvane::registers {

using korvane::CohortBuilderError;
using korvane::DecodeContext;

// A SAS row sink's failure: the details of the reader's configuration error,
// whose display is "invalid SAS reader configuration: {details}".
struct SasSinkFailure {
  std::string details;
  std::string display() const { return "invalid SAS reader configuration: " + details; }
};

// The display of the reader's configuration error around `details`.
std::string invalid_sas_configuration(std::string_view details);

// "unordered record sink mutex poisoned" for the register, with field
// "sas_sink_poisoned" or "parquet_sink_poisoned".
RegisterFieldError sink_error(std::string_view register_name, std::string_view code);
// The sink error wrapped as the reader's configuration error and carried as
// a SAS7BDAT reader error (register "unknown", field "sas7bdat").
RegisterFieldError converted_sink_error(std::string_view register_name, std::string_view code);
// "{register} shard error: {inner}".
SasSinkFailure shard_error(std::string_view register_name, std::string_view inner_display);
// "{register} fatal decode error: {error}".
SasSinkFailure fatal_decode_error(std::string_view register_name, const RegisterFieldError& error);
// "{register} decode error: {error}" (the patient-register sinks).
SasSinkFailure lpr_decode_error(std::string_view register_name, const RegisterFieldError& error);
// A row position beyond the row, carried as a SAS7BDAT reader error.
RegisterFieldError row_read_error(const ColumnOutOfBounds& error);
// The MFR wrapping of a reader error met while decoding a row.
RegisterFieldError mfr_decoder_fatal_error(std::string_view sas_error_display);
// Whether a row error is skipped (kinds missing field, invalid value, parse
// failure, with a lenient skip log) rather than fatal.
bool is_skippable(const RegisterFieldError& error, const SkipLog& log);

// ---- Final errors of the reading path (all for register R) ----------------

RegisterFieldError unsupported_extension_error(std::string_view register_name, const UnsupportedExtension& error);
// "CSV shard scanning not yet implemented for {path}" (population tables) or
// "CSV scanning not yet implemented for {path}".
RegisterFieldError csv_refused_error(std::string_view register_name, const std::filesystem::path& path,
                                     bool shard_wording);
RegisterFieldError sas_open_error(std::string_view register_name, const std::filesystem::path& path,
                                  std::string_view reader_error_text);
RegisterFieldError parquet_read_error(std::string_view register_name, const std::filesystem::path& path,
                                      std::string_view library_text);

// How a register's read failures are worded. The patient registers name a
// file they cannot open under "sas_open", a Parquet file they cannot open or
// read under "parquet_read", and give a column map's, a batch decoder's or a
// SAS scan's error as it stands (the scan's carried as "io error in register
// 'unknown', field 'sas7bdat' (E)"); the other registers wrap the last three
// as decoder failures.
enum class ErrorWording : std::uint8_t { Register, PatientRegister };
RegisterFieldError parquet_read_error(ErrorWording wording, std::string_view register_name,
                                      const std::filesystem::path& path, std::string_view library_text);
RegisterFieldError sas_open_error(ErrorWording wording, std::string_view register_name,
                                  const std::filesystem::path& path, std::string_view reader_error_text);
// Kind "io error", field "decoder_fatal", the inner text as source.
RegisterFieldError decoder_fatal_error(std::string_view register_name, std::string_view inner_text);
// A failed SAS scan: decoder_fatal around the reader error carried as
// "io error in register 'unknown', field 'sas7bdat' (invalid SAS reader
// configuration: io error in register 'R', field 'sas_read' (kind=sas_read
// register=R source=E))".
RegisterFieldError sas_scan_error(std::string_view register_name, std::string_view sas_error_text);
// A broken shard at the drain (SAS or Parquet).
RegisterFieldError drain_error(std::string_view register_name, std::string_view code);
// The same three failures worded for `wording`.
RegisterFieldError decoder_error(ErrorWording wording, std::string_view register_name, const RegisterFieldError& inner);
RegisterFieldError sas_scan_error(ErrorWording wording, std::string_view register_name,
                                  std::string_view sas_error_text);
RegisterFieldError drain_error(ErrorWording wording, std::string_view register_name, std::string_view code);
// A record its sink refused: the sink error itself for the patient
// registers, the converted sink error for the others.
RegisterFieldError push_error(ErrorWording wording, std::string_view register_name, std::string_view code);
// "too many skipped rows: ..." as an invalid-configuration error for R.
RegisterFieldError budget_error(std::string_view register_name, const SkipBudgetExceeded& exceeded);
// A mapped Parquet column whose type cannot become the field's type.
RegisterFieldError column_type_error(std::string_view register_name, const std::filesystem::path& path,
                                     std::string_view column, std::string_view type_name, std::string_view wanted);

// Warns (target `target`) when a CSV file's header reads as one field that
// holds semicolons or tabs: a file written with another separator, whose
// columns the reader cannot find. The warning names the file and says to
// write it with commas; the read goes on and fails as it would.
void warn_if_not_comma_separated(const columnar::CsvReader& reader, std::string_view target);

}  // namespace korvane::registers
