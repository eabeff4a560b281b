#include <fmt/format.h>

#include "columnar/parquet/thrift.h"
#include "columnar/parquet_metadata.h"

namespace korvane::columnar::parquet {

const char* physical_type_name(PhysicalType t) {
  switch (t) {
    case PhysicalType::BOOLEAN: return "BOOLEAN";
    case PhysicalType::INT32: return "INT32";
    case PhysicalType::INT64: return "INT64";
    case PhysicalType::INT96: return "INT96";
    case PhysicalType::FLOAT: return "FLOAT";
    case PhysicalType::DOUBLE: return "DOUBLE";
    case PhysicalType::BYTE_ARRAY: return "BYTE_ARRAY";
    case PhysicalType::FIXED_LEN_BYTE_ARRAY: return "FIXED_LEN_BYTE_ARRAY";
  }
  return "UNKNOWN";
}

const char* codec_name(Codec c) {
  switch (c) {
    case Codec::UNCOMPRESSED: return "UNCOMPRESSED";
    case Codec::SNAPPY: return "SNAPPY";
    case Codec::GZIP: return "GZIP";
    case Codec::LZO: return "LZO";
    case Codec::BROTLI: return "BROTLI";
    case Codec::LZ4: return "LZ4";
    case Codec::ZSTD: return "ZSTD";
    case Codec::LZ4_RAW: return "LZ4_RAW";
  }
  return "UNKNOWN";
}

const char* encoding_name(Encoding e) {
  switch (e) {
    case Encoding::PLAIN: return "PLAIN";
    case Encoding::PLAIN_DICTIONARY: return "PLAIN_DICTIONARY";
    case Encoding::RLE: return "RLE";
    case Encoding::BIT_PACKED: return "BIT_PACKED";
    case Encoding::DELTA_BINARY_PACKED: return "DELTA_BINARY_PACKED";
    case Encoding::DELTA_LENGTH_BYTE_ARRAY: return "DELTA_LENGTH_BYTE_ARRAY";
    case Encoding::DELTA_BYTE_ARRAY: return "DELTA_BYTE_ARRAY";
    case Encoding::RLE_DICTIONARY: return "RLE_DICTIONARY";
    case Encoding::BYTE_STREAM_SPLIT: return "BYTE_STREAM_SPLIT";
  }
  return "UNKNOWN";
}

namespace {

using R = CompactReader;

template <class F>
void read_struct(R& r, F&& on_field) {
  r.enter();
  std::int16_t last = 0, id;
  CType t;
  while (r.field(last, id, t)) {
    if (!on_field(id, t)) r.skip(t);
  }
  r.leave();
}

template <class F>
void read_list(R& r, CType t, F&& on_elem) {
  if (t != CType::List && t != CType::Set) {
    r.skip(t);
    return;
  }
  CType elem;
  std::size_t n = r.list(elem);
  for (std::size_t i = 0; i < n; ++i) on_elem(elem);
}

std::string str(R& r) { return std::string(r.binary()); }

void parse_kv(R& r, CType t, KeyValueMetadata& out) {
  read_list(r, t, [&](CType e) {
    if (e != CType::Struct) { r.skip(e); return; }
    std::string k, v;
    read_struct(r, [&](std::int16_t id, CType ft) {
      if (id == 1 && ft == CType::Binary) { k = str(r); return true; }
      if (id == 2 && ft == CType::Binary) { v = str(r); return true; }
      return false;
    });
    out.emplace_back(std::move(k), std::move(v));
  });
}

LogicalType::Unit parse_time_unit(R& r) {
  LogicalType::Unit unit = LogicalType::Unit::Millis;
  read_struct(r, [&](std::int16_t id, CType ft) {
    if (ft != CType::Struct || id < 1 || id > 3) return false;
    unit = static_cast<LogicalType::Unit>(id);
    r.skip(ft);
    return true;
  });
  return unit;
}

LogicalType parse_logical(R& r) {
  LogicalType lt;
  read_struct(r, [&](std::int16_t id, CType ft) {
    if (ft != CType::Struct) return false;
    switch (id) {
      case 1: case 2: case 3: case 4: case 6: case 11: case 12: case 13: case 14: case 15: case 17: case 18:
        lt.kind = static_cast<LogicalType::Kind>(id);
        r.skip(ft);
        return true;
      case 5:
        lt.kind = LogicalType::Kind::Decimal;
        read_struct(r, [&](std::int16_t fid, CType t2) {
          if (fid == 1 && t2 == CType::I32) { lt.scale = r.i32(); return true; }
          if (fid == 2 && t2 == CType::I32) { lt.precision = r.i32(); return true; }
          return false;
        });
        return true;
      case 7:
      case 8:
        lt.kind = id == 7 ? LogicalType::Kind::Time : LogicalType::Kind::Timestamp;
        read_struct(r, [&](std::int16_t fid, CType t2) {
          if (fid == 1 && (t2 == CType::True || t2 == CType::False)) { lt.adjusted_to_utc = t2 == CType::True; return true; }
          if (fid == 2 && t2 == CType::Struct) { lt.unit = parse_time_unit(r); return true; }
          return false;
        });
        return true;
      case 10:
        lt.kind = LogicalType::Kind::Integer;
        read_struct(r, [&](std::int16_t fid, CType t2) {
          if (fid == 1 && t2 == CType::Byte) { lt.bit_width = static_cast<std::int8_t>(r.byte()); return true; }
          if (fid == 2 && (t2 == CType::True || t2 == CType::False)) { lt.is_signed = t2 == CType::True; return true; }
          return false;
        });
        return true;
      case 16:
        lt.kind = LogicalType::Kind::Variant;
        read_struct(r, [&](std::int16_t fid, CType t2) {
          if (fid == 1 && t2 == CType::Byte) { lt.variant_version = static_cast<std::int8_t>(r.byte()); return true; }
          return false;
        });
        return true;
      default:
        lt.kind = LogicalType::Kind::Other;
        return false;
    }
  });
  return lt;
}

SchemaElement parse_schema_element(R& r) {
  SchemaElement e;
  read_struct(r, [&](std::int16_t id, CType t) {
    switch (id) {
      case 1: if (t != CType::I32) return false; e.type = static_cast<PhysicalType>(r.i32()); return true;
      case 2: if (t != CType::I32) return false; e.type_length = r.i32(); return true;
      case 3: if (t != CType::I32) return false; e.repetition = static_cast<Repetition>(r.i32()); return true;
      case 4: if (t != CType::Binary) return false; e.name = str(r); return true;
      case 5: if (t != CType::I32) return false; e.num_children = r.i32(); return true;
      case 6: if (t != CType::I32) return false; e.converted_type = static_cast<ConvertedType>(r.i32()); return true;
      case 7: if (t != CType::I32) return false; e.scale = r.i32(); return true;
      case 8: if (t != CType::I32) return false; e.precision = r.i32(); return true;
      case 9: if (t != CType::I32) return false; e.field_id = r.i32(); return true;
      case 10: if (t != CType::Struct) return false; e.logical_type = parse_logical(r); return true;
      default: return false;
    }
  });
  return e;
}

Statistics parse_statistics(R& r) {
  Statistics s;
  read_struct(r, [&](std::int16_t id, CType t) {
    switch (id) {
      case 1: if (t != CType::Binary) return false; s.max = str(r); return true;
      case 2: if (t != CType::Binary) return false; s.min = str(r); return true;
      case 3: if (t != CType::I64) return false; s.null_count = r.i64(); return true;
      case 4: if (t != CType::I64) return false; s.distinct_count = r.i64(); return true;
      case 5: if (t != CType::Binary) return false; s.max_value = str(r); return true;
      case 6: if (t != CType::Binary) return false; s.min_value = str(r); return true;
      default: return false;
    }
  });
  return s;
}

ColumnMetaData parse_column_meta(R& r) {
  ColumnMetaData m;
  read_struct(r, [&](std::int16_t id, CType t) {
    switch (id) {
      case 1: if (t != CType::I32) return false; m.type = static_cast<PhysicalType>(r.i32()); return true;
      case 2:
        read_list(r, t, [&](CType e) {
          if (e != CType::I32) { r.skip(e); return; }
          m.encodings.push_back(static_cast<Encoding>(r.i32()));
        });
        return true;
      case 3:
        read_list(r, t, [&](CType e) {
          if (e != CType::Binary) { r.skip(e); return; }
          m.path_in_schema.push_back(str(r));
        });
        return true;
      case 4: if (t != CType::I32) return false; m.codec = static_cast<Codec>(r.i32()); return true;
      case 5: if (t != CType::I64) return false; m.num_values = r.i64(); return true;
      case 6: if (t != CType::I64) return false; m.total_uncompressed_size = r.i64(); return true;
      case 7: if (t != CType::I64) return false; m.total_compressed_size = r.i64(); return true;
      case 8: parse_kv(r, t, m.key_value_metadata); return true;
      case 9: if (t != CType::I64) return false; m.data_page_offset = r.i64(); return true;
      case 10: if (t != CType::I64) return false; m.index_page_offset = r.i64(); return true;
      case 11: if (t != CType::I64) return false; m.dictionary_page_offset = r.i64(); return true;
      case 12: if (t != CType::Struct) return false; m.statistics = parse_statistics(r); return true;
      default: return false;
    }
  });
  return m;
}

ColumnChunk parse_column_chunk(R& r) {
  ColumnChunk c;
  read_struct(r, [&](std::int16_t id, CType t) {
    switch (id) {
      case 1: if (t != CType::Binary) return false; c.file_path = str(r); return true;
      case 2: if (t != CType::I64) return false; c.file_offset = r.i64(); return true;
      case 3: if (t != CType::Struct) return false; c.meta_data = parse_column_meta(r); return true;
      default: return false;
    }
  });
  return c;
}

// `leaves`: the number of leaf columns of the schema read before the row
// groups (0 when the schema comes later). A row group holds one chunk per leaf:
// a different count is refused before any chunk is read, so that a small
// footer cannot announce millions of chunks.
RowGroup parse_row_group(R& r, std::size_t leaves) {
  RowGroup g;
  read_struct(r, [&](std::int16_t id, CType t) {
    switch (id) {
      case 1: {
        if (t != CType::List && t != CType::Set) return false;
        CType e;
        const std::size_t n = r.list(e);
        if (leaves != 0 && n != leaves) {
          throw ThriftError(fmt::format("row group declares {} column chunks for {} leaf columns", n, leaves));
        }
        for (std::size_t i = 0; i < n; ++i) {
          if (e != CType::Struct) { r.skip(e); continue; }
          g.columns.push_back(parse_column_chunk(r));
        }
        return true;
      }
      case 2: if (t != CType::I64) return false; g.total_byte_size = r.i64(); return true;
      case 3: if (t != CType::I64) return false; g.num_rows = r.i64(); return true;
      case 5: if (t != CType::I64) return false; g.file_offset = r.i64(); return true;
      case 6: if (t != CType::I64) return false; g.total_compressed_size = r.i64(); return true;
      case 7: if (t != CType::I16) return false; g.ordinal = static_cast<std::int32_t>(r.zigzag()); return true;
      default: return false;
    }
  });
  return g;
}

}  // namespace

Result<FileMetaData> parse_file_metadata(std::string_view bytes) {
  FileMetaData meta;
  try {
    R r(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    read_struct(r, [&](std::int16_t id, CType t) {
      switch (id) {
        case 1: if (t != CType::I32) return false; meta.version = r.i32(); return true;
        case 2:
          read_list(r, t, [&](CType e) {
            if (e != CType::Struct) { r.skip(e); return; }
            meta.schema.push_back(parse_schema_element(r));
          });
          return true;
        case 3: if (t != CType::I64) return false; meta.num_rows = r.i64(); return true;
        case 4: {
          std::size_t leaves = 0;
          for (std::size_t i = 1; i < meta.schema.size(); ++i) leaves += meta.schema[i].num_children == 0;
          read_list(r, t, [&](CType e) {
            if (e != CType::Struct) { r.skip(e); return; }
            meta.row_groups.push_back(parse_row_group(r, leaves));
          });
          return true;
        }
        case 5: parse_kv(r, t, meta.key_value_metadata); return true;
        case 6: if (t != CType::Binary) return false; meta.created_by = str(r); return true;
        case 7:
          read_list(r, t, [&](CType e) {
            if (e != CType::Struct) { r.skip(e); return; }
            read_struct(r, [&](std::int16_t fid, CType ft) {
              if (fid == 1 && ft == CType::Struct) meta.type_defined_column_order = true;
              return false;
            });
          });
          return true;
        default: return false;
      }
    });
  } catch (const ThriftError& e) {
    return fail(fmt::format("invalid Parquet footer: {}", e.what()));
  }
  return meta;
}

Result<PageHeader> parse_page_header(std::string_view bytes, std::size_t& header_size) {
  PageHeader h;
  try {
    R r(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    read_struct(r, [&](std::int16_t id, CType t) {
      switch (id) {
        case 1: if (t != CType::I32) return false; h.type = static_cast<PageType>(r.i32()); return true;
        case 2: if (t != CType::I32) return false; h.uncompressed_page_size = r.i32(); return true;
        case 3: if (t != CType::I32) return false; h.compressed_page_size = r.i32(); return true;
        case 5: {
          if (t != CType::Struct) return false;
          DataPageHeader d;
          read_struct(r, [&](std::int16_t fid, CType ft) {
            if (ft != CType::I32) return false;
            switch (fid) {
              case 1: d.num_values = r.i32(); return true;
              case 2: d.encoding = static_cast<Encoding>(r.i32()); return true;
              case 3: d.definition_level_encoding = static_cast<Encoding>(r.i32()); return true;
              case 4: d.repetition_level_encoding = static_cast<Encoding>(r.i32()); return true;
              default: return false;
            }
          });
          h.data_page = d;
          return true;
        }
        case 7: {
          if (t != CType::Struct) return false;
          DictionaryPageHeader d;
          read_struct(r, [&](std::int16_t fid, CType ft) {
            if (ft != CType::I32) return false;
            if (fid == 1) { d.num_values = r.i32(); return true; }
            if (fid == 2) { d.encoding = static_cast<Encoding>(r.i32()); return true; }
            return false;
          });
          h.dictionary_page = d;
          return true;
        }
        case 8: {
          if (t != CType::Struct) return false;
          DataPageHeaderV2 d;
          read_struct(r, [&](std::int16_t fid, CType ft) {
            if (fid == 7 && (ft == CType::True || ft == CType::False)) { d.is_compressed = ft == CType::True; return true; }
            if (ft != CType::I32) return false;
            switch (fid) {
              case 1: d.num_values = r.i32(); return true;
              case 2: d.num_nulls = r.i32(); return true;
              case 3: d.num_rows = r.i32(); return true;
              case 4: d.encoding = static_cast<Encoding>(r.i32()); return true;
              case 5: d.definition_levels_byte_length = r.i32(); return true;
              case 6: d.repetition_levels_byte_length = r.i32(); return true;
              default: return false;
            }
          });
          h.data_page_v2 = d;
          return true;
        }
        default: return false;
      }
    });
    header_size = r.position();
  } catch (const ThriftError& e) {
    return fail(fmt::format("invalid Parquet page header: {}", e.what()));
  }
  return h;
}

namespace {

using W = CompactWriter;

void write_kv(W& w, std::int16_t id, const KeyValueMetadata& kv) {
  w.begin_list(id, CType::Struct, kv.size());
  for (const auto& [k, v] : kv) {
    w.begin_element();
    w.binary(1, k);
    w.binary(2, v);
    w.end_struct();
  }
}

void write_statistics(W& w, std::int16_t id, const Statistics& s) {
  w.begin_struct(id);
  if (s.max) w.binary(1, *s.max);
  if (s.min) w.binary(2, *s.min);
  if (s.null_count) w.i64(3, *s.null_count);
  if (s.distinct_count) w.i64(4, *s.distinct_count);
  if (s.max_value) w.binary(5, *s.max_value);
  if (s.min_value) w.binary(6, *s.min_value);
  w.end_struct();
}

void write_logical(W& w, const LogicalType& lt) {
  w.begin_struct(10);
  auto id = static_cast<std::int16_t>(lt.kind);
  w.begin_struct(id);
  switch (lt.kind) {
    case LogicalType::Kind::Decimal:
      w.i32(1, lt.scale);
      w.i32(2, lt.precision);
      break;
    case LogicalType::Kind::Time:
    case LogicalType::Kind::Timestamp:
      w.boolean(1, lt.adjusted_to_utc);
      w.begin_struct(2);
      w.begin_struct(static_cast<std::int16_t>(lt.unit));
      w.end_struct();
      w.end_struct();
      break;
    case LogicalType::Kind::Integer:
      w.field_header(1, CType::Byte);
      w.out() += static_cast<char>(lt.bit_width);
      w.boolean(2, lt.is_signed);
      break;
    default: break;
  }
  w.end_struct();
  w.end_struct();
}

}  // namespace

std::string serialize_file_metadata(const FileMetaData& m) {
  W w;
  w.i32(1, m.version);
  w.begin_list(2, CType::Struct, m.schema.size());
  for (const auto& e : m.schema) {
    w.begin_element();
    if (e.type) w.i32(1, static_cast<std::int32_t>(*e.type));
    if (e.type && *e.type == PhysicalType::FIXED_LEN_BYTE_ARRAY) w.i32(2, e.type_length);
    if (e.repetition) w.i32(3, static_cast<std::int32_t>(*e.repetition));
    w.binary(4, e.name);
    if (!e.type) w.i32(5, e.num_children);
    if (e.converted_type) w.i32(6, static_cast<std::int32_t>(*e.converted_type));
    if (e.field_id) w.i32(9, *e.field_id);
    if (e.logical_type.kind != LogicalType::Kind::None && e.logical_type.kind != LogicalType::Kind::Other) {
      write_logical(w, e.logical_type);
    }
    w.end_struct();
  }
  w.i64(3, m.num_rows);
  w.begin_list(4, CType::Struct, m.row_groups.size());
  for (const auto& g : m.row_groups) {
    w.begin_element();
    w.begin_list(1, CType::Struct, g.columns.size());
    for (const auto& c : g.columns) {
      w.begin_element();
      w.i64(2, c.file_offset);
      if (c.meta_data) {
        const auto& cm = *c.meta_data;
        w.begin_struct(3);
        w.i32(1, static_cast<std::int32_t>(cm.type));
        w.begin_list(2, CType::I32, cm.encodings.size());
        for (auto e : cm.encodings) w.zigzag(static_cast<std::int32_t>(e));
        w.begin_list(3, CType::Binary, cm.path_in_schema.size());
        for (const auto& p : cm.path_in_schema) w.raw_binary(p);
        w.i32(4, static_cast<std::int32_t>(cm.codec));
        w.i64(5, cm.num_values);
        w.i64(6, cm.total_uncompressed_size);
        w.i64(7, cm.total_compressed_size);
        if (!cm.key_value_metadata.empty()) write_kv(w, 8, cm.key_value_metadata);
        w.i64(9, cm.data_page_offset);
        if (cm.index_page_offset) w.i64(10, *cm.index_page_offset);
        if (cm.dictionary_page_offset) w.i64(11, *cm.dictionary_page_offset);
        if (cm.statistics) write_statistics(w, 12, *cm.statistics);
        w.end_struct();
      }
      w.end_struct();
    }
    w.i64(2, g.total_byte_size);
    w.i64(3, g.num_rows);
    if (g.file_offset) w.i64(5, *g.file_offset);
    if (g.total_compressed_size) w.i64(6, *g.total_compressed_size);
    if (g.ordinal) {
      w.field_header(7, CType::I16);
      w.zigzag(*g.ordinal);
    }
    w.end_struct();
  }
  if (!m.key_value_metadata.empty()) write_kv(w, 5, m.key_value_metadata);
  if (m.created_by) w.binary(6, *m.created_by);
  if (m.type_defined_column_order) {
    std::size_t leaves = 0;
    for (const auto& e : m.schema) leaves += e.type.has_value();
    w.begin_list(7, CType::Struct, leaves);
    for (std::size_t i = 0; i < leaves; ++i) {
      w.begin_element();
      w.begin_struct(1);
      w.end_struct();
      w.end_struct();
    }
  }
  w.end_struct();
  return std::move(w.out());
}

std::string serialize_page_header(const PageHeader& h, const std::optional<Statistics>& stats) {
  W w;
  w.i32(1, static_cast<std::int32_t>(h.type));
  w.i32(2, h.uncompressed_page_size);
  w.i32(3, h.compressed_page_size);
  if (h.data_page) {
    w.begin_struct(5);
    w.i32(1, h.data_page->num_values);
    w.i32(2, static_cast<std::int32_t>(h.data_page->encoding));
    w.i32(3, static_cast<std::int32_t>(h.data_page->definition_level_encoding));
    w.i32(4, static_cast<std::int32_t>(h.data_page->repetition_level_encoding));
    if (stats) write_statistics(w, 5, *stats);
    w.end_struct();
  }
  if (h.dictionary_page) {
    w.begin_struct(7);
    w.i32(1, h.dictionary_page->num_values);
    w.i32(2, static_cast<std::int32_t>(h.dictionary_page->encoding));
    w.end_struct();
  }
  if (h.data_page_v2) {
    const auto& d = *h.data_page_v2;
    w.begin_struct(8);
    w.i32(1, d.num_values);
    w.i32(2, d.num_nulls);
    w.i32(3, d.num_rows);
    w.i32(4, static_cast<std::int32_t>(d.encoding));
    w.i32(5, d.definition_levels_byte_length);
    w.i32(6, d.repetition_levels_byte_length);
    w.boolean(7, d.is_compressed);
    if (stats) write_statistics(w, 8, *stats);
    w.end_struct();
  }
  w.end_struct();
  return std::move(w.out());
}

}  // namespace korvane::columnar::parquet
