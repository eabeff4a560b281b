/*
 * Checks, repairs and trims UTF-8 text by stepping through it one code point at a time. All three
 * public functions rely on decode, whose length tells them how far to move and whose 0 marks an
 * ill-formed sequence: the check fails on it, the repair replaces it and the trimming stops there.
 */
#include "cli/text.h"

#include <cstdint>

namespace korvane::cli {
namespace {

// Decodes one code point at `text[i]`; returns its length, or 0 when the
// sequence there is ill-formed.
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = decode(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a good character after a broken one survives: E2 82 41
      // becomes two U+FFFD and "A".
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  char32_t cp;
  while (begin < end) {
    const std::size_t n = decode(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Walk back to the start of the last code point each time.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = decode(text, start, cp);
    // The length must reach exactly to end; otherwise stray continuation bytes follow the code
    // point and trimming stops.
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace korvane::cli
