/*
 * Turns indicator text into an LcaData matrix and back. Reading loads the file in blocks, cuts the
 * text into lines, splits each line into fields and gathers the cells by column;
 * data::from_columns then makes the last checks and lays the cells out by row. Rendering walks a
 * finished matrix and writes the same form. The first failure ends a read and is returned as an
 * error naming the source, so no partly filled matrix gets out.
 */
#include "lca/indicator_csv.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lca/method/export.h"
#include "runtime/atomic_file.h"

namespace korvane::lca {
namespace {

// Splits one CSV line into fields (double-quoted fields with doubled quotes).
Result<std::vector<std::string>> split_line(std::string_view line, const std::string& source, std::size_t line_no) {
  std::vector<std::string> fields;
  std::string field;
  std::size_t i = 0;
  // Each comma opens another field, even at the end of the line: "1," gives two fields, the second
  // one empty.
  for (;;) {
    field.clear();
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        // Lines are cut before quotes are looked at, so a quoted field that runs over a line break
        // also ends here.
        if (i >= line.size()) return fail(fmt::format("{}: line {}: unterminated quoted field", source, line_no));
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(line[i++]);
      }
      if (i < line.size() && line[i] != ',') {
        return fail(fmt::format("{}: line {}: unexpected text after a quoted field", source, line_no));
      }
    } else {
      while (i < line.size() && line[i] != ',') field.push_back(line[i++]);
    }
    fields.push_back(field);
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return fields;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<LcaData> parse_indicator_csv(std::string_view text, const std::string& source) {
  std::vector<std::pair<std::string, LcaColumn>> columns;
  std::size_t line_no = 0, pos = 0;
  bool header_seen = false;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // After a last line without a newline this goes one past the end, which still stops the loop;
    // a final newline adds no extra row.
    pos = end + 1;
    ++line_no;
    // trim leaves a carriage return in place, so with CRLF endings the last cell would otherwise
    // fail the 0 or 1 check.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (!header_seen) return fail(fmt::format("{}: line {}: empty header line", source, line_no));
      // With one indicator an empty line is a missing cell.
      if (columns.size() == 1) {
        columns[0].second.push_back(std::nullopt);
        continue;
      }
      // Otherwise a blank line is only accepted at the very end of the file.
      if (pos < text.size()) return fail(fmt::format("{}: line {}: empty line inside the data", source, line_no));
      continue;
    }
    KORVANE_ASSIGN_OR_RETURN(auto fields, split_line(line, source, line_no));
    if (!header_seen) {
      // The trimmed view points into `fields`, which lives for this line only, so the name is
      // copied.
      for (auto& name : fields) columns.emplace_back(std::string(trim(name)), LcaColumn{});
      header_seen = true;
      continue;
    }
    // Keeps the columns equally long, so that one position in all of them belongs to the same
    // individual.
    if (fields.size() != columns.size()) {
      return fail(fmt::format("{}: line {}: {} fields, the header has {}", source, line_no, fields.size(),
                              columns.size()));
    }
    for (std::size_t j = 0; j < fields.size(); ++j) {
      // Quoted fields are trimmed too: a quoted " 1 " counts as 1 and quoted blanks as missing.
      const std::string_view v = trim(fields[j]);
      if (v.empty()) {
        columns[j].second.push_back(std::nullopt);
      } else if (v == "0" || v == "1") {
        columns[j].second.push_back(static_cast<std::uint8_t>(v[0] - '0'));
      } else {
        return fail(fmt::format("{}: line {}: column '{}': expected 0, 1 or an empty field, found '{}'", source,
                                line_no, columns[j].first, v));
      }
    }
  }
  if (!header_seen) return fail(fmt::format("{}: no header line", source));
  // A header without data rows is refused here, because a column needs at least one present cell.
  auto data = data::from_columns(std::move(columns), {});
  if (!data) return fail(Error(data.error().display()).context(fmt::format("{}: invalid indicator data", source)));
  return std::move(*data);
}

Result<LcaData> read_indicator_csv(const std::filesystem::path& path) {
  // Read in blocks, checked as they come: a device or a binary file (a NUL
  // byte) fails at once, and an endless text source at the size cap, instead
  // of growing the text until memory runs out.
  constexpr std::size_t kMaxBytes = std::size_t(4) << 30;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(fmt::format("failed to open {}: {}", path.string(), std::strerror(errno)));
  std::string text;
  std::vector<char> block(std::size_t(1) << 20);
  for (;;) {
    const std::size_t got = std::fread(block.data(), 1, block.size(), f);
    if (std::memchr(block.data(), '\0', got) != nullptr) {
      std::fclose(f);
      return fail(fmt::format("{}: holds a NUL byte; not a CSV text file", path.string()));
    }
    text.append(block.data(), got);
    if (text.size() > kMaxBytes) {
      std::fclose(f);
      return fail(fmt::format("{}: larger than {} GiB", path.string(), kMaxBytes >> 30));
    }
    // A short block means the end of the file or a read error; ferror tells them apart and must be
    // asked before the file is closed.
    if (got < block.size()) break;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return fail(fmt::format("failed to read {}", path.string()));
  return parse_indicator_csv(text, path.string());
}

std::string render_indicator_csv(const LcaData& data) {
  std::string out;
  // Two bytes per cell cover a digit and the comma or newline after it; the 64 is a start for the
  // header, and a longer one just makes the string grow.
  out.reserve(data.n_individuals * data.n_items * 2 + 64);
  for (std::size_t j = 0; j < data.n_items; ++j) {
    if (j > 0) out.push_back(',');
    out += export_::csv_field(data.item_names[j]);
  }
  out.push_back('\n');
  for (std::size_t i = 0; i < data.n_individuals; ++i) {
    for (std::size_t j = 0; j < data.n_items; ++j) {
      if (j > 0) out.push_back(',');
      // The missing test comes first because a missing cell holds 255, which is no digit. With one
      // indicator such a row becomes an empty line, which the parser reads back as missing.
      if (!data.is_missing(i, j)) out.push_back(static_cast<char>('0' + data.value(i, j)));
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace korvane::lca
