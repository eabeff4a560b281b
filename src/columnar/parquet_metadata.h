// Parquet file metadata: the footer structures of the Parquet format and
// their Thrift compact encoding. Reading only the footer (row counts, column
// types, statistics, key-value metadata) needs no data page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/schema.h"
#include "runtime/error.h"

namespace korvane::columnar::parquet {

// Models the Parquet footer and page headers as plain value structs, with functions that convert
// them to and from Thrift compact bytes. A FileMetaData owns a flattened schema and the row
// groups; each row group holds column chunks, whose metadata gives the offsets at which pages are
// found. Page headers are decoded separately, one at a time, from the bytes at such an offset.
// Enumerator numbers are the format's wire values, so renumbering them would break existing files.
enum class PhysicalType : std::int32_t {
  BOOLEAN = 0, INT32 = 1, INT64 = 2, INT96 = 3, FLOAT = 4, DOUBLE = 5, BYTE_ARRAY = 6, FIXED_LEN_BYTE_ARRAY = 7,
};
enum class Repetition : std::int32_t { REQUIRED = 0, OPTIONAL = 1, REPEATED = 2 };
enum class ConvertedType : std::int32_t {
  UTF8 = 0, MAP = 1, MAP_KEY_VALUE = 2, LIST = 3, ENUM = 4, DECIMAL = 5, DATE = 6, TIME_MILLIS = 7,
  TIME_MICROS = 8, TIMESTAMP_MILLIS = 9, TIMESTAMP_MICROS = 10, UINT_8 = 11, UINT_16 = 12, UINT_32 = 13,
  UINT_64 = 14, INT_8 = 15, INT_16 = 16, INT_32 = 17, INT_64 = 18, JSON = 19, BSON = 20, INTERVAL = 21,
};
// The gap at 1 is deliberate: the format no longer uses that number, so it must not be reassigned.
enum class Encoding : std::int32_t {
  PLAIN = 0, PLAIN_DICTIONARY = 2, RLE = 3, BIT_PACKED = 4, DELTA_BINARY_PACKED = 5,
  DELTA_LENGTH_BYTE_ARRAY = 6, DELTA_BYTE_ARRAY = 7, RLE_DICTIONARY = 8, BYTE_STREAM_SPLIT = 9,
};
enum class Codec : std::int32_t {
  UNCOMPRESSED = 0, SNAPPY = 1, GZIP = 2, LZO = 3, BROTLI = 4, LZ4 = 5, ZSTD = 6, LZ4_RAW = 7,
};
enum class PageType : std::int32_t { DATA_PAGE = 0, INDEX_PAGE = 1, DICTIONARY_PAGE = 2, DATA_PAGE_V2 = 3 };

const char* physical_type_name(PhysicalType t);  // "INT32", ...
const char* codec_name(Codec c);                 // "SNAPPY", ...
const char* encoding_name(Encoding e);

struct LogicalType {
  // Values 1 to 18 match the field ids of the format's LogicalType union, which is why 9 is
  // skipped. None and Other have no counterpart there.
  enum class Kind : std::int32_t {
    None = 0, String = 1, Map = 2, List = 3, Enum = 4, Decimal = 5, Date = 6, Time = 7, Timestamp = 8,
    Integer = 10, Unknown = 11, Json = 12, Bson = 13, Uuid = 14, Float16 = 15, Variant = 16,
    Geometry = 17, Geography = 18, Other = 99,
  };
  enum class Unit : std::int32_t { Millis = 1, Micros = 2, Nanos = 3 };
  Kind kind = Kind::None;
  std::int32_t scale = 0, precision = 0;  // Decimal
  bool adjusted_to_utc = false;           // Time, Timestamp
  Unit unit = Unit::Millis;               // Time, Timestamp
  std::int32_t bit_width = 0;             // Integer
  bool is_signed = true;                  // Integer
  std::optional<std::int32_t> variant_version;
};

struct SchemaElement {
  // Presence separates leaves from groups, so test it before reading a physical type.
  std::optional<PhysicalType> type;  // absent for groups
  std::int32_t type_length = 0;
  std::optional<Repetition> repetition;
  std::string name;
  // Rebuilds the tree from the flat list: root(2), a(1), b, c means a and c are children of the
  // root and b is the child of a. Leaves in list order, here b then c, match the order of
  // RowGroup::columns.
  std::int32_t num_children = 0;
  std::optional<ConvertedType> converted_type;
  std::int32_t scale = 0, precision = 0;
  std::optional<std::int32_t> field_id;
  LogicalType logical_type;
};

struct Statistics {
  // Optional keeps a missing bound distinct from an empty string, which is a valid minimum for
  // byte arrays.
  std::optional<std::string> max, min;              // legacy fields
  std::optional<std::int64_t> null_count, distinct_count;
  std::optional<std::string> max_value, min_value;  // plain-encoded, type order
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::INT32;
  std::vector<Encoding> encodings;
  std::vector<std::string> path_in_schema;
  Codec codec = Codec::UNCOMPRESSED;
  // Counts nulls too, so it can exceed the number of values actually stored.
  std::int64_t num_values = 0;
  std::int64_t total_uncompressed_size = 0;
  std::int64_t total_compressed_size = 0;
  KeyValueMetadata key_value_metadata;
  std::int64_t data_page_offset = 0;
  std::optional<std::int64_t> index_page_offset;
  std::optional<std::int64_t> dictionary_page_offset;
  std::optional<Statistics> statistics;
};

struct ColumnChunk {
  // When absent, the column data lives in the same file as this footer.
  std::optional<std::string> file_path;
  std::int64_t file_offset = 0;
  std::optional<ColumnMetaData> meta_data;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  std::int64_t total_byte_size = 0;
  std::int64_t num_rows = 0;
  std::optional<std::int64_t> file_offset;
  std::optional<std::int64_t> total_compressed_size;
  std::optional<std::int32_t> ordinal;
};

struct FileMetaData {
  std::int32_t version = 1;
  std::vector<SchemaElement> schema;  // depth-first, root first
  std::int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  KeyValueMetadata key_value_metadata;
  std::optional<std::string> created_by;
  // Readers need a declared column order to interpret min_value and max_value.
  bool type_defined_column_order = false;
};

struct DataPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::PLAIN;
  Encoding definition_level_encoding = Encoding::RLE;
  Encoding repetition_level_encoding = Encoding::RLE;
};
struct DictionaryPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::PLAIN;
};
struct DataPageHeaderV2 {
  // With num_values 10 and num_nulls 3, only 7 values are encoded in the data section.
  std::int32_t num_values = 0, num_nulls = 0, num_rows = 0;
  Encoding encoding = Encoding::PLAIN;
  // Levels precede the values and are never compressed in V2 pages, so these lengths locate where
  // the values begin.
  std::int32_t definition_levels_byte_length = 0, repetition_levels_byte_length = 0;
  // Covers the values section only; the format treats a missing flag as true, hence the default.
  bool is_compressed = true;
};
struct PageHeader {
  // Selects which of the optional headers below applies.
  PageType type = PageType::DATA_PAGE;
  std::int32_t uncompressed_page_size = 0;
  // Size of the page body after the header, which it excludes.
  std::int32_t compressed_page_size = 0;
  std::optional<DataPageHeader> data_page;
  std::optional<DictionaryPageHeader> dictionary_page;
  std::optional<DataPageHeaderV2> data_page_v2;
};

// Decodes a footer; unknown fields are skipped, malformed input is an error.
Result<FileMetaData> parse_file_metadata(std::string_view bytes);
std::string serialize_file_metadata(const FileMetaData& meta);

// Decodes a page header at the start of `bytes`; `header_size` gets its length.
Result<PageHeader> parse_page_header(std::string_view bytes, std::size_t& header_size);
// Statistics come as a separate argument because PageHeader has no member to hold them.
std::string serialize_page_header(const PageHeader& header, const std::optional<Statistics>& stats = {});

}  // namespace korvane::columnar::parquet
