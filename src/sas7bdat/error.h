// Errors and warnings of the SAS7BDAT reader.
//
// Every fallible operation of the reader returns `SasResult<T>`: the value or
// one `SasError`. Conditions the reader repairs and steps over are no errors:
// they go to the caller's warning handler (warnings.h).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace korvane::sas7bdat {

// Where in the file a corruption was found.
struct ErrorLocation {
  enum class Kind : std::uint8_t {
    FileHeader,
    Page,
    SubheaderSignature,
    Row,
    Column,
    PageDecompression,
    EncodingConversion,
  };
  Kind kind = Kind::FileHeader;
  std::uint64_t index = 0;       // page, row or column number
  std::uint32_t signature = 0;   // SubheaderSignature only

  static ErrorLocation file_header() { return {}; }
  static ErrorLocation page(std::uint64_t p) { return {Kind::Page, p, 0}; }
  static ErrorLocation subheader_signature(std::uint32_t sig, std::uint64_t p) {
    return {Kind::SubheaderSignature, p, sig};
  }
  static ErrorLocation row(std::uint64_t r) { return {Kind::Row, r, 0}; }
  static ErrorLocation column(std::uint64_t c) { return {Kind::Column, c, 0}; }
  static ErrorLocation page_decompression(std::uint64_t p) { return {Kind::PageDecompression, p, 0}; }
  static ErrorLocation encoding_conversion() { return {Kind::EncodingConversion, 0, 0}; }

  std::string to_string() const;
  friend bool operator==(const ErrorLocation&, const ErrorLocation&) = default;
};

class SasError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Encoding,
    Corrupted,
    Unsupported,
    InvalidMetadata,
    InvalidConfiguration,
    Parquet,
    AllocationFailed,
  };

  static SasError io(std::string os_text) { return SasError(Kind::Io, std::move(os_text)); }
  static SasError io_short_read() { return io("failed to fill whole buffer"); }
  static SasError encoding(std::string name, std::string details) {
    SasError e(Kind::Encoding, std::move(details));
    e.encoding_name_ = std::move(name);
    return e;
  }
  static SasError corrupted(std::string details, ErrorLocation where) {
    SasError e(Kind::Corrupted, std::move(details));
    e.location_ = where;
    return e;
  }
  static SasError unsupported(std::string details) { return SasError(Kind::Unsupported, std::move(details)); }
  static SasError invalid_metadata(std::string details) {
    return SasError(Kind::InvalidMetadata, std::move(details));
  }
  static SasError invalid_configuration(std::string details) {
    return SasError(Kind::InvalidConfiguration, std::move(details));
  }
  static SasError parquet(std::string details) { return SasError(Kind::Parquet, std::move(details)); }
  static SasError allocation_failed(std::string details) {
    return SasError(Kind::AllocationFailed, std::move(details));
  }

  Kind kind() const { return kind_; }
  // The details text (for Io the operating-system text).
  const std::string& details() const { return details_; }
  const ErrorLocation& location() const { return location_; }
  const std::string& encoding_name() const { return encoding_name_; }

  // The one-line display text, e.g.
  // "corrupted SAS file while processing file header: unrecognized SAS magic number".
  std::string to_string() const;
  // The same text as a korvane::Error, for callers outside the reader.
  korvane::Error to_error() const { return korvane::Error(to_string()); }

 private:
  SasError(Kind kind, std::string details) : kind_(kind), details_(std::move(details)) {}
  Kind kind_;
  std::string details_;
  std::string encoding_name_;
  ErrorLocation location_;
};

template <class T>
using SasResult = std::expected<T, SasError>;
using SasStatus = std::expected<void, SasError>;

inline std::unexpected<SasError> sas_fail(SasError e) { return std::unexpected<SasError>(std::move(e)); }

}  // namespace korvane::sas7bdat
