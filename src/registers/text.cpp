/*
 * Upper-cases the letters a to z in a copy; other bytes stay unchanged.
 */
#include "registers/text.h"

namespace korvane::registers {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace korvane::registers
