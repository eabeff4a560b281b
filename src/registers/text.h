// Small text helpers of the register decoders.
#pragma once

#include <string>
#include <string_view>

namespace korvane::registers {

// Removes leading and trailing Unicode white space (UTF-8 input; invalid
// bytes are never removed).
std::string_view trim_ws(std::string_view text);
std::string_view trim_ws_start(std::string_view text);

// ASCII upper-casing of a to z; every other byte unchanged.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace korvane::registers
