#include "sas7bdat/error.h"

#include <fmt/format.h>


namespace korvane::sas7bdat {

std::string ErrorLocation::to_string() const {
  switch (kind) {
    case Kind::FileHeader: return "file header";
    case Kind::Page: return fmt::format("page {}", index);
    case Kind::SubheaderSignature: return fmt::format("subheader signature 0x{:08X} on page {}", signature, index);
    case Kind::Row: return fmt::format("row {}", index);
    case Kind::Column: return fmt::format("column {}", index);
    case Kind::PageDecompression: return fmt::format("page {} during decompression", index);
    case Kind::EncodingConversion: return "character encoding conversion";
  }
  return "unknown location";
}

std::string SasError::to_string() const {
  switch (kind_) {
    case Kind::Io: return details_;
    case Kind::Encoding: return fmt::format("encoding conversion from {} failed: {}", encoding_name_, details_);
    case Kind::Corrupted:
      return fmt::format("corrupted SAS file while processing {}: {}", location_.to_string(), details_);
    case Kind::Unsupported: return fmt::format("unsupported SAS feature: {}", details_);
    case Kind::InvalidMetadata: return fmt::format("invalid SAS metadata: {}", details_);
    case Kind::InvalidConfiguration: return fmt::format("invalid SAS reader configuration: {}", details_);
    case Kind::Parquet: return fmt::format("parquet error: {}", details_);
    case Kind::AllocationFailed: return fmt::format("allocation failed: {}", details_);
  }
  return details_;
}

}  // namespace korvane::sas7bdat
