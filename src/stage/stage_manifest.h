// Stage manifests: "prepare_manifest.json" and "analysis_manifest.json", the
// record of how a stage last ran in its output directory. Written when a
// stage starts (running) and ends (completed or failed), read by the resume
// checks of a later run, and annotated by the runners with their elapsed
// time. Every write goes to a temporary file renamed into place, so a killed
// or failed write leaves the previous manifest whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "stage/json_text.h"
#include "stage/stage_failure.h"

namespace korvane {

inline constexpr std::string_view kPrepareManifestName = "prepare_manifest.json";
inline constexpr std::string_view kAnalysisManifestName = "analysis_manifest.json";
inline constexpr std::uint32_t kManifestSchemaVersion = 1;
inline constexpr std::string_view kOrchestratorVersion = "0.1.0";

enum class StageStatus { Running, Completed, Failed };
std::string_view stage_status_word(StageStatus status);

struct StageExecutionMetadata {
  std::optional<std::uint64_t> started_unix_seconds;
  std::optional<std::uint64_t> completed_unix_seconds;
  std::optional<std::uint64_t> duration_ms;
  friend bool operator==(const StageExecutionMetadata&, const StageExecutionMetadata&) = default;
};

struct HostMetadata {
  std::optional<std::string> hostname;
  std::string os;
  std::string arch;
  friend bool operator==(const HostMetadata&, const HostMetadata&) = default;
};

// The members both manifests share, written after the stage-specific ones.
struct StageManifestMetadata {
  std::uint32_t manifest_schema_version = kManifestSchemaVersion;
  std::string orchestrator_version{kOrchestratorVersion};
  StageStatus status = StageStatus::Running;
  std::optional<StageFailure> error;
  StageExecutionMetadata execution;
  std::optional<HostMetadata> host;
};

// What a writer records: running, completed, or failed with its failure.
struct StageManifestOutcome {
  StageStatus status = StageStatus::Running;
  std::optional<StageFailure> failure;  // set when status is failed

  static StageManifestOutcome running() { return {StageStatus::Running, std::nullopt}; }
  static StageManifestOutcome completed() { return {StageStatus::Completed, std::nullopt}; }
  static StageManifestOutcome failed(StageFailure f) { return {StageStatus::Failed, std::move(f)}; }
};

struct PrepareManifestInputs {
  std::filesystem::path output_dir;
  std::filesystem::path config_path;
  std::string config_sha256;
  std::filesystem::path run_manifest_path;
  std::vector<std::string> forced_steps;
  std::vector<std::string> required_analysis_inputs;
  std::optional<std::string> source_mode;
  std::optional<std::string> profile_id;
};

struct AnalysisManifestInputs {
  std::filesystem::path output_dir;
  std::filesystem::path config_path;
  std::string config_sha256;
  std::filesystem::path input_dir;
  std::string command_bin;
  std::vector<std::string> command_args;
  std::optional<std::string> source_mode;
  std::optional<std::string> profile_id;
  std::optional<std::filesystem::path> prepare_manifest_path;
};

struct PrepareStageManifest {
  std::uint64_t generated_unix_seconds = 0;
  std::optional<std::string> config_sha256;
  std::string config_path;
  std::string output_dir;
  std::optional<std::string> source_mode;
  std::optional<std::string> profile_id;
  std::string run_manifest_path;
  std::vector<std::string> forced_steps;
  std::vector<std::string> required_analysis_inputs;
  StageManifestMetadata metadata;

  // Writes "prepare_manifest.json" in inputs.output_dir; returns its path.
  static Result<std::filesystem::path> write(const PrepareManifestInputs& inputs,
                                             const StageManifestOutcome& outcome,
                                             const StageExecutionMetadata& timing);
  // None when nothing is at `path`; an error when it exists but cannot be
  // read or parsed.
  static Result<std::optional<PrepareStageManifest>> read(const std::filesystem::path& path);
  // The document text of the file format.
  std::string to_json() const;
  static Result<PrepareStageManifest> from_json(std::string_view text);
};

struct AnalysisStageManifest {
  std::uint64_t generated_unix_seconds = 0;
  std::optional<std::string> config_sha256;
  std::string config_path;
  std::string input_dir;
  std::string output_dir;
  std::optional<std::string> source_mode;
  std::optional<std::string> profile_id;
  std::string command_bin;
  std::vector<std::string> command_args;
  std::optional<std::string> prepare_manifest_path;
  StageManifestMetadata metadata;

  static Result<std::filesystem::path> write(const AnalysisManifestInputs& inputs,
                                             const StageManifestOutcome& outcome,
                                             const StageExecutionMetadata& timing);
  static Result<std::optional<AnalysisStageManifest>> read(const std::filesystem::path& path);
  std::string to_json() const;
  static Result<AnalysisStageManifest> from_json(std::string_view text);
};

// Sets the timing of the manifest in `dir` after a stage: `duration_ms` =
// elapsed (saturated to 64 bits), `completed_unix_seconds` = now when the
// stage ended and it is still unset. Success when there is no manifest.
Status annotate_prepare_manifest(const std::filesystem::path& dir, DurationMs elapsed_ms);
Status annotate_analysis_manifest(const std::filesystem::path& dir, DurationMs elapsed_ms);

// The resolved absolute path when it exists and is valid UTF-8, otherwise
// the path text as given.
std::string canonical_path_text(const std::filesystem::path& path);

// "HOSTNAME", else "COMPUTERNAME"; none when unset or blank.
std::optional<std::string> manifest_host_name();

// The lookup of required prepared inputs, missing_prepare_artifacts(), is
// the shared runtime's (runtime/paths.h).

}  // namespace korvane
