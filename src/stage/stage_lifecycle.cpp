/*
 * Carries a stage run from its first manifest to its last log line. run_stage_parts writes the
 * running manifest, does the work and writes the outcome, calling back into the functions the
 * driver supplied. Its `manifest_written` flag is meant for finish_stage_call, which adds the
 * elapsed time of the whole call to the manifest only when that flag is set. The other functions
 * prepare inputs for such a run or report its failure.
 */
#include "stage/stage_lifecycle.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "runtime/atomic_file.h"
#include "runtime/text.h"
#include "stage/orchestrator_log.h"

namespace korvane {

const std::vector<std::string>& prepare_step_words() {
  static const std::vector<std::string> words = {"population", "cohort_base", "vital", "cohort", "lpr", "kvr"};
  return words;
}

const std::vector<std::string>& prepare_required_analysis_inputs() {
  static const std::vector<std::string> inputs = {"cohort/cohort_base", "kvr/kvr_results"};
  return inputs;
}

std::string config_digest_of_bytes(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Fills `digest` and sets `length`, 32 for SHA-256, which the hex loop then relies on.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(length * 2);
  // Two digits with a leading zero keep the text at a fixed length: byte 0x0a becomes "0a", not
  // "a".
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<std::string, StageFailure> compute_config_digest(const std::filesystem::path& config_path) {
  auto bytes = read_file(config_path);
  if (!bytes) {
    auto inner = fmt::format("Failed to read config for digest {}: {}", config_path.string(),
                             bytes.error().to_string());
    return std::unexpected(
        StageFailure{StageFailureKind::Io, fmt::format("Failed to compute config digest: {}", inner)});
  }
  return config_digest_of_bytes(*bytes);
}

std::vector<std::string> filter_force_steps(const std::vector<std::string>& items,
                                            const std::vector<std::string>& step_words) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string_view head = item;
    // Only the part before the first colon is compared, but the whole item is kept: " Cohort
    // :2020" is matched as "Cohort" and returned as it came, while "cohorts" is dropped.
    if (auto colon = head.find(':'); colon != std::string_view::npos) head = head.substr(0, colon);
    head = trim_unicode(head);
    bool accepted = ascii_iequals(head, "all");
    for (const auto& word : step_words) accepted = accepted || ascii_iequals(head, word);
    if (accepted) out.push_back(item);
  }
  return out;
}

void write_prepare_manifest(const std::filesystem::path& output_dir, const std::filesystem::path& config_path,
                            const std::string& config_sha256, const std::filesystem::path& run_manifest_path,
                            std::string_view source_mode, const std::string& profile_id,
                            const StageFailure& failure, const StageExecutionMetadata& timing) {
  // The values are matched to PrepareManifestInputs by position, so a change of member order there
  // must be repeated here.
  PrepareManifestInputs inputs{output_dir,
                               config_path,
                               config_sha256,
                               run_manifest_path,
                               prepare_step_words(),
                               prepare_required_analysis_inputs(),
                               std::string(source_mode),
                               profile_id};
  (void)PrepareStageManifest::write(inputs, StageManifestOutcome::failed(failure), timing);
}

std::vector<StatusRow> failure_rows(StageServices& services, const StageFailure& failure,
                                    const std::filesystem::path& output_dir) {
  return {{"kind", std::string(stage_failure_kind_word(failure.kind))},
          {"output", services.display_path(output_dir)},
          {"message", failure.message}};
}

void print_resume_hint(StageServices& services, std::string_view stage, const std::vector<StatusRow>& rows) {
  services.emit_event(stage, "fail", rows);
  for (const auto& line : services.render_status_line(stage, "hint", {std::string(kResumeHintText)})) {
    services.print_line(line);
  }
}

DurationMs elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // A negative difference is clamped while still signed, since converting it to the unsigned type
  // would give a huge value. The division drops the rest: 1999999 ns is 1 ms.
  return static_cast<DurationMs>(ns < 0 ? 0 : ns) / 1000000;
}

std::optional<StageExecutionError> finish_stage_call(StageServices& services, const std::filesystem::path& dir,
                                                     std::string_view stage, DurationMs elapsed,
                                                     bool manifest_written, const StageFailure* failure,
                                                     Status (*annotate)(const std::filesystem::path&, DurationMs)) {
  // Only a manifest this call wrote gets this call's timing; a plan-only,
  // resumed or early-failed call leaves an earlier run's record as it was.
  if (manifest_written) {
    if (auto annotated = annotate(dir, elapsed); !annotated) {
      // The stage outcome stands even if the annotation fails. fmt::runtime is needed because the
      // format string is chosen at run time.
      services.log(StageLogLevel::Warn,
                   fmt::format(fmt::runtime(failure == nullptr ? "Failed to annotate {} stage report: {}"
                                                               : "Failed to annotate {} stage failure: {}"),
                               stage, annotated.error().to_string()));
    }
  }
  if (failure == nullptr) {
    log_stage_report(dir, stage, elapsed);
    return std::nullopt;
  }
  log_stage_error(dir, stage, elapsed, *failure);
  return StageExecutionError{std::string(stage), *failure, elapsed};
}

std::expected<std::filesystem::path, StageFailure> run_stage_parts(const StageRunParts& parts,
                                                                   bool& manifest_written) {
  const std::uint64_t started = unix_seconds_now();
  const auto clock = std::chrono::steady_clock::now();
  // Start and end are wall-clock seconds, but the duration comes from the steady clock, so a clock
  // adjustment during the run does not distort it. `duration_ms` is set on each call, which is why
  // it is dereferenced below without a check.
  auto timing_now = [&] {
    return StageExecutionMetadata{started, unix_seconds_now(), saturate_u64(elapsed_ms(clock))};
  };
  auto manifest_failure = [&](std::string_view which, const Error& error) {
    return StageFailure{StageFailureKind::Io, fmt::format("Failed to write {} {} manifest: {}", parts.manifest_label,
                                                          which, error.to_string())};
  };

  auto running = parts.write_manifest(StageManifestOutcome::running(), {started, {}, {}});
  // Nothing has run yet. `manifest_written` is left alone, so an older manifest in the directory
  // is not annotated with this call's time.
  if (!running) {
    const StageFailure failure = manifest_failure("running", running.error());
    log_stage_failed_io(parts.output_dir, parts.stage, failure.message);
    return std::unexpected(parts.report(failure));
  }
  manifest_written = true;

  if (auto worked = parts.work(); !worked) {
    // Taken before the failed manifest is written, so the duration covers the work and not the
    // reporting.
    const auto timing = timing_now();
    parts.write_failed(worked.error(), timing);
    log_stage_failed(parts.output_dir, parts.stage, worked.error(), *timing.duration_ms);
    return std::unexpected(parts.report(worked.error()));
  }

  const auto timing = timing_now();
  // If this write fails, the stage returns an io failure although its work succeeded, and neither
  // the done event nor the completed log line follows. `manifest_written` stays true from the
  // running manifest.
  KORVANE_ASSIGN_OR_RETURN_WITH(auto completed, parts.write_manifest(StageManifestOutcome::completed(), timing),
                                [&](const Error& e) { return parts.report(manifest_failure("completion", e)); });
  parts.done(completed, *timing.duration_ms);
  log_stage_completed(parts.output_dir, parts.stage, completed, *timing.duration_ms);
  return completed;
}

}  // namespace korvane
