// Reading and writing a CSV of yes/no indicators: a header row names the
// indicators, every later row holds 0, 1 or an empty field (missing).
#pragma once

#include <filesystem>
#include <string>

#include "lca/method/data.h"
#include "runtime/error.h"

namespace korvane::lca {

// Parses the text; errors name `source`, the 1-based line and the column.
Result<LcaData> parse_indicator_csv(std::string_view text, const std::string& source);
Result<LcaData> read_indicator_csv(const std::filesystem::path& path);

// The same form back: header, then 0, 1 or an empty field per cell.
std::string render_indicator_csv(const LcaData& data);

}  // namespace korvane::lca
