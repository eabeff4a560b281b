// Small text helpers of the configuration layer.
#pragma once

#include <string>
#include <string_view>

namespace korvane::config {

// Trims Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// Trimmed, with every backslash turned into a forward slash (override values).
std::string normalize_override_value(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace korvane::config
