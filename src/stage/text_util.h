// Small text helpers of the stage runtime: UTF-8 checks and Unicode white
// space trimming, ASCII case-insensitive comparison.
#pragma once

#include <string>
#include <string_view>

namespace korvane::stage_text {

bool is_valid_utf8(std::string_view text);
// Removes leading and trailing white space in the Unicode sense (text that is
// not valid UTF-8 is only trimmed of ASCII white space).
std::string_view trim_unicode(std::string_view text);
bool is_blank_unicode(std::string_view text);
// Equal when only ASCII letters differ in case; lengths must be equal.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace korvane::stage_text
