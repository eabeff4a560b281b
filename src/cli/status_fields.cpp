/*
 * Builds key=value texts in which only the key may be dimmed. The flag forms pass "true" or
 * "false" to the text forms, and the forms without a styled argument ask console_colors_enabled()
 * at every call.
 */
#include "cli/status_fields.h"

#include "runtime/console.h"

namespace korvane::cli {

std::string status_field_str(std::string_view key, std::string_view value, bool styled) {
  return (styled ? style_dim(key) : std::string(key)) + "=" + format_row_value(key, value);
}

std::string status_field_bool(std::string_view key, bool flag, bool styled) {
  return status_field_str(key, flag ? "true" : "false", styled);
}

std::string status_field_str(std::string_view key, std::string_view value) {
  return status_field_str(key, value, console_colors_enabled());
}

std::string status_field_bool(std::string_view key, bool flag) {
  return status_field_bool(key, flag, console_colors_enabled());
}

}  // namespace korvane::cli
