// Unicode text helpers shared by every module: white-space trimming by the
// Unicode White_Space property, display width in console columns, lower-case
// mapping, and lenient UTF-8 decoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

namespace text_detail {
// Whether an ASCII byte ends trimming: no white space (U+0009 to U+000D and
// U+0020 are the ASCII characters with the White_Space property).
inline bool ascii_ends_trim(unsigned char c) { return c < 0x80 && c != 0x20 && (c < 0x09 || c > 0x0D); }
std::string_view trim_unicode_both(std::string_view text);
}  // namespace text_detail

// Removes Unicode white space (White_Space property) at both ends. Invalid
// UTF-8 bytes are never treated as white space.
inline std::string_view trim_unicode(std::string_view text) {
  // Most texts start and end with an ASCII character that is no white space:
  // decided here, without a call.
  if (!text.empty() && text_detail::ascii_ends_trim(static_cast<unsigned char>(text.front())) &&
      text_detail::ascii_ends_trim(static_cast<unsigned char>(text.back()))) {
    return text;
  }
  return text_detail::trim_unicode_both(text);
}
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);
bool is_unicode_whitespace(char32_t c);
// True when the text is empty or only white space.
bool is_blank(std::string_view text);

// The UTF-8 byte order mark, which Windows editors and PowerShell often write
// at the start of a text file. It marks the encoding and belongs to no line.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
// The text without a leading UTF-8 byte order mark.
inline std::string_view without_byte_order_mark(std::string_view text) {
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  return text;
}

// Lower-cases ASCII letters A-Z only.
std::string ascii_lower(std::string_view text);
// True when both texts have the same length and equal bytes after ASCII
// lower-casing.
bool ascii_iequals(std::string_view a, std::string_view b);
// Full Unicode lower-case mapping (locale independent).
std::string unicode_lower(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Decodes UTF-8 into code points (invalid sequences become U+FFFD).
std::vector<char32_t> utf8_decode(std::string_view text);
void utf8_append(std::string& out, char32_t c);

// A JSON string literal: quotes, backslash and control characters escaped
// ("\n", "\u001f", ...), every other byte (UTF-8 included) as it is.
std::string json_quote(std::string_view text);

// The items with `sep` between each two neighbours: {"a", "b"}, ", " -> "a, b".
std::string join_strings(const std::vector<std::string>& items, std::string_view sep);

// Columns one character takes on a console: 2 for wide and full-width
// characters, 0 for combining marks, zero-width and control characters,
// 1 otherwise.
int char_display_width(char32_t c);
// Sum of char_display_width over the text.
std::size_t display_width(std::string_view text);

}  // namespace korvane
