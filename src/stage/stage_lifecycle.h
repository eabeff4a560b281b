// Small operations the stage drivers share: the configuration digest, the
// force-step filter, the failed prepare manifest record and the resume hint.
#pragma once

#include <filesystem>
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

}  // namespace korvane
