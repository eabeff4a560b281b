// Small text helpers of the configuration layer.
#pragma once

#include <string>
#include <string_view>

#include "runtime/text.h"

namespace korvane::config {

// Unicode white-space trimming and ASCII lower-casing are the runtime's.
using korvane::ascii_lower;
using korvane::trim_unicode;

// Trimmed, with every backslash turned into a forward slash (override values).
std::string normalize_override_value(std::string_view text);

}  // namespace korvane::config
