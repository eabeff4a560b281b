// One file of a stage output directory, as the output inventory lists it and
// the run manifest records it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// The four classification fields come from the artifact catalogue: all set
// for a catalogued file, all empty otherwise.
struct OutputFileRecord {
  std::string path;  // relative, "/" separators
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_unix_seconds;
  std::optional<std::string> producer_step;
  std::optional<std::uint16_t> schema_version;
  std::optional<std::string> artifact_role;
  std::vector<std::string> downstream_consumers;
};

}  // namespace korvane
