// Which configuration file a command works with, the built-in preset, the
// runtime configuration for source overrides, and loading with the study's
// fixed values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/overrides.h"
#include "config/pipeline_config.h"
#include "runtime/error.h"

namespace korvane::config {

// The environment variable naming the project directory, under which
// "config/pipeline.default.toml" is a candidate configuration.
inline constexpr const char* kProjectDirEnv = "KORVANE_PROJECT_DIR";

// The variable's trimmed value when it is set, valid Unicode and not blank;
// otherwise `fallback`.
std::string env_var_or_default(const char* name, std::string_view fallback);

struct PresetLocations {
  std::string quarn_root = "./data/raw/quarn";
  std::string external_root = "./data/raw/external";
  std::string prepare_output_dir = "./outputs/prepare";
  std::string analysis_output_dir = "./outputs/results";
};

// The roots and output directories from the KORVANE_ variables or their defaults.
PresetLocations preset_locations_from_env();

// The text of the built-in preset. Register patterns are relative to the
// raw-data roots listed in `base_paths`.
std::string built_in_preset_text(const PresetLocations& locations);

// prepare and study: the command-line path, else KORVANE_RUN_ALL_CONFIG when
// it names something that exists, else the project's default file when it
// exists, else the built-in preset (written afresh); with source overrides,
// the runtime configuration written from it.
Result<std::string> resolve_study_runtime(const std::optional<std::string>& config_path,
                                          const SourceOverrides& overrides);

// config, config-source, check and clean: the given path, or the runtime
// configuration written from it when a source override is given.
Result<std::string> resolve_config_command_runtime(const std::string& config_path, const SourceOverrides& overrides);

// Imposes the study's fixed values on a loaded configuration.
void apply_study_fixed_values(PipelineConfig& config);

// Reads and parses the file and imposes the study's fixed values.
Result<PipelineConfig> load_study_pipeline_config(const std::string& path);

}  // namespace korvane::config
