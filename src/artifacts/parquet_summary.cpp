/*
 * Reduces a Parquet footer to the row count, byte size and column list that a directory README
 * prints. The summary reader takes the size from the file system and the rest from the opened
 * file's metadata, then asks the label function for a type name per leaf column. The two-argument
 * README writer passes that reader to the three-argument one, so the rendering code itself never
 * opens a Parquet file.
 */
#include "artifacts/parquet_summary.h"

#include <fmt/format.h>

#include "columnar/parquet_reader.h"

namespace korvane::artifacts {

namespace pq = columnar::parquet;

namespace {
const char* unit_text(pq::LogicalType::Unit unit) {
  switch (unit) {
    case pq::LogicalType::Unit::Millis: return "millis";
    case pq::LogicalType::Unit::Micros: return "micros";
    case pq::LogicalType::Unit::Nanos: return "nanos";
  }
  // Reached only for a unit value outside the three enumerators.
  return "millis";
}
}  // namespace

// Tries three sources, richest first: the logical type, then the older converted type, then the
// physical type. The order matters because an annotated column also has a physical type: a string
// stored as BYTE_ARRAY would otherwise be labelled "binary".
std::string parquet_column_type_label(const pq::SchemaElement& leaf) {
  using K = pq::LogicalType::Kind;
  const auto& lt = leaf.logical_type;
  switch (lt.kind) {
    case K::String: return "string";
    case K::Map: return "map";
    case K::List: return "list";
    case K::Enum: return "enum";
    case K::Decimal: return fmt::format("decimal(scale={}, precision={})", lt.scale, lt.precision);
    case K::Date: return "date";
    case K::Time: return fmt::format("time({}, utc_adjusted={})", unit_text(lt.unit), lt.adjusted_to_utc);
    case K::Timestamp: return fmt::format("timestamp({}, utc_adjusted={})", unit_text(lt.unit), lt.adjusted_to_utc);
    // The sign only chooses the prefix: an unsigned width of 16 gives "uint16", a signed one
    // "int16".
    case K::Integer: return fmt::format("{}int{}", lt.is_signed ? "" : "u", lt.bit_width);
    case K::Unknown: return "unknown";
    case K::Json: return "json";
    case K::Bson: return "bson";
    case K::Uuid: return "uuid";
    case K::Float16: return "float16";
    case K::Variant:
      return lt.variant_version ? fmt::format("variant(version={})", *lt.variant_version)
                                : std::string("variant(version=unspecified)");
    case K::Geometry: return "geometry";
    case K::Geography: return "geography";
    // Neither kind names a type, so both fall through to the converted type below.
    case K::None:
    case K::Other: break;
  }
  if (leaf.converted_type) {
    using C = pq::ConvertedType;
    switch (*leaf.converted_type) {
      case C::UTF8: return "string";
      case C::MAP:
      case C::MAP_KEY_VALUE: return "map";
      case C::LIST: return "list";
      case C::ENUM: return "enum";
      case C::DECIMAL: return "decimal";
      case C::DATE: return "date";
      case C::TIME_MILLIS: return "time(millis)";
      case C::TIME_MICROS: return "time(micros)";
      case C::TIMESTAMP_MILLIS: return "timestamp(millis)";
      case C::TIMESTAMP_MICROS: return "timestamp(micros)";
      case C::UINT_8: return "uint8";
      case C::UINT_16: return "uint16";
      case C::UINT_32: return "uint32";
      case C::UINT_64: return "uint64";
      case C::INT_8: return "int8";
      case C::INT_16: return "int16";
      case C::INT_32: return "int32";
      case C::INT_64: return "int64";
      case C::JSON: return "json";
      case C::BSON: return "bson";
      case C::INTERVAL: return "interval";
    }
  }
  // A leaf with no physical type is treated as BYTE_ARRAY and so labelled "binary".
  switch (leaf.type.value_or(pq::PhysicalType::BYTE_ARRAY)) {
    case pq::PhysicalType::BOOLEAN: return "bool";
    case pq::PhysicalType::INT32: return "int32";
    case pq::PhysicalType::INT64: return "int64";
    case pq::PhysicalType::INT96: return "int96";
    case pq::PhysicalType::FLOAT: return "float32";
    case pq::PhysicalType::DOUBLE: return "float64";
    case pq::PhysicalType::BYTE_ARRAY: return "binary";
    case pq::PhysicalType::FIXED_LEN_BYTE_ARRAY: return "fixed_len_binary";
  }
  return "binary";
}

Result<ParquetFileSummary> read_parquet_summary(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(fmt::format("{}: {}", path.string(), ec.message()));
  KORVANE_ASSIGN_OR_RETURN(auto file, columnar::ParquetFile::open(path));
  ParquetFileSummary s;
  s.rows = file->num_rows();
  s.size_bytes = size;
  const auto& schema = file->metadata().schema;
  // Element 0 is the schema root, not a column, so the walk over the flattened tree starts at 1.
  for (std::size_t i = 1; i < schema.size(); ++i) {
    const auto& e = schema[i];
    if (e.num_children > 0 || !e.type) continue;  // groups are not leaves
    // Only the leaf's own repetition counts; an optional group around a required leaf does not
    // make it nullable. An absent repetition reads as required.
    const bool nullable = e.repetition && (*e.repetition == pq::Repetition::OPTIONAL ||
                                           *e.repetition == pq::Repetition::REPEATED);
    s.columns.push_back({e.name, parquet_column_type_label(e), nullable});
  }
  return s;
}

Status write_output_readmes(const std::filesystem::path& output_dir, const std::vector<std::string>& paths) {
  // The third argument selects the other overload, so this does not call itself.
  return write_output_readmes(output_dir, paths, &read_parquet_summary);
}

}  // namespace korvane::artifacts
