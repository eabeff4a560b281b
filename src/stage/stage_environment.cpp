#include "stage/stage_environment.h"

#include <system_error>

#include <fmt/format.h>

namespace korvane {

StepError step_not_available(std::string_view what) {
  return StepError{fmt::format("{} is not available yet in this build", what), StageFailureKind::Internal};
}

namespace {

PrepareStep unavailable(std::string name) {
  return PrepareStep{name, [name](PrepareStepContext&) -> StepResult {
                       return std::unexpected(step_not_available(name));
                     }};
}

}  // namespace

std::vector<PrepareStep> prepare_step_table(const RunManifestHooks& run_manifest_hooks) {
  std::vector<PrepareStep> table;
  // The register re-rooting through the raw-data catalogue belongs to the
  // shared runtime; until it is linked here the configuration passes as it is.
  table.push_back({"resolve source catalog", [](PrepareStepContext&) -> StepResult { return {}; }});
  table.push_back({"create output directory", [](PrepareStepContext& ctx) -> StepResult {
                     std::error_code ec;
                     std::filesystem::create_directories(ctx.output_dir, ec);
                     if (ec) {
                       return std::unexpected(StepError{fmt::format("failed to create output directory {}: {}",
                                                                    ctx.output_dir.string(), ec.message())});
                     }
                     return {};
                   }});
  for (const char* name :
       {"validate source paths", "build population artifacts", "build cohort base", "read cohort person ids",
        "build mfr child birth facts", "build vnds person summary", "build death outputs", "build cohort censoring",
        "load lpr cache", "write lpr cache artifacts", "write cost placeholder", "check lpr3 evidence routes",
        "build kvr outcomes"}) {
    table.push_back(unavailable(name));
  }
  table.push_back({"write prepare run manifest", [hooks = run_manifest_hooks](PrepareStepContext& ctx) -> StepResult {
                     if (!hooks.inventory || !hooks.write_readmes) {
                       return std::unexpected(step_not_available("write prepare run manifest"));
                     }
                     auto written = write_prepare_run_manifest(ctx.config, ctx.output_dir, hooks);
                     if (!written) return std::unexpected(StepError{written.error().to_string()});
                     return {};
                   }});
  return table;
}

bool replace_prepare_step(std::vector<PrepareStep>& table, std::string_view name,
                          std::function<StepResult(PrepareStepContext&)> run) {
  for (auto& step : table) {
    if (step.name == name) {
      step.run = std::move(run);
      return true;
    }
  }
  return false;
}

const StageEnvironment& default_stage_environment() {
  static const StageEnvironment env = [] {
    StageEnvironment e;
    e.services = &default_stage_services();
    e.load_config = default_stage_config_loader();
    e.prepare_steps = prepare_step_table(program_run_manifest_hooks());
    e.run_analysis = [](const StageConfig&, const std::string&, const std::string&) -> StepResult {
      return std::unexpected(step_not_available("the latent class analysis"));
    };
    return e;
  }();
  return env;
}

}  // namespace korvane
