#include "config/toml_writer.h"

#include <cmath>

#include <fmt/format.h>

#include "runtime/number_format.h"

namespace korvane::config {
namespace {

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

void append_escaped(std::string& out, unsigned char c, bool multiline) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '\\': out += "\\\\"; return;
    case '\n':
      out += multiline ? "\n" : "\\n";
      return;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{:04X}", c);
      } else {
        out += static_cast<char>(c);
      }
  }
}

std::string basic(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"') out += "\\\"";
    else append_escaped(out, c, false);
  }
  return out + "\"";
}

std::string multiline_basic(std::string_view text, bool leading_newline) {
  std::string out = "\"\"\"";
  if (leading_newline) out += '\n';
  int quote_run = 0;
  for (unsigned char c : text) {
    if (c == '"') {
      if (quote_run == 2) {
        out += "\\\"";
        quote_run = 0;
      } else {
        out += '"';
        ++quote_run;
      }
      continue;
    }
    quote_run = 0;
    append_escaped(out, c, true);
  }
  return out + "\"\"\"";
}

}  // namespace

std::string toml_string(std::string_view text) {
  bool backslash = false, control = false, dquote = false, apos = false, lf = false;
  for (unsigned char c : text) {
    if (c == '\\') backslash = true;
    else if (c == '"') dquote = true;
    else if (c == '\'') apos = true;
    else if (c == '\n') lf = true;
    else if (is_control(c)) control = true;
  }
  if (!backslash && !control && !dquote && !lf) return basic(text);
  if ((backslash || dquote) && !apos && !control && !lf) return "'" + std::string(text) + "'";
  const bool triple_dquote = text.find("\"\"\"") != std::string_view::npos;
  const bool triple_apos = text.find("'''") != std::string_view::npos;
  if (!backslash && !control && !triple_dquote) return multiline_basic(text, lf);
  if (!control && !triple_apos) return "'''" + std::string(lf ? "\n" : "") + std::string(text) + "'''";
  if (lf) return multiline_basic(text, true);
  return basic(text);
}

std::string toml_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return format_shortest_with_fraction(value);
}

std::string toml_array(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  if (items.size() == 1) return "[" + items[0] + "]";
  std::string out = "[\n";
  for (const auto& item : items) out += "    " + item + ",\n";
  return out + "]";
}

TomlDocWriter::TomlDocWriter() { tables_.push_back(Table{}); }

TomlDocWriter::TableId TomlDocWriter::open_table(TableId parent, std::string_view key) {
  Table t;
  t.header = tables_[parent].header.empty() ? std::string(key) : tables_[parent].header + "." + std::string(key);
  t.parent = parent;
  tables_[parent].has_children = true;
  tables_.push_back(std::move(t));
  return tables_.size() - 1;
}

TomlDocWriter::TableId TomlDocWriter::open_array_table(TableId parent, std::string_view key) {
  TableId id = open_table(parent, key);
  tables_[id].array_entry = true;
  return id;
}

void TomlDocWriter::write_value(TableId table, std::string_view key, std::string value_text) {
  tables_[table].lines.push_back(std::string(key) + " = " + value_text);
}

void TomlDocWriter::write_string(TableId table, std::string_view key, std::string_view value) {
  write_value(table, key, toml_string(value));
}
void TomlDocWriter::write_bool(TableId table, std::string_view key, bool value) {
  write_value(table, key, value ? "true" : "false");
}
void TomlDocWriter::write_int(TableId table, std::string_view key, std::int64_t value) {
  write_value(table, key, std::to_string(value));
}
void TomlDocWriter::write_uint(TableId table, std::string_view key, std::uint64_t value) {
  write_value(table, key, std::to_string(value));
}
void TomlDocWriter::write_double(TableId table, std::string_view key, double value) {
  write_value(table, key, toml_float(value));
}
void TomlDocWriter::write_strings(TableId table, std::string_view key, const std::vector<std::string>& values) {
  std::vector<std::string> items;
  for (const auto& v : values) items.push_back(toml_string(v));
  write_value(table, key, toml_array(items));
}
void TomlDocWriter::write_uints(TableId table, std::string_view key, const std::vector<std::uint64_t>& values) {
  std::vector<std::string> items;
  for (auto v : values) items.push_back(std::to_string(v));
  write_value(table, key, toml_array(items));
}
void TomlDocWriter::write_doubles(TableId table, std::string_view key, const std::vector<double>& values) {
  std::vector<std::string> items;
  for (double v : values) items.push_back(toml_float(v));
  write_value(table, key, toml_array(items));
}

std::string TomlDocWriter::render() const {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    const Table& t = tables_[i];
    const bool is_root = i == 0;
    if (is_root && t.lines.empty()) continue;
    if (!is_root && !t.array_entry && t.lines.empty() && t.has_children) continue;
    if (!first) out += '\n';
    first = false;
    if (!is_root) out += t.array_entry ? "[[" + t.header + "]]\n" : "[" + t.header + "]\n";
    for (const auto& line : t.lines) out += line + "\n";
  }
  return out;
}

}  // namespace korvane::config
