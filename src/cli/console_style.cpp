#include "cli/console_style.h"

#include <unistd.h>

#include <cstdlib>

#include "cli/status_fields.h"

namespace korvane::cli {

bool colors_enabled_for(int fd) {
  return ::isatty(fd) == 1 && std::getenv("NO_COLOR") == nullptr;
}

bool console_colors_enabled() {
  static const bool enabled = colors_enabled_for(STDOUT_FILENO);
  return enabled;
}

std::string dim(std::string_view text) {
  std::string out(kSgrDim);
  out += text;
  out += kSgrReset;
  return out;
}

std::string status_field_str(std::string_view key, std::string_view value, bool styled) {
  std::string out = styled ? dim(key) : std::string(key);
  out += '=';
  out += value;
  return out;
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
