#include "stage/analysis_stage.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "runtime/atomic_file.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "stage/input_stamps.h"
#include "stage/orchestrator_log.h"
#include "stage/run_manifest.h"
#include "stage/stage_lifecycle.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

bool exists_path(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

}  // namespace

const std::vector<std::string>& analysis_required_artifacts() {
  static const std::vector<std::string> names = {"cohort/cohort_base", "cohort/cohort_censoring",
                                                 "cohort/mfr_child_birth_fact", "lpr/lpr_unified_episodes",
                                                 "kvr/kvr_results"};
  return names;
}

std::string shell_quote_word(std::string_view word) {
  if (word.empty()) return "";
  bool plain = true;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("+-./:=_").find(c) != std::string_view::npos;
    plain = plain && ok;
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::expected<std::optional<std::filesystem::path>, StageFailure> check_analysis_resume(
    const std::filesystem::path& output_dir, const AnalysisManifestInputs& expected, bool resume_enabled,
    bool strict, const InputStamps* inputs, StageServices& ui) {
  if (!resume_enabled) return std::nullopt;
  auto path = output_dir / kAnalysisManifestName;
  auto read = AnalysisStageManifest::read(path);
  if (!read) {
    return std::unexpected(StageFailure{
        StageFailureKind::Io, fmt::format("Failed to inspect analysis resume manifest: {}", read.error().to_string())});
  }
  if (!*read) return std::nullopt;
  const auto& m = **read;
  bool prepare_matches = expected.prepare_manifest_path
                             ? (m.prepare_manifest_path &&
                                *m.prepare_manifest_path == canonical_path_text(*expected.prepare_manifest_path))
                             : !m.prepare_manifest_path;
  bool match = m.config_sha256 && *m.config_sha256 == expected.config_sha256 &&
               m.metadata.manifest_schema_version == kManifestSchemaVersion &&
               m.metadata.orchestrator_version == kOrchestratorVersion &&
               m.config_path == canonical_path_text(expected.config_path) &&
               m.input_dir == canonical_path_text(expected.input_dir) &&
               m.output_dir == canonical_path_text(expected.output_dir) && m.source_mode == expected.source_mode &&
               m.profile_id == expected.profile_id && m.command_bin == expected.command_bin &&
               m.command_args == expected.command_args && m.metadata.status == StageStatus::Completed &&
               prepare_matches;
  // The prepared tables must also be the ones the completed run read.
  if (match && inputs != nullptr) {
    if (auto change = input_change_since(output_dir / kAnalysisInputsName, *inputs)) {
      ui.log(StageLogLevel::Info, fmt::format("Analysis inputs differ from the completed run's ({})", *change));
      match = false;
    }
  }
  // And its outputs still there as it wrote them: a table or chart deleted
  // or cut short since is made again.
  if (match) {
    if (auto change = output_change_since(output_dir / kAnalysisInputsName, output_dir)) {
      ui.log(StageLogLevel::Info, fmt::format("Analysis outputs differ from the completed run's ({})", *change));
      match = false;
    }
  }
  if (match) return path;
  // A completed run under another profile is simply superseded.
  if (m.metadata.status == StageStatus::Completed && m.profile_id && m.profile_id != expected.profile_id) {
    return std::nullopt;
  }
  if (strict) {
    return std::unexpected(StageFailure{StageFailureKind::Validation,
                                        "Strict resume policy requires an exact analysis manifest match; found "
                                        "incompatible existing manifest."});
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, StageFailure> run_analysis_core(const AnalysisStageContext& ctx,
                                                                     const AnalysisInvocation& inv,
                                                                     const StageEnvironment& env,
                                                                     StageDriverRecord* record) {
  StageServices& ui = *env.services;
  StageDriverRecord scratch;
  if (record == nullptr) record = &scratch;
  const auto& out_dir = inv.output_dir;
  const auto& in_dir = inv.input_dir;

  // 1. Derived values.
  const StatusRow mode_row{"mode", ctx.mode};
  const StatusRow scope_row{"scope", "[analysis]"};
  std::vector<std::string> command_args = {"--input-dir", in_dir.string(), "--output-dir", out_dir.string()};
  command_args.insert(command_args.end(), inv.args.begin(), inv.args.end());
  AnalysisManifestInputs expected{out_dir,          ctx.config_path, ctx.config_sha256, in_dir,
                                  "korvane_cli",    command_args,    ctx.source_mode,   ctx.profile_id,
                                  ctx.prepare_manifest_path};

  // The prepared tables this run reads, as they are now. Outputs of the
  // analysis itself are left out, should they lie under its input directory
  // (its output folders inside, or the two stages sharing one directory).
  std::optional<InputStamps> inputs;
  if (env.analysis_inputs) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    const auto out_canonical = std::filesystem::weakly_canonical(out_dir, ec);
    const auto own_folders = stage_role_folders("results");
    for (auto& file : env.analysis_inputs(in_dir)) {
      std::error_code file_ec;
      const auto rel = std::filesystem::weakly_canonical(file, file_ec).lexically_relative(out_canonical);
      if (!ec && !file_ec && !rel.empty() &&
          std::find(own_folders.begin(), own_folders.end(), rel.begin()->string()) != own_folders.end()) {
        continue;
      }
      files.push_back(std::move(file));
    }
    inputs = stamp_input_files(files);
  }

  // 2. Resume decision.
  KORVANE_ASSIGN_OR_RETURN(
      const std::optional<std::filesystem::path> reuse,
      check_analysis_resume(out_dir, expected, ctx.resume_enabled, ctx.strict, inputs ? &*inputs : nullptr, ui));

  // 3. Action, plan and resume banner.
  std::string action = "resume";
  if (!reuse) {
    action = "analysis_core";
    for (const auto& word : command_args) action += " " + shell_quote_word(word);
  }
  auto path_row = [&](std::string key, const std::filesystem::path& p) {
    return StatusRow{std::move(key), ui.display_path(p)};
  };
  if (ctx.print_plan) {
    ui.emit_event(ctx.stage, "plan",
                  {path_row("config", ctx.config_path), path_row("input", in_dir), path_row("output", out_dir),
                   {"resume", ctx.resume_enabled ? "true" : "false"}, {"action", action},
                   {"source", ctx.source_mode}, {"profile", ctx.profile_id}, mode_row});
    if (reuse) ui.emit_event(ctx.stage, "plan", {path_row("manifest", *reuse)});
    log_stage_print_plan(out_dir, ctx.stage);
    return out_dir;
  }
  // Leftovers of killed runs go whether this invocation resumes or runs (a
  // run killed after its manifest was written leaves them beside outputs
  // that the next run resumes).
  remove_stale_temporaries(out_dir);
  if (reuse) {
    ui.emit_event(ctx.stage, "resume", {path_row("manifest", *reuse), path_row("output", out_dir), scope_row});
    ui.log(StageLogLevel::Info, fmt::format("Analysis invocation resumed from existing manifest: {}", reuse->string()));
    log_stage_resumed(out_dir, ctx.stage, *reuse);
    return out_dir;
  }

  // 4-8. Start, the prepared-input checks, the analysis and completion.
  AnalysisManifestInputs recorded = expected;
  StageRunParts parts;
  parts.stage = ctx.stage;
  parts.manifest_label = "analysis";
  parts.output_dir = out_dir;
  parts.write_manifest = [&](const StageManifestOutcome& outcome, const StageExecutionMetadata& timing) {
    return AnalysisStageManifest::write(expected, outcome, timing);
  };
  parts.work = [&]() -> std::expected<void, StageFailure> {
    std::error_code ignored;
    std::filesystem::remove(out_dir / kAnalysisInputsName, ignored);
    // 5. First prepared-artifact check, with the fallback to a bare file name.
    std::vector<std::string> missing;
    for (const auto& name : missing_prepare_artifacts(in_dir, analysis_required_artifacts())) {
      auto slash = name.rfind('/');
      auto base = slash == std::string::npos ? name : name.substr(slash + 1);
      if (!exists_path(in_dir / base)) missing.push_back(name);
    }
    if (!missing.empty()) {
      recorded.command_bin = "invalid_analysis_args";
      recorded.command_args = inv.args;
      return std::unexpected(StageFailure{StageFailureKind::Execution,
                                          fmt::format("missing required prepare artifacts in {}: {}", in_dir.string(),
                                                      join_strings(missing, ", "))});
    }
    // 6. Second prepared-input check.
    auto absent = missing_prepare_artifacts(in_dir, ctx.required_artifacts);
    if (!absent.empty()) {
      std::vector<std::string> resolved;
      for (const auto& name : absent) resolved.push_back((in_dir / name).string());
      return std::unexpected(
          StageFailure{StageFailureKind::Validation,
                       fmt::format("Missing {} required {} in {}: {} (resolved: {})", absent.size(), "analysis inputs",
                                   in_dir.string(), join_strings(absent, ", "), join_strings(resolved, ", "))});
    }
    // The prepared tables of a prepare run that did not complete may be
    // partly that run's and partly an earlier one's: no model is fitted to
    // them.
    if (auto prepared = PrepareStageManifest::read(in_dir / kPrepareManifestName);
        prepared && *prepared && (*prepared)->metadata.status != StageStatus::Completed) {
      return std::unexpected(StageFailure{
          StageFailureKind::Validation,
          fmt::format("the prepared tables in {} are from a prepare run that did not complete ({} says \"{}\"); run "
                      "prepare again until it completes, then results",
                      in_dir.string(), kPrepareManifestName, stage_status_word((*prepared)->metadata.status))});
    }
    // 7. Output directory and the analysis.
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    if (ec) {
      return std::unexpected(StageFailure{StageFailureKind::Execution,
                                          fmt::format("failed to create analysis output directory {}: {}",
                                                      out_dir.string(), ec.message())});
    }
    StepResult analysed = env.run_analysis && ctx.config != nullptr
                              ? env.run_analysis(*ctx.config, in_dir.string(), out_dir.string())
                              : StepResult(std::unexpected(step_not_available("the latent class analysis")));
    if (!analysed) {
      return std::unexpected(StageFailure{analysed.error().kind,
                                          fmt::format("latent class analysis failed: {}", analysed.error().message)});
    }
    if (inputs) {
      inputs->outputs = stamp_output_files(out_dir, stage_role_folders("results"));
      // Without the record the next run simply runs again.
      if (auto written = write_input_stamps(out_dir / kAnalysisInputsName, *inputs); !written) {
        ui.log(StageLogLevel::Warn,
               fmt::format("Failed to record the analysis inputs: {}", written.error().to_string()));
      }
    }
    return {};
  };
  parts.write_failed = [&](const StageFailure& failure, const StageExecutionMetadata& timing) {
    (void)AnalysisStageManifest::write(recorded, StageManifestOutcome::failed(failure), timing);
  };
  parts.done = [&](const std::filesystem::path& manifest, std::uint64_t duration_ms) {
    ui.emit_event(ctx.stage, "done",
                  {scope_row, {"duration_ms", fmt::format("{}", duration_ms)}, path_row("output", out_dir),
                   path_row("manifest", manifest)});
  };
  parts.report = [&](const StageFailure& failure) {
    print_resume_hint(ui, ctx.stage,
                      {scope_row,
                       {"kind", std::string(stage_failure_kind_word(failure.kind))},
                       path_row("input", in_dir),
                       path_row("output", out_dir),
                       {"message", failure.message}});
    return failure;
  };
  KORVANE_RETURN_IF_ERROR(run_stage_parts(parts, record->manifest_written));
  return out_dir;
}

std::expected<std::filesystem::path, StageRunError> run_analysis_stage(const AnalysisStageRequest& request,
                                                                       const StageEnvironment& env) {
  constexpr std::string_view kStageName = "analysis";
  constexpr std::string_view kStageWord = "results";
  StageServices& ui = *env.services;

  // 1. Configuration, read once; the digest comes from the same bytes.
  KORVANE_ASSIGN_OR_RETURN_WITH(auto loaded, load_stage_config(request.config_path, env.load_config),
                                config_run_error);
  const StageConfig& config = loaded.config;

  // 2. The invocation and the stage directory: the invocation's output
  // directory, where its manifest and log lines are.
  AnalysisInvocation invocation{request.analysis_input_dir.value_or(config.analysis_input_dir),
                                request.analysis_output_dir.value_or(config.analysis_output_dir),
                                {}};
  const std::filesystem::path stage_dir = invocation.output_dir;
  const auto start = Clock::now();

  // 5-6. Fixed values.
  const std::string source_mode = config.source_mode();
  const bool resume_enabled = request.strict || config.resume_analysis_stage.value_or(true);
  const std::string policy = request.strict ? "strict" : "auto";

  // 7, 9. Logging and metrics.
  ui.init_logging(config, request.log_level);
  std::unique_ptr<StageMetricsRun> metrics = ui.start_metrics(kStageWord, request.config_path, invocation.output_dir);
  ui.set_current_stage_metrics(kStageWord, invocation.output_dir);

  // 10. Configuration banner.
  {
    std::vector<StatusRow> rows = {{"scope", "config"}};
    for (auto& row : ui.config_banner_rows(config, request.config_path)) rows.push_back(std::move(row));
    ui.emit_event(kStageWord, "plan", rows);
  }
  // 11. Start line.
  append_orchestrator_log(
      invocation.output_dir,
      fmt::format("{}:start config={} input={} output={} mode={} print_plan={} resume_stages={} resume_policy={} "
                  "invocations={}",
                  kStageWord, request.config_path.string(), invocation.input_dir.string(),
                  invocation.output_dir.string(), "latent_class", request.print_plan ? "true" : "false",
                  resume_enabled ? "true" : "false", policy, 1));
  // 12. Start event.
  if (!request.print_plan) {
    ui.emit_event(kStageWord, "start",
                  {{"config", ui.display_path(request.config_path)},
                   {"input", ui.display_path(invocation.input_dir)},
                   {"output", ui.display_path(invocation.output_dir)},
                   {"resume", resume_enabled ? "true" : "false"},
                   {"invocations", "1"}});
  }
  // 13. The invocation.
  AnalysisStageContext context;
  context.required_artifacts = analysis_required_artifacts();
  context.config_path = request.config_path;
  context.config_sha256 = loaded.sha256;
  context.source_mode = source_mode;
  context.profile_id = config.profile_id;
  context.prepare_manifest_path = request.prepare_manifest_path;
  context.resume_enabled = resume_enabled;
  context.strict = request.strict;
  context.print_plan = request.print_plan;
  context.config = &config;
  StageDriverRecord record;
  auto result = run_analysis_core(context, invocation, env, &record);
  if (metrics) {
    if (result) {
      metrics->finish("success", std::nullopt, std::nullopt);
    } else {
      metrics->finish("failure", stage_failure_kind_word(result.error().kind),
                      std::string_view(result.error().message));
    }
    metrics.reset();
  }
  ui.clear_current_stage_metrics();

  // 14. Report.
  const DurationMs elapsed = elapsed_ms(start);
  if (auto error = finish_stage_call(ui, stage_dir, kStageName, elapsed, record.manifest_written,
                                     result ? nullptr : &result.error(), annotate_analysis_manifest)) {
    return std::unexpected(StageRunError{error->to_error(), std::move(*error)});
  }
  return std::move(*result);
}

}  // namespace korvane
