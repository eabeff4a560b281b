// The artifact catalogue and the output layout of the stage output
// directories: which family produces each artifact, who reads it, and the
// subdirectory it is written to.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/output_file_record.h"

namespace korvane::artifacts {

enum class ArtifactRole : std::uint8_t { Core = 0, Supplemental = 1, Diagnostic = 2, Export = 3 };

// "core", "supplemental", "diagnostic" or "export".
std::string_view artifact_role_text(ArtifactRole role);

struct ArtifactCatalogEntry {
  std::string file_name;
  std::string producer_step;
  std::vector<std::string> downstream_consumers;
  std::uint16_t schema_version = 1;
  ArtifactRole artifact_role = ArtifactRole::Core;
};

// Every catalogued file name (the fixed rows, not the name rules).
std::vector<std::string_view> artifact_catalog_names();

// The entry of a name (the part after its last '/'), or none.
std::optional<ArtifactCatalogEntry> artifact_catalog_lookup(std::string_view name);

// The path of an artifact relative to a stage output directory.
std::string artifact_relative_path(std::string_view file_name);
// The stage output directory joined with artifact_relative_path.
std::filesystem::path artifact_path(const std::filesystem::path& stage_output_dir, std::string_view file_name);
// The layout of the population outputs.
std::filesystem::path population_artifact_relative_path(const std::filesystem::path& output_dir,
                                                        std::string_view file_name);
// The default results directory beside a prepare output directory.
std::filesystem::path results_dir_for(const std::filesystem::path& prepare_output_dir);

// Every file below `output_dir`, sorted by path bytes, classified by the
// catalogue. A directory reached again through links is walked once.
Result<std::vector<OutputFileRecord>> report_output_inventory(const std::filesystem::path& output_dir);

}  // namespace korvane::artifacts
