// Small operations the stage drivers share: the configuration digest, the
// force-step filter, the failed prepare manifest record, the resume hint and
// the end of a driver call.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "stage/stage_failure.h"
#include "stage/stage_manifest.h"
#include "stage/stage_services.h"

namespace korvane {

// The prepare step words, in their order.
const std::vector<std::string>& prepare_step_words();
// "cohort/cohort_base", "kvr/kvr_results".
const std::vector<std::string>& prepare_required_analysis_inputs();

inline constexpr std::string_view kResumeHintText =
    "rerun with the same command to resume, or pass --resume-policy strict to fail on manifest drift";

// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string config_digest_of_bytes(std::string_view bytes);

// The digest of the file at `config_path`, or an io failure
// "Failed to compute config digest: Failed to read config for digest {}: {}".
std::expected<std::string, StageFailure> compute_config_digest(const std::filesystem::path& config_path);

// The items whose head (before the first ":", trimmed) is "all" or a step
// word, ignoring ASCII case; items are returned unaltered, in order.
std::vector<std::string> filter_force_steps(const std::vector<std::string>& items,
                                            const std::vector<std::string>& step_words);

// Records a failed prepare stage; a write error is ignored.
void write_prepare_manifest(const std::filesystem::path& output_dir, const std::filesystem::path& config_path,
                            const std::string& config_sha256, const std::filesystem::path& run_manifest_path,
                            std::string_view source_mode, const std::string& profile_id,
                            const StageFailure& failure, const StageExecutionMetadata& timing);

// The rows "kind", "output", "message" of a failure.
std::vector<StatusRow> failure_rows(StageServices& services, const StageFailure& failure,
                                    const std::filesystem::path& output_dir);

// Emits the "fail" event of `stage` with `rows`, then prints the hint line.
void print_resume_hint(StageServices& services, std::string_view stage, const std::vector<StatusRow>& rows);

// Whole milliseconds since `start` on the steady clock (never negative).
DurationMs elapsed_ms(std::chrono::steady_clock::time_point start);

// The run of a stage once the driver decided to run it, the same for every
// stage: the running manifest, the stage's own work, then the completed or
// failed manifest with its orchestrator log line. The stage supplies its
// parts; the skeleton keeps their order.
struct StageRunParts {
  std::string_view stage;           // the stage word of log lines
  std::string_view manifest_label;  // the stage named in "Failed to write {} {} manifest: {}"
  std::filesystem::path output_dir;
  // Writes the stage manifest with an outcome and timing.
  std::function<Result<std::filesystem::path>(const StageManifestOutcome&, const StageExecutionMetadata&)>
      write_manifest;
  // The stage's own work, after the running manifest.
  std::function<std::expected<void, StageFailure>()> work;
  // Records a failure of the work in the manifest (best effort).
  std::function<void(const StageFailure&, const StageExecutionMetadata&)> write_failed;
  // After the completed manifest: the "done" event.
  std::function<void(const std::filesystem::path& manifest, std::uint64_t duration_ms)> done;
  // The failure report (event and hint); returns the failure to hand back.
  std::function<StageFailure(const StageFailure&)> report;
};

// Runs the parts; the path of the completed manifest, or the reported failure.
// `manifest_written` is set once the running manifest is on disk.
std::expected<std::filesystem::path, StageFailure> run_stage_parts(const StageRunParts& parts,
                                                                   bool& manifest_written);

// Ends a stage driver call. A manifest this call wrote gets the call's
// elapsed time through `annotate` (a failure to do so is only a warning);
// then the stage report, or the stage error when `failure` is given, goes to
// the orchestrator log in `dir`. Returns the execution error of a failure,
// nothing on success.
std::optional<StageExecutionError> finish_stage_call(StageServices& services, const std::filesystem::path& dir,
                                                     std::string_view stage, DurationMs elapsed,
                                                     bool manifest_written, const StageFailure* failure,
                                                     Status (*annotate)(const std::filesystem::path&, DurationMs));

}  // namespace korvane
