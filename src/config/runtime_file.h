// Files the program keeps in the temporary directory: the built-in preset
// and the runtime configurations written for source overrides.
//
// They live in a per-user private directory "<tmp>/korvane-<uid>" (mode
// 0700, owned by the current user; a directory owned by anyone else is an
// error and never used), so another user cannot plant a configuration that
// decides what a run reads, writes or deletes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/pipeline_config.h"
#include "runtime/error.h"

namespace korvane::config {

// The private directory for `name` inside the per-user temporary directory,
// created (mode 0700) when missing. The error text is the system's reason.
Result<std::filesystem::path> private_temp_subdir(std::string_view name);

// Writes the configuration as TOML into the private directory `dir_name`
// as "pipeline.{first 16 hex digits of its SHA-256}.toml" (created under a
// unique temporary name and renamed into place) and returns the path.
// Errors: "failed to serialize effective {label} config: {}",
// "failed to create runtime config directory: {}",
// "runtime config path was not valid UTF-8",
// "failed to write runtime config {path}: {}".
Result<std::string> write_runtime_config(const PipelineConfig& config, std::string_view dir_name,
                                         std::string_view label);

}  // namespace korvane::config
