/*
 * Builds the error values of configuration loading and register reading and renders them as
 * one-line messages. Static factories fill a default-constructed error and hand it back by value;
 * the `to_string` methods later choose the wording by kind. Errors are also converted from layer
 * to layer: a CohortBuilderError or a DecodeContext becomes a RegisterFieldError, and that becomes
 * a BefSourceError. These conversions carry rendered text and a few chosen fields, so structure
 * not copied at a step cannot be recovered after it.
 */
#include "registers/register_error.h"

#include "runtime/number_format.h"

namespace korvane {

// The switch has no default, so a compiler that checks enum switches can point out a new kind that
// lacks a word. The return after it covers values outside the enumerators and gives the same word
// as Io.
std::string_view field_error_kind_word(FieldErrorKind kind) {
  switch (kind) {
    case FieldErrorKind::MissingColumn: return "missing column";
    case FieldErrorKind::MissingField: return "missing field";
    case FieldErrorKind::InvalidValue: return "invalid value";
    case FieldErrorKind::ParseFailure: return "parse failure";
    case FieldErrorKind::Io: return "io error";
    case FieldErrorKind::InvalidConfiguration: return "invalid configuration";
  }
  return "io error";
}

// `kind` is printed even when empty; the other parts appear only when set, in this fixed order.
// Values are neither quoted nor escaped, so a path or source with spaces cannot be split back
// reliably: the text is for reading, not parsing.
std::string DecodeContext::to_string() const {
  std::string out = "kind=" + kind;
  if (path) out += " path=" + *path;
  if (register_name) out += " register=" + *register_name;
  if (row) out += " row=" + std::to_string(*row);
  if (source) out += " source=" + *source;
  return out;
}

std::string IoBoundaryError::to_string() const { return "io boundary error: " + context.to_string(); }

// ---------------------------------------------------------------------------
CohortBuilderError CohortBuilderError::boundary(CohortBuilderErrorKind kind, DecodeContext context) {
  // `text_` and `message_` are not filled here. `kind` must be one whose case in to_string()
  // prints the boundary; with a kind such as Toml the context would be stored but missing from the
  // message.
  CohortBuilderError e;
  e.kind_ = kind;
  e.boundary_ = IoBoundaryError{std::move(context)};
  return e;
}

// What `text` means depends on the kind: the configuration key for InvalidConfig and InvalidPath,
// with the explanation in `message`, and the whole detail for the other kinds built here.
// from_reader_error() relies on this split.
CohortBuilderError CohortBuilderError::make(CohortBuilderErrorKind kind, std::string text, std::string message) {
  CohortBuilderError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  e.message_ = std::move(message);
  return e;
}

CohortBuilderError CohortBuilderError::io(std::string io_error_text) {
  return make(CohortBuilderErrorKind::Io, std::move(io_error_text));
}

// Keeps the message alone; the code's number and category are not stored.
CohortBuilderError CohortBuilderError::io(const std::error_code& ec) { return io(ec.message()); }

CohortBuilderError CohortBuilderError::io(Error cause) {
  // The text must be taken before the next line moves `cause` away. Copies of the resulting error
  // share the one const Error behind the shared_ptr.
  CohortBuilderError e = io(cause.to_string());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

CohortBuilderError CohortBuilderError::toml(std::string toml_error_text) {
  return make(CohortBuilderErrorKind::Toml, std::move(toml_error_text));
}

CohortBuilderError CohortBuilderError::invalid_config(std::string key, std::string message) {
  return make(CohortBuilderErrorKind::InvalidConfig, std::move(key), std::move(message));
}

CohortBuilderError CohortBuilderError::invalid_path(std::string key, std::string message) {
  return make(CohortBuilderErrorKind::InvalidPath, std::move(key), std::move(message));
}

CohortBuilderError CohortBuilderError::invalid_path(std::string key, Error cause) {
  // As in io(Error), the cause is rendered first and moved into shared ownership afterwards.
  CohortBuilderError e = invalid_path(std::move(key), cause.to_string());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

CohortBuilderError CohortBuilderError::invalid_bef_reference_date(std::string text) {
  return make(CohortBuilderErrorKind::InvalidBefReferenceDate, std::move(text));
}

std::string CohortBuilderError::to_string() const {
  // Rendered before the switch for every kind and left empty without a boundary, so a read kind
  // that has no context ends right after its colon. A full example: "failed to read LPR SAS7BDAT:
  // io boundary error: kind=open source=denied".
  const std::string b = boundary_ ? boundary_->to_string() : std::string();
  using K = CohortBuilderErrorKind;
  switch (kind_) {
    case K::IoBoundary: return "io boundary error: " + b;
    case K::Io: return "failed to read config file: " + text_;
    case K::Toml: return "failed to parse TOML: " + text_;
    case K::LmdbCsv: return "failed to read LMDB CSV: " + b;
    case K::LmdbSas: return "failed to read LMDB SAS7BDAT: " + b;
    case K::HospitalDrugs: return "failed to read hospital drugs: " + b;
    case K::PrimarySector: return "failed to read primary sector: " + b;
    case K::LprRead: return "failed to read LPR SAS7BDAT: " + b;
    case K::BefRead: return "failed to read BEF SAS7BDAT: " + b;
    case K::VndsRead: return "failed to read VNDS SAS7BDAT: " + b;
    case K::DodRead: return "failed to read DOD SAS7BDAT: " + b;
    case K::DodsaarsRead: return "failed to read DODSAARS SAS7BDAT: " + b;
    case K::DodsaasgRead: return "failed to read DODSAASG SAS7BDAT: " + b;
    case K::PopulationFiles: return "failed to read population files: " + b;
    case K::InvalidConfig: return "invalid config for " + text_ + ": " + message_;
    case K::InvalidPath: return "invalid path for " + text_ + ": " + message_;
    case K::InvalidBefReferenceDate: return "invalid BEF reference date: " + text_;
  }
  return text_;
}

// ---------------------------------------------------------------------------
RegisterFieldError RegisterFieldError::with_kind(FieldErrorKind kind, std::string_view register_name,
                                                 std::string field, std::optional<std::string> raw_value,
                                                 std::optional<std::string> detail) {
  RegisterFieldError e;
  e.kind_ = kind;
  e.register_ = std::string(register_name);
  e.field_ = std::move(field);
  // Both suffixes are built here, while the optionals still hold their text; the moves below would
  // leave nothing dependable to read. Present but empty differs from absent: an empty raw value
  // still gives ", raw value ''", while nullopt adds nothing.
  if (raw_value) e.raw_suffix_ = ", raw value '" + *raw_value + "'";
  if (detail) e.detail_suffix_ = " (" + *detail + ")";
  e.raw_value_ = std::move(raw_value);
  e.detail_ = std::move(detail);
  return e;
}

// Fixes the kind to InvalidConfiguration. Use with_kind() for a missing column, an invalid value
// or a parse failure, since from_field_error() later branches on the kind.
RegisterFieldError RegisterFieldError::make(std::string_view register_name, std::string field,
                                            std::optional<std::string> raw_value, std::optional<std::string> detail) {
  return with_kind(FieldErrorKind::InvalidConfiguration, register_name, std::move(field), std::move(raw_value),
                   std::move(detail));
}

RegisterFieldError RegisterFieldError::io(std::string_view register_name, std::string field,
                                          std::optional<std::string> raw_value, std::optional<std::string> detail) {
  return with_kind(FieldErrorKind::Io, register_name, std::move(field), std::move(raw_value), std::move(detail));
}

RegisterFieldError RegisterFieldError::from_sas7bdat(std::string_view sas_error_text) {
  // The text names no register, so the literal "unknown" fills that place in the message.
  return io("unknown", "sas7bdat", std::nullopt, std::string(sas_error_text));
}

RegisterFieldError RegisterFieldError::from_decode_context(std::string_view register_name,
                                                           const DecodeContext& context) {
  // The context's kind doubles as the field name, and the whole context goes into the detail. The
  // `register_name` argument is what the error reports, even if the context holds another.
  return io(register_name, context.kind, std::nullopt, context.to_string());
}

RegisterFieldError RegisterFieldError::from_io_error(std::string_view register_name, std::string field,
                                                     std::string_view io_error_text) {
  DecodeContext ctx;
  // Copied, not moved, because `field` is still needed for the error itself. With register "DOD",
  // field "open" and text "denied" the message is: io error in register 'DOD', field 'open'
  // (kind=open register=DOD source=denied).
  ctx.kind = field;
  ctx.register_name = std::string(register_name);
  ctx.source = std::string(io_error_text);
  return io(register_name, std::move(field), std::nullopt, ctx.to_string());
}

RegisterFieldError RegisterFieldError::from_io_error(std::string_view register_name, std::string field,
                                                     const std::error_code& ec) {
  return from_io_error(register_name, std::move(field), ec.message());
}

RegisterFieldError RegisterFieldError::from_reader_error(std::string_view register_name,
                                                         const CohortBuilderError& error) {
  using K = CohortBuilderErrorKind;
  switch (error.kind()) {
    // The plain text is wrapped in a context so that the detail has the same key=value form as
    // other I/O errors. A cause stored in `error` is not carried along.
    case K::Io: {
      DecodeContext ctx;
      ctx.kind = "io";
      ctx.register_name = std::string(register_name);
      ctx.source = error.text();
      return io(register_name, "io", std::nullopt, ctx.to_string());
    }
    case K::Toml:
      return make(register_name, "toml", std::nullopt, error.text());
    case K::InvalidConfig:
    // For these two kinds text() is the key, so it becomes the field, and message() becomes the
    // detail: key "out" with message "not set" ends in field 'out' (not set).
    case K::InvalidPath: return make(register_name, error.text(), std::nullopt, error.message());
    case K::InvalidBefReferenceDate: return make(register_name, "reference_date", std::nullopt, error.text());
    // The kinds left over are the ones whose message is built from a boundary context; they are
    // handled together below.
    default: break;
  }
  const IoBoundaryError* b = error.boundary_error();
  // boundary_error() can be null, so a default context stands in and the caller still gets an Io
  // error. Which read failed (LprRead, BefRead and so on) is not passed on; only the context and
  // `register_name` tell.
  const DecodeContext ctx = b ? b->context : DecodeContext{};
  return io(register_name, ctx.kind, std::nullopt, ctx.to_string());
}

std::string RegisterFieldError::to_string() const {
  std::string out(field_error_kind_word(kind_));
  out += " in register '";
  out += register_;
  out += "', field '";
  out += field_;
  out += "'";
  out += raw_suffix_;
  out += detail_suffix_;
  return out;
}

// ---------------------------------------------------------------------------
BefSourceError BefSourceError::make(BefSourceErrorKind kind, std::string text, std::string path) {
  // `text` is the error text, column or file name, depending on the kind. Only sas_at() passes a
  // path, and SasAt is the one kind whose message prints it.
  BefSourceError e;
  e.kind_ = kind;
  e.path_ = std::move(path);
  e.text_ = std::move(text);
  return e;
}

BefSourceError BefSourceError::sas(std::string sas_error_text) {
  return make(BefSourceErrorKind::Sas, std::move(sas_error_text));
}

BefSourceError BefSourceError::sas_at(std::string path, std::string sas_error_text) {
  // The argument order turns round here: make() takes the text before the path. Both are
  // std::string, so a swap would compile and exchange them in the message.
  return make(BefSourceErrorKind::SasAt, std::move(sas_error_text), std::move(path));
}

BefSourceError BefSourceError::io(std::string text) {
  return make(BefSourceErrorKind::Io, std::move(text));
}

BefSourceError BefSourceError::missing_column(std::string column) {
  return make(BefSourceErrorKind::MissingColumn, std::move(column));
}

BefSourceError BefSourceError::invalid_filename(std::string file_name) {
  return make(BefSourceErrorKind::InvalidFilename, std::move(file_name));
}

BefSourceError BefSourceError::read_dir(std::string io_error_text) {
  return make(BefSourceErrorKind::ReadDir, std::move(io_error_text));
}

BefSourceError BefSourceError::from_field_error(const RegisterFieldError& error) {
  // Both missing kinds become MissingColumn and keep just the field name, dropping register, raw
  // value and detail. The other kinds keep the full rendered text; InvalidValue, ParseFailure and
  // InvalidConfiguration share the default branch.
  switch (error.kind()) {
    case FieldErrorKind::MissingColumn:
    case FieldErrorKind::MissingField: return missing_column(error.field());
    case FieldErrorKind::Io: return io(error.to_string());
    default: return sas("invalid SAS reader configuration: " + error.to_string());
  }
}

std::string BefSourceError::to_string() const {
  switch (kind_) {
    case BefSourceErrorKind::Sas: return "sas7bdat error: " + text_;
    case BefSourceErrorKind::SasAt: return "sas7bdat error at " + path_ + ": " + text_;
    case BefSourceErrorKind::Io: return "io error: " + text_;
    case BefSourceErrorKind::MissingColumn: return "missing required BEF column: " + text_;
    case BefSourceErrorKind::InvalidFilename:
      return "invalid BEF filename (expected befYYYY(.sas7bdat) or befYYYYMM(.sas7bdat)): " + text_;
    case BefSourceErrorKind::ReadDir: return "failed to read directory entry: " + text_;
  }
  return text_;
}

std::string skip_budget_message(std::uint64_t skipped, std::uint64_t read) {
  // Zero rows read gives 0 percent instead of dividing zero by zero. The counts are converted to
  // double before dividing, since integer division would cut the fraction: 3 skipped of 200 is
  // 100.0 * 3 / 200 = 1.5.
  const double percent = read == 0 ? 0.0 : 100.0 * static_cast<double>(skipped) / static_cast<double>(read);
  return "too many skipped rows: " + std::to_string(skipped) + " out of " + std::to_string(read) + " (" +
         format_fixed(percent, 2) + "%)";
}

}  // namespace korvane
