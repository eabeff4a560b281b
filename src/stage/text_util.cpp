/*
 * Walks text one code point at a time through a strict UTF-8 decoder, on which both validation and
 * Unicode trimming rest. Trimming returns a view into the caller's text, so that text must outlive
 * the result.
 */
#include "stage/text_util.h"

#include <cstdint>

namespace korvane::stage_text {
namespace {

// Decodes one code point at text[i]; returns its length, 0 when invalid.
std::size_t decode(std::string_view text, std::size_t i, std::uint32_t& cp) {
  auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  std::uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values above
  // 0x10FFFF are invalid too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::uint32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    auto n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode(std::string_view text) {
  if (!is_valid_utf8(text)) {
    auto ascii = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && ascii(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii(text.back())) text.remove_suffix(1);
    return text;
  }
  // Find the first and one-past-last non-space code points.
  std::size_t first = text.size();
  std::size_t last = 0;
  std::uint32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    // The validity check above guarantees that n is at least 1, so the loop advances and cp is
    // set.
    auto n = decode(text, i, cp);
    if (!is_space(cp)) {
      if (first == text.size()) first = i;
      // Ends up just past the last non-space: " a b " gives first = 1 and last = 4, so inner
      // spaces stay.
      last = i + n;
    }
    i += n;
  }
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last - first);
}

bool is_blank_unicode(std::string_view text) { return trim_unicode(text).empty(); }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A-Z is folded; bytes of non-ASCII letters must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace korvane::stage_text
