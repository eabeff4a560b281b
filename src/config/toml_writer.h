// A TOML document writer for the effective configuration.
//
// Tables are opened under a parent and keep their place in the document in
// opening order; key lines go to the table they are written to, so a parent
// that receives keys after a sub-table was opened still shows them under its
// own header. Rendering: the root table's key lines, then every other table
// in opening order with one empty line between tables. A table with no key
// lines is left out when it has sub-tables and written as its bare header
// otherwise; array-of-tables entries are always written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::config {

// Value texts, as they appear after "key = ".
std::string toml_string(std::string_view text);
std::string toml_float(double value);
// Multi-line layout: fewer than two items on the key line, else one item
// per line indented by four blanks, each followed by a comma.
std::string toml_array(const std::vector<std::string>& items);

class TomlDocWriter {
 public:
  using TableId = std::size_t;

  TomlDocWriter();
  TableId root() const { return 0; }

  // Opens [parent.key] and reserves its place in the document.
  TableId open_table(TableId parent, std::string_view key);
  // Opens one more [[parent.key]] entry.
  TableId open_array_table(TableId parent, std::string_view key);

  void write_value(TableId table, std::string_view key, std::string value_text);
  void write_string(TableId table, std::string_view key, std::string_view value);
  void write_bool(TableId table, std::string_view key, bool value);
  void write_int(TableId table, std::string_view key, std::int64_t value);
  void write_uint(TableId table, std::string_view key, std::uint64_t value);
  void write_double(TableId table, std::string_view key, double value);
  void write_strings(TableId table, std::string_view key, const std::vector<std::string>& values);
  void write_uints(TableId table, std::string_view key, const std::vector<std::uint64_t>& values);
  void write_doubles(TableId table, std::string_view key, const std::vector<double>& values);

  // Optional values leave no line when unset.
  void write_string_if(TableId table, std::string_view key, const std::optional<std::string>& value) {
    if (value) write_string(table, key, *value);
  }
  void write_bool_if(TableId table, std::string_view key, const std::optional<bool>& value) {
    if (value) write_bool(table, key, *value);
  }
  void write_int_if(TableId table, std::string_view key, const std::optional<std::int32_t>& value) {
    if (value) write_int(table, key, *value);
  }
  void write_uint_if(TableId table, std::string_view key, const std::optional<std::uint64_t>& value) {
    if (value) write_uint(table, key, *value);
  }
  void write_double_if(TableId table, std::string_view key, const std::optional<double>& value) {
    if (value) write_double(table, key, *value);
  }

  std::string render() const;

 private:
  struct Table {
    std::string header;  // dotted path; empty for the root
    std::optional<std::size_t> parent;
    bool array_entry = false;
    std::vector<std::string> lines;
    bool has_children = false;
  };
  std::vector<Table> tables_;
};

}  // namespace korvane::config
