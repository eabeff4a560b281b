/*
 * Builds a two-node graph in which analysis depends on prepare, asks it for a plan, then runs the
 * planned ids in rounds until none is pending. Each round hands the ids whose dependencies are
 * complete to the runner callbacks. What prepare returns is parked in a slot local to the call and
 * read back when analysis starts. A graph, plan or stage failure comes back as error text and ends
 * the call.
 */
#include "stage/study_scheduler.h"

#include <mutex>

#include <fmt/format.h>

#include "runtime/text.h"

namespace korvane {
namespace {

// The prepare stage's output, handed to the analysis stage.
class PrepareOutputSlot {
 public:
  void store(PrepareStageOutput output) {
    std::lock_guard lock(mutex_);
    value_ = std::move(output);
  }
  // Returns a copy, so the lock is released before the caller uses the result; empty until store()
  // has run.
  std::optional<PrepareStageOutput> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<PrepareStageOutput> value_;
};

}  // namespace

std::optional<StudyStage> study_stage_from_id(std::string_view id) {
  if (id == "prepare") return StudyStage::Prepare;
  if (id == "analysis") return StudyStage::Analysis;
  return std::nullopt;
}

StudySchedulerError StudySchedulerError::stalled(std::vector<std::string> pending) {
  StudySchedulerError e;
  e.kind = Kind::Stalled;
  e.pending = std::move(pending);
  return e;
}

StudySchedulerError StudySchedulerError::stage_failed(std::string stage, std::string error) {
  StudySchedulerError e;
  e.kind = Kind::StageFailed;
  e.stage = std::move(stage);
  e.stage_error = std::move(error);
  return e;
}

std::string StudySchedulerError::display() const {
  if (kind == Kind::Stalled) {
    return fmt::format("study scheduler stalled with unresolved pending stages: {}", join_strings(pending, ", "));
  }
  return fmt::format("study scheduler failed in stage '{}': {}", stage, stage_error);
}

Error invalid_stage_graph_error(const ExecutionGraphError& error) {
  return Error(fmt::format("invalid study stage graph: {}", error.display()));
}

Error stage_plan_error(const ExecutionPlanError& error) {
  return Error(fmt::format("failed to build study stage plan: {}", error.display()));
}

Error missing_prepare_output_error() { return Error("results stage missing prepare output in study"); }

StudyStageRunners default_study_stage_runners(const StageEnvironment& env) {
  StudyStageRunners runners;
  // The lambda keeps a reference to `env`, so the environment must outlive the returned runners. A
  // stage's error goes through run_error_cause to become the Error this signature needs.
  runners.prepare = [&env](const PrepareStageArgs& a) -> std::expected<PrepareStageOutput, Error> {
    KORVANE_ASSIGN_OR_RETURN_WITH(auto output, run_prepare_stage(a, env), run_error_cause);
    return output;
  };
  runners.analysis = [&env](const AnalysisStageRequest& request) -> Status {
    KORVANE_RETURN_IF_ERROR_WITH(run_analysis_stage(request, env), run_error_cause);
    return {};
  };
  return runners;
}

Status run_study_stages(const StudyStageArgs& args, const StudyStageRunners& runners) {
  return run_study_stages_with_sets(args, runners, {}, {}, {});
}

Status run_study_stages_with_sets(const StudyStageArgs& args, const StudyStageRunners& runners,
                                  const std::set<std::string>& disabled, const std::set<std::string>& forced,
                                  const std::set<std::string>& resume_skip) {
  PrepareOutputSlot slot;

  ExecutionGraph graph;
  ExecutionGraphError graph_error;
  if (!graph.add_node("prepare", &graph_error) || !graph.add_node("analysis", &graph_error) ||
      !graph.add_dependency("prepare", "analysis", &graph_error)) {
    return fail(invalid_stage_graph_error(graph_error));
  }
  ExecutionPlan plan;
  ExecutionPlanError plan_error;
  if (!graph.plan({"analysis", "prepare"}, disabled, forced, resume_skip, plan, &plan_error)) {
    return fail(stage_plan_error(plan_error));
  }

  std::set<std::string> pending(plan.run_order.begin(), plan.run_order.end());
  // Skipped ids count as complete from the start, so they do not block the stages that depend on
  // them.
  std::set<std::string> completed(plan.skipped.begin(), plan.skipped.end());

  auto run_stage = [&](const std::string& id) -> Status {
    const auto stage = study_stage_from_id(id);
    if (stage == StudyStage::Prepare) {
      KORVANE_ASSIGN_OR_RETURN(auto output, runners.prepare(PrepareStageArgs{args.config_path, args.log_level,
                                                                             args.print_plan, args.strict}));
      slot.store(std::move(output));
      return {};
    }
    if (stage == StudyStage::Analysis) {
      auto prepared = slot.load();
      // Only a prepare run within this same call fills the slot. If prepare was skipped by the
      // plan, analysis becomes ready with an empty slot and ends here, which the loop below
      // reports as a failed analysis stage.
      if (!prepared) return fail(missing_prepare_output_error());
      AnalysisStageRequest request;
      request.config_path = args.config_path;
      request.analysis_args = args.analysis_args;
      request.analysis_input_dir = std::filesystem::path(prepared->output_dir);
      request.analysis_output_dir = args.analysis_output_dir;
      request.print_plan = args.print_plan;
      request.strict = args.strict;
      request.prepare_manifest_path = prepared->manifest_path;
      request.log_level = args.log_level;
      return runners.analysis(request);
    }
    return fail(fmt::format("unexpected study stage id: {}", id));
  };

  // With both stages planned, the first round finds only prepare ready and the second finds
  // analysis. The set yields "analysis" first, so it is the dependency check, not the order of
  // ids, that holds analysis back.
  while (!pending.empty()) {
    std::vector<std::string> ready;
    for (const auto& id : pending) {
      std::vector<std::string> deps;
      if (!graph.dependencies(id, deps)) continue;
      bool satisfied = std::all_of(deps.begin(), deps.end(), [&](const auto& d) { return completed.contains(d); });
      if (satisfied) ready.push_back(id);
    }
    // Nothing ready means no later round could differ, so stopping here keeps the loop from
    // spinning forever. An id whose dependency lookup fails also ends up here.
    if (ready.empty()) {
      return fail(StudySchedulerError::stalled(std::vector<std::string>(pending.begin(), pending.end())).display());
    }
    // Iterating over the separate `ready` vector allows erasing from `pending` inside the loop.
    for (const auto& id : ready) {
      auto ran = run_stage(id);
      if (!ran) {
        return fail(StudySchedulerError::stage_failed(id, ran.error().to_string()).display());
      }
      completed.insert(id);
      pending.erase(id);
    }
  }
  return {};
}

}  // namespace korvane
