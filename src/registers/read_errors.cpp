#include "registers/read_errors.h"

#include <fmt/format.h>

namespace korvane::registers {

std::string invalid_sas_configuration(std::string_view details) {
  return fmt::format("invalid SAS reader configuration: {}", details);
}

RegisterFieldError sink_error(std::string_view register_name, std::string_view code) {
  return RegisterFieldError::make(register_name, std::string(code), std::nullopt, std::string(kSinkPoisonedDetail));
}

RegisterFieldError converted_sink_error(std::string_view register_name, std::string_view code) {
  return RegisterFieldError::from_sas7bdat(invalid_sas_configuration(sink_error(register_name, code).to_string()));
}

SasSinkFailure shard_error(std::string_view register_name, std::string_view inner_display) {
  return {fmt::format("{} shard error: {}", register_name, inner_display)};
}

SasSinkFailure fatal_decode_error(std::string_view register_name, const RegisterFieldError& error) {
  return {fmt::format("{} fatal decode error: {}", register_name, error.to_string())};
}

SasSinkFailure lpr_decode_error(std::string_view register_name, const RegisterFieldError& error) {
  return {fmt::format("{} decode error: {}", register_name, error.to_string())};
}

RegisterFieldError row_read_error(const ColumnOutOfBounds& error) {
  return RegisterFieldError::from_sas7bdat(error.display());
}

RegisterFieldError mfr_decoder_fatal_error(std::string_view sas_error_display) {
  DecodeContext ctx;
  ctx.kind = "sas_read";
  ctx.register_name = "MFR";
  ctx.source = std::string(sas_error_display);
  const RegisterFieldError inner = RegisterFieldError::io("MFR", "sas_read", std::nullopt, ctx.to_string());
  return RegisterFieldError::from_sas7bdat(invalid_sas_configuration(inner.to_string()));
}

bool is_skippable(const RegisterFieldError& error, const SkipLog& log) {
  if (log.strict) return false;
  const auto k = error.kind();
  return k == FieldErrorKind::MissingField || k == FieldErrorKind::InvalidValue || k == FieldErrorKind::ParseFailure;
}

RegisterFieldError unsupported_extension_error(std::string_view register_name, const UnsupportedExtension& error) {
  return RegisterFieldError::from_reader_error(
      register_name, CohortBuilderError::invalid_path(std::string(kRegisterSourcePathKey), error.message()));
}

RegisterFieldError csv_refused_error(std::string_view register_name, const std::filesystem::path& path,
                                     bool shard_wording) {
  const std::string message = fmt::format("{} not yet implemented for {}",
                                          shard_wording ? "CSV shard scanning" : "CSV scanning", path.string());
  return RegisterFieldError::from_reader_error(register_name,
                                               CohortBuilderError::invalid_path(std::string(register_name), message));
}

namespace {
RegisterFieldError boundary(std::string_view register_name, std::string kind, std::optional<std::string> path,
                            std::string_view source) {
  DecodeContext ctx;
  ctx.kind = std::move(kind);
  ctx.path = std::move(path);
  ctx.register_name = std::string(register_name);
  ctx.source = std::string(source);
  return RegisterFieldError::from_decode_context(register_name, ctx);
}
}  // namespace

RegisterFieldError sas_open_error(std::string_view register_name, const std::filesystem::path& path,
                                  std::string_view reader_error_text) {
  return boundary(register_name, "register_sas_open", path.string(), reader_error_text);
}

RegisterFieldError parquet_read_error(std::string_view register_name, const std::filesystem::path& path,
                                      std::string_view library_text) {
  return boundary(register_name, "register_parquet_read", path.string(), library_text);
}

RegisterFieldError parquet_read_error(ErrorWording wording, std::string_view register_name,
                                      const std::filesystem::path& path, std::string_view library_text) {
  if (wording == ErrorWording::Register) return parquet_read_error(register_name, path, library_text);
  return boundary(register_name, "parquet_read", path.string(), library_text);
}

RegisterFieldError sas_open_error(ErrorWording wording, std::string_view register_name,
                                  const std::filesystem::path& path, std::string_view reader_error_text) {
  if (wording == ErrorWording::Register) return sas_open_error(register_name, path, reader_error_text);
  return boundary(register_name, "sas_open", path.string(), reader_error_text);
}

RegisterFieldError decoder_fatal_error(std::string_view register_name, std::string_view inner_text) {
  DecodeContext ctx;
  ctx.kind = "decoder_fatal";
  ctx.source = std::string(inner_text);
  return RegisterFieldError::from_decode_context(register_name, ctx);
}

RegisterFieldError sas_scan_error(std::string_view register_name, std::string_view sas_error_text) {
  DecodeContext ctx;
  ctx.kind = "sas_read";
  ctx.register_name = std::string(register_name);
  ctx.source = std::string(sas_error_text);
  const RegisterFieldError read = RegisterFieldError::io(register_name, "sas_read", std::nullopt, ctx.to_string());
  const RegisterFieldError carried = RegisterFieldError::from_sas7bdat(invalid_sas_configuration(read.to_string()));
  return decoder_fatal_error(register_name, carried.to_string());
}

RegisterFieldError drain_error(std::string_view register_name, std::string_view code) {
  return decoder_fatal_error(register_name, converted_sink_error(register_name, code).to_string());
}

RegisterFieldError decoder_error(ErrorWording wording, std::string_view register_name,
                                 const RegisterFieldError& inner) {
  if (wording == ErrorWording::PatientRegister) return inner;
  return decoder_fatal_error(register_name, inner.to_string());
}

RegisterFieldError sas_scan_error(ErrorWording wording, std::string_view register_name,
                                  std::string_view sas_error_text) {
  if (wording == ErrorWording::PatientRegister) return RegisterFieldError::from_sas7bdat(std::string(sas_error_text));
  return sas_scan_error(register_name, sas_error_text);
}

RegisterFieldError drain_error(ErrorWording wording, std::string_view register_name, std::string_view code) {
  if (wording == ErrorWording::PatientRegister) return sink_error(register_name, code);
  return drain_error(register_name, code);
}

RegisterFieldError push_error(ErrorWording wording, std::string_view register_name, std::string_view code) {
  if (wording == ErrorWording::PatientRegister) return sink_error(register_name, code);
  return converted_sink_error(register_name, code);
}

RegisterFieldError budget_error(std::string_view register_name, const SkipBudgetExceeded& exceeded) {
  return RegisterFieldError::from_reader_error(
      register_name, CohortBuilderError::invalid_config(std::string(register_name), exceeded.message()));
}

RegisterFieldError column_type_error(std::string_view register_name, const std::filesystem::path& path,
                                     std::string_view column, std::string_view type_name, std::string_view wanted) {
  return RegisterFieldError::with_kind(
      FieldErrorKind::InvalidConfiguration, register_name, std::string(column), std::string(type_name),
      fmt::format("{}: column {} of type {} cannot be read as {}", path.string(), column, type_name, wanted));
}

void warn_if_not_comma_separated(const columnar::CsvReader& reader, std::string_view target) {
  const auto& header = reader.header();
  if (header.size() != 1) return;
  for (const auto& [separator, name] : {std::pair{';', "semicolons"}, std::pair{'\t', "tabs"}}) {
    if (header.front().find(separator) == std::string::npos) continue;
    emit_register_warning(target, fmt::format("{}: the header line is one column holding {}; CSV files are read "
                                              "with commas between the fields: write the file with commas",
                                              reader.name(), name));
    return;
  }
}

}  // namespace korvane::registers
