// The study command's engine: prepare, then analysis with prepare's output
// directory and manifest, planned through the execution graph; the first
// failure stops the run.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "stage/analysis_stage.h"
#include "stage/execution_graph.h"
#include "stage/prepare_stage.h"

namespace korvane {

struct StudyStageArgs {
  std::filesystem::path config_path;
  std::vector<std::string> analysis_args;
  std::optional<std::filesystem::path> analysis_output_dir;
  bool print_plan = false;
  bool strict = false;
  std::optional<std::string> log_level;
};

// The two stage runners the scheduler calls; the defaults are
// run_prepare_stage and run_analysis_stage over `env`.
struct StudyStageRunners {
  std::function<std::expected<PrepareStageOutput, Error>(const PrepareStageArgs&)> prepare;
  std::function<Status(const AnalysisStageRequest&)> analysis;
};

StudyStageRunners default_study_stage_runners(const StageEnvironment& env = default_stage_environment());

// Errors: "invalid study stage graph: {}", "failed to build study stage plan: {}",
// "study scheduler stalled with unresolved pending stages: {}",
// "study scheduler failed in stage '{}': {}".
Status run_study_stages(const StudyStageArgs& args, const StudyStageRunners& runners);
inline Status run_study_stages(const StudyStageArgs& args) {
  return run_study_stages(args, default_study_stage_runners());
}

// The general form behind run_study_stages: the study graph planned with the
// given sets (requested is always both stages).
Status run_study_stages_with_sets(const StudyStageArgs& args, const StudyStageRunners& runners,
                                  const std::set<std::string>& disabled, const std::set<std::string>& forced,
                                  const std::set<std::string>& resume_skip);

}  // namespace korvane
