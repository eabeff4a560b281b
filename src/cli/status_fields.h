// key=value rows of banners and completion events: the value rendered by
// format_row_value (durations humanised, counts grouped), the key dimmed when
// styled. The one-argument-less forms style by the console colour switch.
//
// Kept in this one header until the configuration layer provides them.
#pragma once

#include <string>
#include <string_view>

namespace korvane::cli {

std::string status_field_str(std::string_view key, std::string_view value, bool styled);
std::string status_field_bool(std::string_view key, bool flag, bool styled);

std::string status_field_str(std::string_view key, std::string_view value);
std::string status_field_bool(std::string_view key, bool flag);

}  // namespace korvane::cli
