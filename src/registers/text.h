// Small text helpers of the register decoders, on the runtime's Unicode text
// helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/text.h"

namespace korvane::registers {

inline std::string_view trim_ws(std::string_view text) { return trim_unicode(text); }
// The text, or "" for none.
inline std::string text_or_empty(std::optional<std::string> v) { return v ? std::move(*v) : std::string(); }
inline std::string_view trim_ws_start(std::string_view text) { return trim_unicode_start(text); }

// ASCII upper-casing of a to z; every other byte unchanged.
std::string ascii_upper(std::string_view text);

}  // namespace korvane::registers
