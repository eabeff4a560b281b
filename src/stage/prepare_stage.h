// The prepare stage: its runner (the "prepare" command and the prepare node
// of the study) and its driver, which decides between plan, resume and run,
// runs the step table and records the outcome in the stage manifest, the
// orchestrator log and the run metrics.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "stage/stage_environment.h"
#include "stage/stage_failure.h"
#include "stage/stage_manifest.h"

namespace korvane {

struct PrepareStageOutput {
  std::string output_dir;
  std::filesystem::path manifest_path;
};

struct PrepareStageArgs {
  std::filesystem::path config_path;
  std::optional<std::string> log_level;
  bool print_plan = false;
  bool strict = false;
};

// A failed stage run: `error` carries the display text; `execution` is set
// when the stage itself failed (not when the configuration did not load).
struct StageRunError {
  Error error;
  std::optional<StageExecutionError> execution;
};

// The error of a stage call that failed before it ran (its configuration did
// not load), and the error alone of any failed call.
inline StageRunError config_run_error(Error error) { return StageRunError{std::move(error), std::nullopt}; }
inline Error run_error_cause(StageRunError failed) { return std::move(failed.error); }

// What a driver call did that its runner needs to know.
struct StageDriverRecord {
  // A manifest was written by this call (running or later).
  bool manifest_written = false;
};

std::expected<PrepareStageOutput, StageRunError> run_prepare_stage(
    const PrepareStageArgs& args, const StageEnvironment& env = default_stage_environment());

// The driver. `preloaded` is the configuration the runner already read (the
// digest then comes from the same bytes); without it the driver loads it.
std::expected<PrepareStageOutput, StageFailure> run_prepare_pipeline(const PrepareStageArgs& args,
                                                                     const StageEnvironment& env,
                                                                     StageDriverRecord* record = nullptr,
                                                                     const LoadedStageConfig* preloaded = nullptr);

// Reads and loads a configuration, with the digest of the same bytes.
Result<LoadedStageConfig> load_stage_config(const std::filesystem::path& config_path, const StageConfigLoader& load);

}  // namespace korvane
