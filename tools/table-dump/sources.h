// Input formats table-dump reads, chosen by file extension.
#pragma once

#include <filesystem>
#include <memory>

#include "columnar/table_source.h"

namespace korvane::tools {

// Opens `path` by its extension (case-insensitive); an unknown extension
// is an error listing the known ones.
Result<std::unique_ptr<columnar::TableSource>> open_table(const std::filesystem::path& path,
                                                          const columnar::TableSourceOptions& options);

}  // namespace korvane::tools
