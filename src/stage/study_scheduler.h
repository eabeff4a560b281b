// The study command's engine: prepare, then analysis with prepare's output
// directory and manifest, planned through the execution graph; the first
// failure stops the run.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// The stage a node id of the study graph stands for (ids compare exactly).
enum class StudyStage { Prepare, Analysis };
std::optional<StudyStage> study_stage_from_id(std::string_view id);

// The run failures of the scheduler.
struct StudySchedulerError {
  enum class Kind { Stalled, StageFailed };
  Kind kind = Kind::Stalled;
  std::vector<std::string> pending;  // Stalled: the ids still pending, ascending
  std::string stage;                 // StageFailed: the stage id
  std::string stage_error;           // StageFailed: the stage's error text

  static StudySchedulerError stalled(std::vector<std::string> pending);
  static StudySchedulerError stage_failed(std::string stage, std::string error);
  // "study scheduler stalled with unresolved pending stages: {}" or
  // "study scheduler failed in stage '{}': {}".
  std::string display() const;
};

// Message errors of the study command.
Error invalid_stage_graph_error(const ExecutionGraphError& error);  // "invalid study stage graph: {}"
Error stage_plan_error(const ExecutionPlanError& error);            // "failed to build study stage plan: {}"
Error missing_prepare_output_error();  // "results stage missing prepare output in study"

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
