// The analysis stage: its runner (the "results" command and the analysis
// node of the study) and the driver of its one invocation, which decides
// between plan, resume and run, checks the prepared inputs, runs the latent
// class analysis and records the outcome in "analysis_manifest.json" and the
// orchestrator log of the invocation's output directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "stage/prepare_stage.h"
#include "stage/stage_environment.h"
#include "stage/stage_manifest.h"

namespace korvane {

struct AnalysisInvocation {
  std::filesystem::path input_dir;
  std::filesystem::path output_dir;
  std::vector<std::string> args;
};

struct AnalysisStageContext {
  std::string stage = "results";
  std::string command_bin = "korvane_cli";
  std::vector<std::string> required_artifacts;
  std::string mode = "latent_class";
  std::filesystem::path config_path;
  std::string config_sha256;
  std::string source_mode;
  std::string profile_id;
  std::optional<std::filesystem::path> prepare_manifest_path;
  bool resume_enabled = true;
  bool strict = false;
  bool print_plan = false;
  const StageConfig* config = nullptr;
};

struct AnalysisStageRequest {
  std::filesystem::path config_path;
  std::vector<std::string> analysis_args;
  std::optional<std::filesystem::path> analysis_input_dir;
  std::optional<std::filesystem::path> analysis_output_dir;
  bool print_plan = false;
  bool strict = false;
  std::optional<std::filesystem::path> prepare_manifest_path;
  std::optional<std::string> log_level;
};

// "cohort/cohort_base", "cohort/cohort_censoring", "cohort/mfr_child_birth_fact",
// "lpr/lpr_unified_episodes", "kvr/kvr_results".
const std::vector<std::string>& analysis_required_artifacts();

// A word of a shell-style command line: unchanged when it is made of ASCII
// letters, digits and "+-./:=_", otherwise single-quoted.
std::string shell_quote_word(std::string_view word);

// The manifest to reuse, none when the invocation must run, or a failure.
std::expected<std::optional<std::filesystem::path>, StageFailure> check_analysis_resume(
    const std::filesystem::path& output_dir, const AnalysisManifestInputs& expected, bool resume_enabled,
    bool strict);

std::expected<std::filesystem::path, StageFailure> run_analysis_core(const AnalysisStageContext& context,
                                                                     const AnalysisInvocation& invocation,
                                                                     const StageEnvironment& env,
                                                                     StageDriverRecord* record = nullptr);

std::expected<std::filesystem::path, StageRunError> run_analysis_stage(
    const AnalysisStageRequest& request, const StageEnvironment& env = default_stage_environment());

}  // namespace korvane
