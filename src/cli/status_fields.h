// key=value rows of banners and completion events.
//
// Small stand-ins: values are shown unchanged (no humanised durations or
// grouped counts yet) and the key is dimmed when `styled` is on. The
// one-argument forms style by the console colour switch of console_style.h.
#pragma once

#include <string>
#include <string_view>

namespace korvane::cli {

std::string status_field_str(std::string_view key, std::string_view value, bool styled);
std::string status_field_bool(std::string_view key, bool flag, bool styled);

std::string status_field_str(std::string_view key, std::string_view value);
std::string status_field_bool(std::string_view key, bool flag);

}  // namespace korvane::cli
