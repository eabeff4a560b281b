// Errors of the register readers.
//
// RegisterFieldError: "{kind} in register '{register}', field '{field}'"
// followed by ", raw value '{raw}'" and " ({detail})" when present.
// DecodeContext: where in a read a failure happened ("kind=... path=...
// register=... row=... source=..."). CohortBuilderError: the input-layer
// error with one display text per variant. BefSourceError: the error of the
// BEF snapshot readers. All are plain values and convert to korvane::Error
// with their display text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/error.h"

namespace korvane {

enum class FieldErrorKind : std::uint8_t {
  MissingColumn = 0,
  MissingField = 1,
  InvalidValue = 2,
  ParseFailure = 3,
  Io = 4,
  InvalidConfiguration = 5,
};

// "missing column", "missing field", "invalid value", "parse failure",
// "io error", "invalid configuration".
std::string_view field_error_kind_word(FieldErrorKind kind);

struct DecodeContext {
  std::string kind;  // the operation, e.g. "population_table_read"
  std::optional<std::string> path;
  std::optional<std::string> register_name;
  std::optional<std::uint64_t> row;
  std::optional<std::string> source;  // usually an underlying error's text

  // "kind={}" then " path={}", " register={}", " row={}", " source={}".
  std::string to_string() const;
};

struct IoBoundaryError {
  DecodeContext context;
  // "io boundary error: {context}".
  std::string to_string() const;
};

enum class CohortBuilderErrorKind : std::uint8_t {
  IoBoundary,               // "io boundary error: {}"
  Io,                       // "failed to read config file: {}"
  Toml,                     // "failed to parse TOML: {}"
  LmdbCsv,                  // "failed to read LMDB CSV: {}"
  LmdbSas,                  // "failed to read LMDB SAS7BDAT: {}"
  HospitalDrugs,            // "failed to read hospital drugs: {}"
  PrimarySector,            // "failed to read primary sector: {}"
  LprRead,                  // "failed to read LPR SAS7BDAT: {}"
  BefRead,                  // "failed to read BEF SAS7BDAT: {}"
  VndsRead,                 // "failed to read VNDS SAS7BDAT: {}"
  DodRead,                  // "failed to read DOD SAS7BDAT: {}"
  DodsaarsRead,             // "failed to read DODSAARS SAS7BDAT: {}"
  DodsaasgRead,             // "failed to read DODSAASG SAS7BDAT: {}"
  PopulationFiles,          // "failed to read population files: {}"
  InvalidConfig,            // "invalid config for {key}: {message}"
  InvalidPath,              // "invalid path for {key}: {message}"
  InvalidBefReferenceDate,  // "invalid BEF reference date: {}"
};

class CohortBuilderError {
 public:
  // Variants carrying an IoBoundaryError (IoBoundary, LmdbCsv ... PopulationFiles).
  static CohortBuilderError boundary(CohortBuilderErrorKind kind, DecodeContext context);
  // Every I/O error becomes the Io variant, whatever operation failed.
  static CohortBuilderError io(std::string io_error_text);
  static CohortBuilderError io(const std::error_code& ec);
  // The Io variant made from an error of ours: the text is the error's
  // one-line text and the error is kept as the cause.
  static CohortBuilderError io(Error cause);
  static CohortBuilderError toml(std::string toml_error_text);
  static CohortBuilderError invalid_config(std::string key, std::string message);
  static CohortBuilderError invalid_path(std::string key, std::string message);
  // The message is the error's one-line text; the error is kept as the cause.
  static CohortBuilderError invalid_path(std::string key, Error cause);
  static CohortBuilderError invalid_bef_reference_date(std::string text);

  CohortBuilderErrorKind kind() const { return kind_; }
  // The context of a boundary variant, else nullptr.
  const IoBoundaryError* boundary_error() const { return boundary_ ? &*boundary_ : nullptr; }
  // The I/O or TOML text, the key, or the reference-date text.
  const std::string& text() const { return text_; }
  // The message of InvalidConfig and InvalidPath.
  const std::string& message() const { return message_; }
  // The error this one was made from, or nullptr. Its text is already part
  // of the display text.
  const Error* cause() const { return cause_.get(); }

  std::string to_string() const;
  Error to_error() const { return Error(to_string()); }

 private:
  static CohortBuilderError make(CohortBuilderErrorKind kind, std::string text, std::string message = {});

  CohortBuilderErrorKind kind_ = CohortBuilderErrorKind::Io;
  std::optional<IoBoundaryError> boundary_;
  std::string text_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

class RegisterFieldError {
 public:
  static RegisterFieldError with_kind(FieldErrorKind kind, std::string_view register_name, std::string field,
                                      std::optional<std::string> raw_value = std::nullopt,
                                      std::optional<std::string> detail = std::nullopt);
  // Kind "invalid configuration" (the failures of a reader's own steps).
  static RegisterFieldError make(std::string_view register_name, std::string field,
                                 std::optional<std::string> raw_value = std::nullopt,
                                 std::optional<std::string> detail = std::nullopt);
  // Kind "io error".
  static RegisterFieldError io(std::string_view register_name, std::string field,
                               std::optional<std::string> raw_value = std::nullopt,
                               std::optional<std::string> detail = std::nullopt);
  // A SAS7BDAT reader error (its display text): io error, register
  // "unknown", field "sas7bdat".
  static RegisterFieldError from_sas7bdat(std::string_view sas_error_text);
  static RegisterFieldError from_decode_context(std::string_view register_name, const DecodeContext& context);
  static RegisterFieldError from_io_error(std::string_view register_name, std::string field,
                                          std::string_view io_error_text);
  static RegisterFieldError from_io_error(std::string_view register_name, std::string field,
                                          const std::error_code& ec);
  static RegisterFieldError from_reader_error(std::string_view register_name, const CohortBuilderError& error);

  FieldErrorKind kind() const { return kind_; }
  const std::string& register_name() const { return register_; }
  const std::string& field() const { return field_; }
  const std::optional<std::string>& raw_value() const { return raw_value_; }
  const std::optional<std::string>& detail() const { return detail_; }

  std::string to_string() const;
  Error to_error() const { return Error(to_string()); }

 private:
  FieldErrorKind kind_ = FieldErrorKind::Io;
  std::string register_;
  std::string field_;
  std::optional<std::string> raw_value_;
  std::optional<std::string> detail_;
  std::string raw_suffix_;
  std::string detail_suffix_;
};

enum class BefSourceErrorKind : std::uint8_t { Sas, SasAt, Io, MissingColumn, InvalidFilename, ReadDir };

class BefSourceError {
 public:
  // "sas7bdat error: {}" with the SAS reader error's display.
  static BefSourceError sas(std::string sas_error_text);
  // "sas7bdat error at {path}: {}".
  static BefSourceError sas_at(std::string path, std::string sas_error_text);
  static BefSourceError io(std::string text);
  static BefSourceError missing_column(std::string column);
  static BefSourceError invalid_filename(std::string file_name);
  static BefSourceError read_dir(std::string io_error_text);
  static BefSourceError from_field_error(const RegisterFieldError& error);

  BefSourceErrorKind kind() const { return kind_; }
  std::string to_string() const;
  Error to_error() const { return Error(to_string()); }

 private:
  static BefSourceError make(BefSourceErrorKind kind, std::string text, std::string path = {});

  BefSourceErrorKind kind_ = BefSourceErrorKind::Io;
  std::string path_;
  std::string text_;
};

// "too many skipped rows: {skipped} out of {read} ({percent:.2}%)" with
// percent = 100 x skipped / read.
std::string skip_budget_message(std::uint64_t skipped, std::uint64_t read);

}  // namespace korvane
