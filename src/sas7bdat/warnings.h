// How the reader tells its caller about damage it repairs and steps over.
//
// The reader never prints. Each condition it repairs (a clamped subheader
// count, a skipped page, a scan that runs with fewer workers) is handed as one
// line of text to the caller's handler, which decides where the line goes.
//
//   ReaderOptions options;
//   options.on_warning = [](std::string_view line) { ... };
//   auto reader = SasReader::open(path, options);
#pragma once

#include <functional>
#include <string_view>

namespace korvane::sas7bdat {

// Receives one warning line (no line feed). The parallel scan calls it from
// its worker threads, possibly at the same time: it must be thread-safe.
using WarningHandler = std::function<void(std::string_view message)>;

// What the caller gives the reader when opening a data set.
struct ReaderOptions {
  // Empty: warnings are dropped.
  WarningHandler on_warning;
};

}  // namespace korvane::sas7bdat
