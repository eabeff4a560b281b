/*
 * Decides afresh on each call whether a descriptor gets colour, caching nothing.
 */
#include "cli/console_style.h"

#include <unistd.h>

#include <cstdlib>

namespace korvane::cli {

bool colors_enabled_for(int fd) {
  return ::isatty(fd) == 1 && std::getenv("NO_COLOR") == nullptr;
}

}  // namespace korvane::cli
