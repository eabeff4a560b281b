// Register source formats, the case-insensitive column index and the year a
// file name carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::registers {

// The configuration key named when a register path has an unsupported extension.
inline constexpr std::string_view kRegisterSourcePathKey = "build.register_source_path";

// An extension none of the register formats has. `message()` is
// "{path}: unsupported extension `{ext}` (expected .sas7bdat, .csv, or .parquet)".
struct UnsupportedExtension {
  std::string path;
  std::string extension;  // ASCII-lower-cased, empty when the file name has none
  std::string message() const;
};

enum class SourceFormat : std::uint8_t { Sas7bdat = 0, Csv = 1, Parquet = 2 };

// "sas7bdat", "csv" or "parquet".
std::string_view source_format_name(SourceFormat format);
// The format named by its configuration word (exact, lower case).
std::optional<SourceFormat> source_format_from_name(std::string_view name);
// The format of a register file, from its extension in any ASCII case.
std::optional<SourceFormat> source_format_from_extension(const std::filesystem::path& path);

// The format of a register file from its extension, or the
// unsupported-extension error.
std::expected<SourceFormat, UnsupportedExtension> source_format_from_path(const std::filesystem::path& path);

// Column names, trimmed of white space and ASCII-upper-cased, mapped to their
// position (counted from 0). When two names normalise alike the first keeps
// the entry.
class ColumnIndex {
 public:
  ColumnIndex() = default;

  static ColumnIndex build(std::span<const std::string> names);
  static ColumnIndex build(std::span<const std::string_view> names);
  static ColumnIndex build(std::initializer_list<std::string_view> names);

  // The position of the first alias (in list order) the table has.
  std::optional<std::size_t> find_first(std::span<const std::string_view> aliases) const;
  std::optional<std::size_t> find_first(std::initializer_list<std::string_view> aliases) const;
  std::optional<std::size_t> find(std::string_view name) const;

  // Column names in table order, as given.
  const std::vector<std::string>& names() const { return names_; }
  std::size_t size() const { return names_.size(); }

  // The name normalised for lookup.
  static std::string normalise(std::string_view name);

 private:
  void insert(std::string_view name);
  std::unordered_map<std::string, std::size_t> positions_;
  std::vector<std::string> names_;
};

// The aliases joined with " / ", the field text of a missing column.
std::string join_aliases(std::span<const std::string_view> aliases);
std::string join_aliases(std::initializer_list<std::string_view> aliases);

// The last 4-digit window of the file stem that reads as a year 1900..2100.
std::optional<std::int32_t> year_from_file_name(const std::filesystem::path& path);

}  // namespace korvane::registers
