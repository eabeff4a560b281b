// The "ARROW:schema" footer entry: an Arrow IPC schema message, base64
// encoded, that writers store to keep Arrow types Parquet cannot express
// (LargeUtf8, Date64, second timestamps, time zones).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/types.h"

namespace korvane::columnar::parquet {

struct ArrowFieldType {
  std::string name;
  std::optional<DataType> type;  // absent when the type has no counterpart here
  std::string type_name;         // Arrow's name for the type ("decimal128", "int16", ...)
};

// Top-level fields of the stored schema; nullopt when the entry cannot be decoded.
std::optional<std::vector<ArrowFieldType>> decode_arrow_schema(std::string_view base64);

// Standard base64 (padding optional); nullopt on a bad character.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace korvane::columnar::parquet

namespace korvane::columnar {
class Schema;
}

namespace korvane::columnar::parquet {

// The "ARROW:schema" value for `schema` (base64 of an IPC schema message).
std::string encode_arrow_schema(const Schema& schema);

}  // namespace korvane::columnar::parquet
