#include "stage/prepare_stage.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_group.h>

#include "runtime/atomic_file.h"
#include "runtime/logging.h"
#include "stage/input_stamps.h"
#include "runtime/text.h"
#include "stage/orchestrator_log.h"
#include "stage/stage_lifecycle.h"

namespace korvane {
namespace {

constexpr std::string_view kStage = "prepare";

StageFailure config_failure(const Error& error) { return StageFailure{StageFailureKind::Config, error.to_string()}; }

using Clock = std::chrono::steady_clock;

// Clears the thread's current-stage slot on every way out of the driver.
struct CurrentStageGuard {
  StageServices& services;
  ~CurrentStageGuard() { services.clear_current_stage_metrics(); }
};

// Wall and CPU time of the process and its peak resident memory so far, for
// the per-step lines of long runs.
struct StepUsage {
  std::int64_t wall_ms = 0;
  std::int64_t cpu_ms = 0;
  std::int64_t peak_rss_kb = 0;
};

StepUsage step_usage_now() {
  StepUsage u;
  u.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    u.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    u.peak_rss_kb = usage.ru_maxrss;
  }
  return u;
}

// Runs one step and logs its usage. Steps side by side each count the
// process's CPU time and peak while they ran, the others' included.
StepResult run_step(const PrepareStep& step, PrepareStepContext& context) {
  const StepUsage before = step_usage_now();
  auto result = step.run ? step.run(context) : StepResult(std::unexpected(step_not_available(step.name)));
  const StepUsage after = step_usage_now();
  std::vector<LogField> fields = {{"step", step.name},
                                  {"wall_ms", after.wall_ms - before.wall_ms},
                                  {"cpu_ms", after.cpu_ms - before.cpu_ms},
                                  {"peak_rss_mb", after.peak_rss_kb / 1024}};
  if (step.group != 0) fields.push_back({"side_by_side", true});
  KORVANE_LOG(LogLevel::Info, "korvane::prepare", result ? "prepare step done" : "prepare step failed", fields);
  return result;
}

// Runs the steps of one group (or one step alone): each lane's steps in
// order, the lanes side by side on the worker pool. A lane stops at its
// first failure; the steps after it have no result.
std::vector<std::optional<StepResult>> run_side_by_side(std::span<const PrepareStep> steps,
                                                        PrepareStepContext& context) {
  std::vector<std::optional<StepResult>> results(steps.size());
  std::vector<int> lanes;
  for (const PrepareStep& step : steps) {
    if (std::find(lanes.begin(), lanes.end(), step.lane) == lanes.end()) lanes.push_back(step.lane);
  }
  const auto run_lane = [&](int lane) {
    for (std::size_t k = 0; k < steps.size(); ++k) {
      if (steps[k].lane != lane) continue;
      results[k] = run_step(steps[k], context);
      if (!*results[k]) return;
    }
  };
  if (lanes.size() == 1) {
    run_lane(lanes.front());
    return results;
  }
  tbb::task_group group;
  for (std::size_t l = 1; l < lanes.size(); ++l) group.run([&, lane = lanes[l]] { run_lane(lane); });
  try {
    run_lane(lanes.front());
  } catch (...) {
    group.wait();
    throw;
  }
  group.wait();
  return results;
}

bool resume_enabled_for_prepare(const StageConfig& config, bool strict, bool forced) {
  if (forced) return false;
  return strict || config.resume_prepare_stage.value_or(true);
}

// The manifest path to reuse, nothing when the stage must run, or a failure.
std::expected<std::optional<std::filesystem::path>, StageFailure> check_prepare_resume(
    const std::filesystem::path& output_dir, const std::filesystem::path& config_path, const std::string& digest,
    const std::string& source_mode, const std::string& profile_id, bool strict, const InputStamps* inputs,
    StageServices& ui) {
  auto path = output_dir / kPrepareManifestName;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  auto read = PrepareStageManifest::read(path);
  if (!read) {
    return std::unexpected(StageFailure{
        StageFailureKind::Io, fmt::format("Failed to inspect prepare resume manifest: {}", read.error().to_string())});
  }
  if (!*read) return std::nullopt;
  const auto& m = **read;
  bool match = m.config_sha256 && *m.config_sha256 == digest &&
               m.metadata.manifest_schema_version == kManifestSchemaVersion &&
               m.metadata.orchestrator_version == kOrchestratorVersion &&
               m.config_path == canonical_path_text(config_path) && m.forced_steps == prepare_step_words() &&
               m.source_mode && *m.source_mode == source_mode && m.profile_id && *m.profile_id == profile_id &&
               m.metadata.status == StageStatus::Completed;
  // The register files must also be the ones the completed run read.
  if (match && inputs != nullptr) {
    if (auto change = input_change_since(output_dir / kPrepareInputsName, *inputs)) {
      ui.log(StageLogLevel::Info, fmt::format("Prepare inputs differ from the completed run's ({})", *change));
      match = false;
    }
  }
  // And its outputs still there as it wrote them: a prepared table deleted
  // or cut short since is made again, not left for the results to fail on.
  if (match) {
    if (auto change = output_change_since(output_dir / kPrepareInputsName, output_dir)) {
      ui.log(StageLogLevel::Info, fmt::format("Prepare outputs differ from the completed run's ({})", *change));
      match = false;
    }
  }
  if (match) return path;
  if (strict) {
    return std::unexpected(StageFailure{StageFailureKind::Validation,
                                        "Strict resume policy requires an exact prepare manifest match; found "
                                        "incompatible existing manifest."});
  }
  return std::nullopt;
}

}  // namespace

Result<LoadedStageConfig> load_stage_config(const std::filesystem::path& config_path, const StageConfigLoader& load) {
  KORVANE_ASSIGN_OR_RETURN(auto bytes, read_pipeline_config_bytes(config_path));
  if (!load) return fail("configuration loading is not available in this build");
  KORVANE_ASSIGN_OR_RETURN(auto config, load(config_path, bytes));
  return LoadedStageConfig{std::move(config), config_digest_of_bytes(bytes)};
}

std::expected<PrepareStageOutput, StageFailure> run_prepare_pipeline(const PrepareStageArgs& args,
                                                                     const StageEnvironment& env,
                                                                     StageDriverRecord* record,
                                                                     const LoadedStageConfig* preloaded) {
  StageServices& ui = *env.services;
  StageDriverRecord scratch;
  if (record == nullptr) record = &scratch;

  // 1. Configuration, and the digest of the same bytes.
  LoadedStageConfig loaded;
  if (preloaded != nullptr) {
    loaded = *preloaded;
  } else {
    KORVANE_ASSIGN_OR_RETURN_WITH(loaded, load_stage_config(args.config_path, env.load_config), config_failure);
  }
  StageConfig config = std::move(loaded.config);
  const std::string& digest = loaded.sha256;
  // 2. The prepare stage always runs its whole step sequence.
  config.has_pipeline = true;
  config.steps = prepare_step_words();
  const std::filesystem::path output_dir = config.report_output_dir;

  // 3-4. Logging and run metrics.
  ui.init_logging(config, args.log_level);
  std::unique_ptr<StageMetricsRun> metrics = ui.start_metrics(kStage, args.config_path, output_dir);
  ui.set_current_stage_metrics(kStage, output_dir);
  CurrentStageGuard guard{ui};

  // 6. Derived values.
  const std::string source_mode = config.source_mode();
  const std::string& profile_id = config.profile_id;
  const std::vector<std::string> forced = filter_force_steps(config.force_steps, prepare_step_words());
  const bool resume_enabled = resume_enabled_for_prepare(config, args.strict, !forced.empty());
  auto path_row = [&](std::string key, const std::filesystem::path& p) {
    return StatusRow{std::move(key), ui.display_path(p)};
  };
  const StatusRow resume_row{"resume", resume_enabled ? "true" : "false"};

  // 7. Start event.
  if (!args.print_plan) {
    std::vector<StatusRow> rows = {path_row("config", args.config_path), path_row("output", output_dir), resume_row,
                                   {"source", source_mode}, {"profile", profile_id}};
    if (!forced.empty()) rows.push_back({"force_steps", join_strings(forced, ",")});
    ui.emit_event(kStage, "start", rows);
  }
  // 8. Configuration banner.
  {
    std::vector<StatusRow> rows = {{"scope", "config"}};
    for (auto& row : ui.config_banner_rows(config, args.config_path)) rows.push_back(std::move(row));
    ui.emit_event(kStage, "plan", rows);
  }
  // The register files this run reads, as they are now.
  std::optional<InputStamps> input_stamps;
  if (env.prepare_inputs) input_stamps = stamp_input_files(env.prepare_inputs(config));
  // 9. Resume check.
  std::optional<std::filesystem::path> reuse;
  if (resume_enabled) {
    KORVANE_ASSIGN_OR_RETURN(reuse, check_prepare_resume(output_dir, args.config_path, digest, source_mode, profile_id,
                                                         args.strict, input_stamps ? &*input_stamps : nullptr, ui));
  }
  // 10. Action.
  const std::string action = reuse ? "resume" : !forced.empty() ? "execute_forced" : "execute";
  const std::filesystem::path manifest_path = output_dir / kPrepareManifestName;

  // 11. Plan only.
  if (args.print_plan) {
    ui.emit_event(kStage, "plan",
                  {path_row("config", args.config_path), path_row("output", output_dir),
                   {"steps", join_strings(prepare_step_words(), ",")}, resume_row, {"action", action},
                   {"source", source_mode}, {"profile", profile_id}});
    if (reuse) ui.emit_event(kStage, "plan", {path_row("manifest", *reuse)});
    log_stage_print_plan(output_dir, kStage);
    if (metrics) std::exchange(metrics, nullptr)->finish("print_plan", std::nullopt, std::nullopt);
    return PrepareStageOutput{output_dir.string(), manifest_path};
  }
  // Leftovers of killed runs go whether this run resumes or runs: a run
  // killed after its manifest was written (while writing its run record)
  // leaves temporaries beside outputs that the next run resumes.
  remove_stale_temporaries(output_dir);
  // 12. Resumed.
  if (reuse) {
    ui.emit_event(kStage, "resume", {path_row("manifest", *reuse), path_row("output", output_dir)});
    ui.log(StageLogLevel::Info, fmt::format("Prepare stage resumed from existing manifest: {}", reuse->string()));
    log_stage_resumed(output_dir, kStage, *reuse);
    if (metrics) std::exchange(metrics, nullptr)->finish("resumed", std::nullopt, std::nullopt);
    return PrepareStageOutput{output_dir.string(), manifest_path};
  }

  // 13. Run.
  const std::filesystem::path run_manifest_path = output_dir / kRunManifestName;
  PrepareManifestInputs inputs{output_dir,           args.config_path, digest, run_manifest_path, prepare_step_words(),
                               prepare_required_analysis_inputs(), source_mode, profile_id};
  StageRunParts parts;
  parts.stage = kStage;
  parts.manifest_label = kStage;
  parts.output_dir = output_dir;
  parts.write_manifest = [&](const StageManifestOutcome& outcome, const StageExecutionMetadata& timing) {
    return PrepareStageManifest::write(inputs, outcome, timing);
  };
  parts.work = [&]() -> std::expected<void, StageFailure> {
    PrepareStepContext context{config, output_dir, {}};
    // The input record of an earlier run no longer describes the outputs.
    std::error_code ignored;
    std::filesystem::remove(output_dir / kPrepareInputsName, ignored);
    const StepUsage start = step_usage_now();
    const auto& steps = env.prepare_steps;
    for (std::size_t first = 0; first < steps.size();) {
      std::size_t end = first + 1;
      if (steps[first].group != 0) {
        while (end < steps.size() && steps[end].group == steps[first].group) ++end;
      }
      const std::span<const PrepareStep> group(steps.data() + first, end - first);
      const std::vector<std::optional<StepResult>> results = run_side_by_side(group, context);
      for (std::size_t k = 0; k < results.size(); ++k) {
        if (!results[k] || *results[k]) continue;
        const StepError& error = results[k]->error();
        StageFailure failure{error.kind, fmt::format("Prepare pipeline failed: {}", error.message)};
        ui.log(StageLogLevel::Error, failure.message);
        release_prepare_run_state(context.run);
        return std::unexpected(failure);
      }
      first = end;
    }
    const StepUsage done = step_usage_now();
    KORVANE_LOG(LogLevel::Info, "korvane::prepare", "prepare steps done",
                {{"wall_ms", done.wall_ms - start.wall_ms},
                 {"cpu_ms", done.cpu_ms - start.cpu_ms},
                 {"peak_rss_mb", done.peak_rss_kb / 1024}});
    release_prepare_run_state(context.run);
    if (input_stamps) {
      input_stamps->outputs = stamp_output_files(output_dir, stage_role_folders("prepare"));
      // Without the record the next run simply runs again.
      if (auto written = write_input_stamps(output_dir / kPrepareInputsName, *input_stamps); !written) {
        ui.log(StageLogLevel::Warn, fmt::format("Failed to record the prepare inputs: {}", written.error().to_string()));
      }
    }
    return {};
  };
  parts.write_failed = [&](const StageFailure& failure, const StageExecutionMetadata& timing) {
    write_prepare_manifest(output_dir, args.config_path, digest, run_manifest_path, source_mode, profile_id, failure,
                           timing);
  };
  parts.done = [&](const std::filesystem::path& manifest, std::uint64_t duration_ms) {
    ui.emit_event(kStage, "done",
                  {{"study", "study_kvr_prepare"}, {"duration_ms", fmt::format("{}", duration_ms)},
                   path_row("output", output_dir), path_row("manifest", manifest)});
  };
  parts.report = [&](const StageFailure& failure) {
    print_resume_hint(ui, kStage, failure_rows(ui, failure, output_dir));
    if (metrics) {
      std::exchange(metrics, nullptr)
          ->finish("failure", stage_failure_kind_word(failure.kind), std::string_view(failure.message));
    }
    return failure;
  };
  KORVANE_ASSIGN_OR_RETURN(auto completed, run_stage_parts(parts, record->manifest_written));

  // 14. Completion.
  if (!metrics) {
    // A completed run must still hold the collector it started.
    std::fputs("stage_metrics must exist on non-short-circuit success\n", stderr);
    std::abort();
  }
  std::exchange(metrics, nullptr)->finish("success", std::nullopt, std::nullopt);
  return PrepareStageOutput{output_dir.string(), completed};
}

std::expected<PrepareStageOutput, StageRunError> run_prepare_stage(const PrepareStageArgs& args,
                                                                   const StageEnvironment& env) {
  KORVANE_ASSIGN_OR_RETURN_WITH(auto loaded, load_stage_config(args.config_path, env.load_config), config_run_error);
  const std::filesystem::path output_dir = loaded.config.report_output_dir;

  const auto start = Clock::now();
  StageDriverRecord record;
  auto result = run_prepare_pipeline(args, env, &record, &loaded);
  const DurationMs elapsed = elapsed_ms(start);

  if (auto error = finish_stage_call(*env.services, output_dir, kStage, elapsed, record.manifest_written,
                                     result ? nullptr : &result.error(), annotate_prepare_manifest)) {
    return std::unexpected(StageRunError{error->to_error(), std::move(*error)});
  }
  return std::move(*result);
}

}  // namespace korvane
