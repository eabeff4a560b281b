// Environment setting readers of the Parquet tunables. Each reading names
// the setting it fills by a qualified label, so an error says which setting
// and which variable were at fault.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::registers {

struct TunableEnvError {
  enum class Kind : std::uint8_t { NotUnicode, InvalidValue };
  Kind kind = Kind::InvalidValue;
  std::string label;     // e.g. "ReportParquetTunablesLayer::parquet_chunk_rows"
  std::string variable;  // e.g. "TAMSEL_PARQUET_CHUNK_ROWS"
  std::string message;   // InvalidValue: "invalid value '{value}' for type u64: {reason}"
  std::string display() const;
};

// The variable's value unchanged (not trimmed; empty stays empty), none when unset.
std::expected<std::optional<std::string>, TunableEnvError> env_string_setting(std::string_view variable,
                                                                             std::string_view label);
// The variable as an unsigned decimal (optional '+', surrounding white space
// allowed); unset or empty gives none.
std::expected<std::optional<std::uint64_t>, TunableEnvError> env_usize_setting(std::string_view variable,
                                                                              std::string_view label);
// A valid non-zero number from `text`, else `fallback`, clamped to [min, max].
std::uint64_t clamped_usize_setting(std::optional<std::string_view> text, std::uint64_t fallback, std::uint64_t min,
                                    std::uint64_t max);

// Parses an unsigned 64-bit decimal: optional '+', digits only. The error is
// the reason text ("cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type").
std::expected<std::uint64_t, std::string_view> parse_u64_setting(std::string_view trimmed);

}  // namespace korvane::registers
