/*
 * Works out a register file's format and year from its path alone, without opening it, and finds
 * columns by normalised name. For the format, the extension is lower-cased and matched against the
 * three configuration words. A ColumnIndex is filled by build() through insert(), and find()
 * normalises the name it is given in the same way, so both sides meet on one spelling.
 */
#include "registers/source_format.h"

#include <fmt/format.h>

#include "registers/text.h"

namespace korvane::registers {
namespace {

// The extension of the final component: the text after its last '.', none
// when it has no '.', when its only '.' leads, or for "..".
std::optional<std::string> final_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // Without the test for "..", its last dot at index 1 would yield an empty extension.
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // A name ending in a dot, such as "data.", gives an empty extension rather than none.
  return name.substr(dot + 1);
}

// Only the last extension goes: "a.2015.csv" gives "a.2015", and ".csv" stays whole.
std::string file_stem(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::string UnsupportedExtension::message() const {
  return fmt::format("{}: unsupported extension `{}` (expected .sas7bdat, .csv, or .parquet)", path, extension);
}

std::string_view source_format_name(SourceFormat format) {
  switch (format) {
    case SourceFormat::Sas7bdat: return "sas7bdat";
    case SourceFormat::Csv: return "csv";
    case SourceFormat::Parquet: return "parquet";
  }
  // Reached only by a value outside the enumerators.
  return "sas7bdat";
}

std::optional<SourceFormat> source_format_from_name(std::string_view name) {
  if (name == "sas7bdat") return SourceFormat::Sas7bdat;
  if (name == "csv") return SourceFormat::Csv;
  if (name == "parquet") return SourceFormat::Parquet;
  return std::nullopt;
}

std::optional<SourceFormat> source_format_from_extension(const std::filesystem::path& path) {
  const auto ext = final_extension(path);
  if (!ext || !is_valid_utf8(*ext)) return std::nullopt;
  return source_format_from_name(ascii_lower(*ext));
}

std::expected<SourceFormat, UnsupportedExtension> source_format_from_path(const std::filesystem::path& path) {
  const auto ext = final_extension(path);
  // A missing or non-UTF-8 extension becomes the empty string, which matches no format, so both
  // end in the error below with an empty extension.
  const std::string lower = (ext && is_valid_utf8(*ext)) ? ascii_lower(*ext) : std::string();
  if (auto format = source_format_from_name(lower)) return *format;
  return std::unexpected(UnsupportedExtension{path.string(), lower});
}

std::string ColumnIndex::normalise(std::string_view name) { return ascii_upper(trim_ws(name)); }

void ColumnIndex::insert(std::string_view name) {
  // The size is read before the name is appended, so it is this name's position. Duplicates are
  // still appended to keep later positions true: "A", "a", "B" map A to 0 and B to 2.
  positions_.try_emplace(normalise(name), names_.size());
  names_.emplace_back(name);
}

ColumnIndex ColumnIndex::build(std::span<const std::string> names) {
  ColumnIndex index;
  for (const auto& n : names) index.insert(n);
  return index;
}

ColumnIndex ColumnIndex::build(std::span<const std::string_view> names) {
  ColumnIndex index;
  for (auto n : names) index.insert(n);
  return index;
}

ColumnIndex ColumnIndex::build(std::initializer_list<std::string_view> names) {
  return build(std::span<const std::string_view>(names.begin(), names.size()));
}

std::optional<std::size_t> ColumnIndex::find(std::string_view name) const {
  const auto it = positions_.find(normalise(name));
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

// Alias order decides, not table order: aliases X, Y on a table with columns Y, X give 1.
std::optional<std::size_t> ColumnIndex::find_first(std::span<const std::string_view> aliases) const {
  for (auto alias : aliases) {
    if (auto pos = find(alias)) return pos;
  }
  return std::nullopt;
}

std::optional<std::size_t> ColumnIndex::find_first(std::initializer_list<std::string_view> aliases) const {
  return find_first(std::span<const std::string_view>(aliases.begin(), aliases.size()));
}

std::string join_aliases(std::span<const std::string_view> aliases) {
  std::string out;
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    if (i) out += " / ";
    out += aliases[i];
  }
  return out;
}

std::string join_aliases(std::initializer_list<std::string_view> aliases) {
  return join_aliases(std::span<const std::string_view>(aliases.begin(), aliases.size()));
}

std::optional<std::int32_t> year_from_file_name(const std::filesystem::path& path) {
  if (path.filename().empty()) return std::nullopt;
  const std::string stem = file_stem(path);
  std::optional<std::int32_t> year;
  // Written as i + 4 so that a stem under four characters skips the loop; size() - 4 would wrap
  // around.
  for (std::size_t i = 0; i + 4 <= stem.size(); ++i) {
    int v = 0;
    bool digits = true;
    for (std::size_t k = i; k < i + 4; ++k) {
      if (stem[k] < '0' || stem[k] > '9') {
        digits = false;
        break;
      }
      v = v * 10 + (stem[k] - '0');
    }
    // Windows overlap and later ones overwrite: "201999" tries 2019, 0199 and 1999, and yields
    // 1999.
    if (digits && v >= 1900 && v <= 2100) year = v;
  }
  return year;
}

}  // namespace korvane::registers
