// What the stages read of the pipeline configuration, taken from the loaded
// configuration once per run. The whole configuration record travels along
// in `full` for the steps that read more of it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/pipeline_config.h"
#include "runtime/error.h"

namespace korvane {

struct StageConfig {
  // [pipeline]; absent means empty lists, no level, unset progress, build.
  bool has_pipeline = false;
  std::vector<std::string> steps;
  std::vector<std::string> force_steps;
  std::optional<std::string> log_level;
  std::optional<bool> progress;
  bool cohort_source_files = false;  // `cohort_source` is files (default build)

  // [orchestrator]; absent keys count as not false.
  std::optional<bool> resume_prepare_stage;
  std::optional<bool> resume_analysis_stage;

  std::string study_name;
  // [report] output_dir: the prepare stage output directory.
  std::string report_output_dir;
  // [analysis] input_dir and output_dir, completed by the loader.
  std::string analysis_input_dir;
  std::string analysis_output_dir;
  // The profile label of the run.
  std::string profile_id;

  // For the configuration banner: `base_path`, the number of `base_paths`,
  // and the extra rows (the study environment overrides).
  std::optional<std::string> base_path;
  std::size_t base_path_count = 0;
  std::vector<std::pair<std::string, std::string>> banner_extra_rows;

  // The loaded configuration the steps receive; null only in tests that
  // drive the stage with a configuration view of their own.
  std::shared_ptr<const config::PipelineConfig> full;

  std::string source_mode() const { return cohort_source_files ? "files" : "build"; }
};

// Loads the configuration of a stage run from the file's bytes (the same
// bytes the configuration digest is taken from). `path` names the file in
// messages and resolves relative paths inside it.
using StageConfigLoader =
    std::function<Result<StageConfig>(const std::filesystem::path& path, const std::string& bytes)>;

// The program's loader: the study loader over the configuration model.
StageConfigLoader default_stage_config_loader();

// The configuration with its register sources re-rooted through the raw-data
// catalogue (the first prepare step).
StageConfig resolve_stage_source_catalog(const StageConfig& config);

// Reads the configuration file's bytes: "failed to read pipeline config {}: {}".
Result<std::string> read_pipeline_config_bytes(const std::filesystem::path& path);

// A configuration read for one stage run, with the digest of its bytes.
struct LoadedStageConfig {
  StageConfig config;
  std::string sha256;
};

}  // namespace korvane
