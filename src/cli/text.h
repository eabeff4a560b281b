// Small text helpers of the command line: UTF-8 checks and Unicode trimming.
#pragma once

#include <string>
#include <string_view>

namespace korvane::cli {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, for messages.
std::string lossy_utf8(std::string_view text);

// `text` without leading and trailing Unicode white space (White_Space
// property); `text` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace korvane::cli
