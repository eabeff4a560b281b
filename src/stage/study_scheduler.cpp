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
  std::optional<PrepareStageOutput> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<PrepareStageOutput> value_;
};

}  // namespace

StudyStageRunners default_study_stage_runners(const StageEnvironment& env) {
  StudyStageRunners runners;
  runners.prepare = [&env](const PrepareStageArgs& a) -> std::expected<PrepareStageOutput, Error> {
    auto r = run_prepare_stage(a, env);
    if (!r) return std::unexpected(r.error().error);
    return std::move(*r);
  };
  runners.analysis = [&env](const AnalysisStageRequest& request) -> Status {
    auto r = run_analysis_stage(request, env);
    if (!r) return std::unexpected(r.error().error);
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
    return fail(fmt::format("invalid study stage graph: {}", graph_error.display()));
  }
  ExecutionPlan plan;
  ExecutionPlanError plan_error;
  if (!graph.plan({"analysis", "prepare"}, disabled, forced, resume_skip, plan, &plan_error)) {
    return fail(fmt::format("failed to build study stage plan: {}", plan_error.display()));
  }

  std::set<std::string> pending(plan.run_order.begin(), plan.run_order.end());
  std::set<std::string> completed(plan.skipped.begin(), plan.skipped.end());

  auto run_stage = [&](const std::string& id) -> Status {
    if (id == "prepare") {
      auto output = runners.prepare(PrepareStageArgs{args.config_path, args.log_level, args.print_plan, args.strict});
      if (!output) return std::unexpected(output.error());
      slot.store(std::move(*output));
      return {};
    }
    if (id == "analysis") {
      auto prepared = slot.load();
      if (!prepared) return fail("results stage missing prepare output in study");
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

  while (!pending.empty()) {
    std::vector<std::string> ready;
    for (const auto& id : pending) {
      std::vector<std::string> deps;
      if (!graph.dependencies(id, deps)) continue;
      bool satisfied = std::all_of(deps.begin(), deps.end(), [&](const auto& d) { return completed.contains(d); });
      if (satisfied) ready.push_back(id);
    }
    if (ready.empty()) {
      return fail(fmt::format("study scheduler stalled with unresolved pending stages: {}",
                              join_strings(std::vector<std::string>(pending.begin(), pending.end()), ", ")));
    }
    for (const auto& id : ready) {
      auto ran = run_stage(id);
      if (!ran) {
        return fail(fmt::format("study scheduler failed in stage '{}': {}", id, ran.error().to_string()));
      }
      completed.insert(id);
      pending.erase(id);
    }
  }
  return {};
}

}  // namespace korvane
