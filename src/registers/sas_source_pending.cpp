#if !__has_include("sas7bdat/reader.h")
// SAS7BDAT register reading until the SAS7BDAT reader is part of the build:
// opening fails with a clear error.
#include "registers/sas_source.h"

namespace korvane::registers {

std::expected<std::unique_ptr<SasSource>, std::string> open_sas_source(const std::filesystem::path& path) {
  return std::unexpected(path.string() + ": SAS7BDAT reading is not available in this build");
}

}  // namespace korvane::registers
#endif
