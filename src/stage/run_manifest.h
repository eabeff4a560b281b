// "run_manifest.json": what a completed prepare run produced. An inventory
// of every file under the stage output directory with its artifact
// classification, the status of each prepare step and the fixed output
// directory table of both stages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/output_file_record.h"
#include "stage/stage_config.h"

namespace korvane {

inline constexpr std::string_view kRunManifestName = "run_manifest.json";
inline constexpr std::uint16_t kOutputLayoutVersion = 8;

struct OutputDirectoryRecord {
  std::string role;
  std::string path;
};

struct RunManifestStep {
  std::string name;
  bool requested = false;
  std::string status;  // "completed", "requested_no_outputs", "not_requested"
  std::vector<std::string> outputs;
};

struct RunManifest {
  std::uint64_t generated_unix_seconds = 0;
  std::string study_name;
  std::string source_mode;
  std::string profile_id;
  std::string output_dir;
  std::uint16_t output_layout_version = kOutputLayoutVersion;
  std::vector<OutputDirectoryRecord> output_directories;
  std::vector<RunManifestStep> steps;
  std::vector<OutputFileRecord> files;

  std::string to_json() const;
};

// The 15 output directories of both stages, in their fixed order.
const std::vector<OutputDirectoryRecord>& stage_output_directories();

// The output directories of one stage's role ("prepare" or "results").
std::vector<std::string> stage_role_folders(std::string_view role);

// The stage output directory's files (all subdirectories), sorted by relative
// path in byte order, with size and modification time and no classification.
Result<std::vector<OutputFileRecord>> list_output_files(const std::filesystem::path& dir);

// The output inventory with artifact classification, and the README writer.
using OutputInventoryFn = std::function<Result<std::vector<OutputFileRecord>>(const std::filesystem::path& dir)>;
using OutputReadmeFn =
    std::function<Status(const std::filesystem::path& dir, const std::vector<std::string>& relative_paths)>;

struct RunManifestHooks {
  OutputInventoryFn inventory;
  OutputReadmeFn write_readmes;
};

// The step records of a listing: outputs by producing step, requested from
// the configured `steps` (no [pipeline], an empty list, "all" or the word).
std::vector<RunManifestStep> run_manifest_steps(const StageConfig& config,
                                                const std::vector<OutputFileRecord>& files);

// Writes the run manifest through a temporary file; errors:
// "Failed to create run-manifest parent directory {}: {}",
// "Failed to write run manifest {}: {}".
Status write_run_manifest_json(const std::filesystem::path& path, const RunManifest& manifest);

// Lists the directory, writes the README files, lists it again and writes
// "run_manifest.json" at its root.
Status write_prepare_run_manifest(const StageConfig& config, const std::filesystem::path& dir,
                                  const RunManifestHooks& hooks);

}  // namespace korvane
