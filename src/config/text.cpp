/*
 * Copies the trimmed override text, then rewrites its backslashes in that copy.
 */
#include "config/text.h"

namespace korvane::config {

std::string normalize_override_value(std::string_view text) {
  std::string out(trim_unicode(text));
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace korvane::config
