/*
 * Reads settings from environment variables and turns failures into errors that carry both the
 * variable and the setting's label. A numeric read first fetches the raw text, which must be valid
 * UTF-8, then trims and parses it; unset and empty values both come back as a successful none. The
 * display text is put together only on request, from the stored parts.
 */
#include "registers/env_settings.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "config/parquet_tunables.h"
#include "registers/text.h"
#include "runtime/error.h"
#include "runtime/number_format.h"
#include "runtime/settings.h"

namespace korvane::registers {

std::string TunableEnvError::display() const {
  if (kind == Kind::NotUnicode) {
    return fmt::format("environment variable {} for {} is not valid Unicode", variable, label);
  }
  return fmt::format("environment variable {} for {}: {}", variable, label, message);
}

// Parses first and works out the reason only after a failure: a lone "+" is an invalid digit,
// while digits alone that still failed, such as 18446744073709551616, are too large. The reasons
// are string literals, so the returned view outlives the call.
std::expected<std::uint64_t, std::string_view> parse_u64_setting(std::string_view text) {
  if (const auto value = parse_u64_decimal(text)) return *value;
  // Not a number: name the reason.
  if (text.empty()) return std::unexpected(std::string_view("cannot parse integer from empty string"));
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(std::string_view("invalid digit found in string"));
  }
  return std::unexpected(std::string_view("number too large to fit in target type"));
}

std::expected<std::optional<std::string>, TunableEnvError> env_string_setting(std::string_view variable,
                                                                             std::string_view label) {
  auto raw = settings::environment_value(variable);
  if (!raw) return std::optional<std::string>();
  std::string value(std::move(*raw));
  if (!is_valid_utf8(value)) {
    return std::unexpected(
        TunableEnvError{TunableEnvError::Kind::NotUnicode, std::string(label), std::string(variable), {}});
  }
  return std::optional<std::string>(std::move(value));
}

std::expected<std::optional<std::uint64_t>, TunableEnvError> env_usize_setting(std::string_view variable,
                                                                              std::string_view label) {
  const auto text = env_string_setting(variable, label);
  KORVANE_RETURN_IF_ERROR(text);
  // Tested before trimming: a value of blanks alone is not empty here, so it goes on to the parser
  // as an empty text.
  if (!*text || (*text)->empty()) return std::optional<std::uint64_t>();
  // A view into `text`, which has to stay alive until the message is formatted.
  const std::string_view trimmed = trim_ws(**text);
  const auto parsed = parse_u64_setting(trimmed);
  if (!parsed) {
    return std::unexpected(TunableEnvError{TunableEnvError::Kind::InvalidValue, std::string(label),
                                           std::string(variable),
                                           fmt::format("invalid value '{}' for type u64: {}", trimmed, parsed.error())});
  }
  return std::optional<std::uint64_t>(*parsed);
}

std::uint64_t clamped_usize_setting(std::optional<std::string_view> text, std::uint64_t fallback, std::uint64_t min,
                                    std::uint64_t max) {
  return config::clamped_u64_setting(text, fallback, min, max);
}

}  // namespace korvane::registers
