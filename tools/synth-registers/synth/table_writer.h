// Writing one generated table as SAS7BDAT (ReadStat, RLE-compressed),
// Parquet (our writer) or CSV (our writer), row by row.
//
// Column kinds map to each format's own types:
//
//   kind      SAS7BDAT                 Parquet   CSV
//   Text      character, fixed width   Utf8      the text
//   Int       numeric                  Int32     decimal
//   Date      numeric, DATE9.          Date32    YYYY-MM-DD
//   DateTime  numeric, DATETIME20.     Utf8      YYYY-MM-DD HH:MM:SS
//   Int64     numeric                  Int64     decimal
//   TextList  (none)                   List<Utf8> the items joined with "|"
//
// SAS7BDAT has no list type: a TextList column cannot be written there.
//
// A SAS7BDAT file states its row count in its header, so its writer is
// opened with the count the generator announced in a counting pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "synth/model.h"

namespace korvane::synth {

enum class Kind : std::uint8_t { Text, Int, Date, DateTime, Int64, TextList };

struct Column {
  std::string name;
  Kind kind = Kind::Text;
  int width = 8;  // Text: the longest value in bytes
  std::string label;  // SAS7BDAT variable label
};

struct Cell {
  enum class Tag : std::uint8_t { Null, Number, Text, List };
  Tag tag = Tag::Null;
  std::int64_t number = 0;  // Int; Date: days since 1970; DateTime: seconds since 1970
  std::string text;
  std::vector<std::string> items;  // TextList

  void set_null() { tag = Tag::Null; }
  void set(std::int64_t v) {
    tag = Tag::Number;
    number = v;
  }
  void set(std::string_view v) {
    tag = Tag::Text;
    text.assign(v);
  }
  // An empty list (not null); add_item appends to it.
  void set_empty_list() {
    tag = Tag::List;
    items.clear();
  }
  void add_item(std::string_view v) { items.emplace_back(v); }
};

class TableWriter {
 public:
  virtual ~TableWriter() = default;
  virtual Status write_row(const std::vector<Cell>& row) = 0;
  // Completes the file and renames it into place.
  virtual Status close() = 0;
};

// `rows` is used by SAS7BDAT only (the count written into the header).
Result<std::unique_ptr<TableWriter>> open_table_writer(Format format, const std::filesystem::path& path,
                                                       std::string_view table_name, const std::vector<Column>& columns,
                                                       std::int64_t rows);

}  // namespace korvane::synth
