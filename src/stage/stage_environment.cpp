/*
 * Builds the ordered table of prepare steps, the analysis call and the input file lists, and puts
 * them together as the program's stage environment. The steps share a PrepareStepContext: the
 * first one replaces its configuration, and later ones pass tables to each other through `run`
 * while their files go to the output directory. A missing value in `run` reaches the next
 * operation as a null pointer or an empty record. Table order matters, as values are filled, read
 * and then freed by successive steps. Failures come back as StepError, with kind Internal where an
 * operation cannot run at all.
 */
#include "stage/stage_environment.h"

#include <system_error>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "artifacts/artifact_catalog.h"
#include "artifacts/parquet_summary.h"
#include "config/source_catalog_pass.h"
#include "lca/analysis_step.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace korvane {

StepError step_error(Error cause) {
  // The text is taken before `cause` is moved into the result; the other way round it would be
  // read from a moved-from error.
  std::string message = cause.to_string();
  return StepError{std::move(message), StageFailureKind::Execution, std::move(cause)};
}

// Has no underlying Error, so `cause` stays empty, and the kind is Internal, not the default
// Execution.
StepError step_not_available(std::string_view what) {
  return StepError{fmt::format("{} is not available yet in this build", what), StageFailureKind::Internal};
}

namespace {

// A step that needs the loaded configuration; a stage view without one (only
// built by tests) cannot run it.
using ConfiguredStep = std::function<Status(const config::PipelineConfig&, PrepareStepContext&)>;

// Wraps a step so that it gets the configuration by reference, and turns its failed Status into a
// StepError. The name is copied into the closure as well, because the message for a missing
// configuration needs it at run time.
PrepareStep configured(std::string name, ConfiguredStep run) {
  return PrepareStep{name, [name, run = std::move(run)](PrepareStepContext& ctx) -> StepResult {
                       if (!ctx.config.full) {
                         return std::unexpected(step_not_available(name));
                       }
                       // `ctx.config.full` is read when the step runs, not when the table is
                       // built, so the step sees the record that "resolve source catalog" put
                       // there.
                       KORVANE_RETURN_IF_ERROR_WITH(run(*ctx.config.full, ctx), step_error);
                       return {};
                     }};
}

// `step` side by side with the other steps of `group`, in `lane`.
PrepareStep beside(PrepareStep step, int group, int lane) {
  step.group = group;
  step.lane = lane;
  return step;
}

// Steps run side by side: the birth facts and the vital status read the
// cohort's persons and fill the vital state while the LPR load reads the
// same persons and fills the contact cache. (The steps after the LPR load
// gain nothing side by side: each keeps the pool busy, and the LPR files
// hold the run's largest buffers.)
constexpr int kCohortAndLpr = 1;

// Passes an optional value to a step function as a pointer, null when absent. The pointer reaches
// into the optional, so it must not outlive a reset, move or background free of that value.
template <class T>
const T* ptr(const std::optional<T>& value) {
  return value ? &*value : nullptr;
}

// Frees `items` block by block as a task of `group`.
template <class T>
void release_items(tbb::task_group& group, std::vector<T>& items) {
  // The task holds a reference, so the list must stay in place until the group has been waited
  // for. The same goes for the overloads below.
  group.run([&items] { release_in_blocks(items); });
}

template <class T>
void release_items(tbb::task_group& group, std::optional<std::vector<T>>& items) {
  if (items) release_items(group, *items);
}

template <class T>
void release_items(tbb::task_group& group, lpr::HeldRecords<T>& items) {
  group.run([&items] { items.release(); });
}

template <class T>
void release_items(tbb::task_group& group, std::optional<lpr::HeldRecords<T>>& items) {
  if (items) release_items(group, *items);
}

// Frees a value that cannot be split (a hash table) as one task.
template <class T>
void release_whole(tbb::task_group& group, T& value) {
  // Swapping with an empty temporary hands the old table to that temporary, which frees it at the
  // end of the statement; clearing alone could keep the bucket memory.
  group.run([&value] { T().swap(value); });
}

}  // namespace

void release_prepare_run_state(PrepareRunState& run) {
  // Lets the frees that steps started earlier finish first, so that none is still running when
  // this function returns.
  run.freeing.wait();
  tbb::task_group group;
  if (run.lpr_cache) {
    lpr::LprCachePayload& cache = *run.lpr_cache;
    release_items(group, cache.contacts);
    release_items(group, cache.episodes);
    release_items(group, cache.lpr3_raw_contacts);
    release_items(group, cache.lpr2_diagnoses);
    release_items(group, cache.lpr3_diagnoses);
    release_whole(group, cache.lpr2_admission_index);
    if (cache.lpr3_contact_ids) release_whole(group, *cache.lpr3_contact_ids);
  }
  if (run.universe) release_whole(group, run.universe->person_ids);
  if (run.cohort_person_ids) release_whole(group, *run.cohort_person_ids);
  if (run.cohort_birth_dates) release_whole(group, *run.cohort_birth_dates);
  release_items(group, run.cohort_children);
  // The remaining values go together as one task beside the large ones.
  group.run([&run] {
    run.vnds.reset();
    run.deaths.reset();
    run.vital.reset();
  });
  // The tasks refer to members of `run`, so all must be done before the assignment below replaces
  // them. A task_group must also be waited for before it is destroyed.
  group.wait();
  run = PrepareRunState{};
}

// Supplies both hooks, since the manifest step refuses to run when either is unset.
RunManifestHooks program_run_manifest_hooks() {
  RunManifestHooks hooks;
  hooks.inventory = [](const std::filesystem::path& dir) -> Result<std::vector<OutputFileRecord>> {
    return artifacts::report_output_inventory(dir);
  };
  hooks.write_readmes = [](const std::filesystem::path& dir, const std::vector<std::string>& paths) -> Status {
    return artifacts::write_output_readmes(dir, paths);
  };
  return hooks;
}

// The order is part of the contract: each step may rely on the files and run state of those before
// it. Steps wrapped in `beside` share a group and must stay next to each other in the table,
// because a group is made of consecutive steps.
std::vector<PrepareStep> prepare_step_table(const RunManifestHooks& run_manifest_hooks) {
  std::vector<PrepareStep> table;
  table.push_back({"resolve source catalog", [](PrepareStepContext& ctx) -> StepResult {
                     // Done first so that every later step sees the resolved sources. Without a
                     // loaded configuration this succeeds and changes nothing; the next configured
                     // step then reports the error.
                     ctx.config = resolve_stage_source_catalog(ctx.config);
                     return {};
                   }});
  table.push_back({"create output directory", [](PrepareStepContext& ctx) -> StepResult {
                     std::error_code ec;
                     std::filesystem::create_directories(ctx.output_dir, ec);
                     // The error code decides, not the return value: create_directories also
                     // returns false when the directory was already there, which is fine here.
                     if (ec) {
                       return std::unexpected(StepError{fmt::format("failed to create output directory {}: {}",
                                                                    ctx.output_dir.string(), ec.message())});
                     }
                     return {};
                   }});
  table.push_back(configured("validate source paths", [](const config::PipelineConfig& cfg, PrepareStepContext&) {
    return population::validate_source_paths(cfg);
  }));
  table.push_back(
      configured("build population artifacts", [](const config::PipelineConfig& cfg, PrepareStepContext& ctx) -> Status {
        KORVANE_ASSIGN_OR_RETURN(auto built, population::build_population_artifacts(cfg, ctx.output_dir));
        // With no result the universe stays empty, and the cohort base step is given a null
        // pointer.
        if (built) ctx.run.universe = std::move(built->universe);
        return {};
      }));
  table.push_back(
      configured("build cohort base", [](const config::PipelineConfig& cfg, PrepareStepContext& ctx) -> Status {
        KORVANE_ASSIGN_OR_RETURN(auto built, cohort::build_cohort_base(cfg, ctx.output_dir, ptr(ctx.run.universe)));
        (void)built;
        // The universe served the cohort base alone.
        ctx.run.freeing.free(ctx.run.universe);
        return {};
      }));
  table.push_back(
      configured("read cohort person ids", [](const config::PipelineConfig&, PrepareStepContext& ctx) -> Status {
        KORVANE_ASSIGN_OR_RETURN(auto persons, cohort::read_cohort_persons(ctx.output_dir));
        // No persons is not a failure: the three members stay empty and the later steps receive
        // null pointers for them.
        if (!persons) return {};
        ctx.run.cohort_person_ids = std::move(persons->ids);
        ctx.run.cohort_birth_dates = std::move(persons->birth_dates);
        ctx.run.cohort_children = std::move(persons->children);
        return {};
      }));
  // Lane 1 runs four steps one after the other, up to the censoring, while lane 2 loads the LPR
  // cache. Both lanes read `cohort_person_ids`, so no step of the group may change or free it.
  table.push_back(beside(
      configured("build mfr child birth facts", [](const config::PipelineConfig& cfg, PrepareStepContext& ctx) -> Status {
        KORVANE_ASSIGN_OR_RETURN(
            auto built, cohort::build_mfr_child_birth_facts(cfg, ctx.output_dir, ptr(ctx.run.cohort_person_ids)));
        (void)built;
        return {};
      }), kCohortAndLpr, 1));
  table.push_back(beside(
      configured("build vnds person summary", [](const config::PipelineConfig& cfg, PrepareStepContext& ctx) -> Status {
        KORVANE_ASSIGN_OR_RETURN(
            ctx.run.vnds, vital::build_vnds_person_summary(cfg, ctx.output_dir, ptr(ctx.run.cohort_person_ids)));
        return {};
      }), kCohortAndLpr, 1));
  table.push_back(beside(
      configured("build death outputs", [](const config::PipelineConfig& cfg, PrepareStepContext& ctx) -> Status {
        KORVANE_ASSIGN_OR_RETURN(auto deaths,
                                 vital::build_death_outputs(cfg, ctx.output_dir, ptr(ctx.run.cohort_person_ids)));
        // Needs the person summary of the step before, which is why both are in the same lane. The
        // summary and the deaths are moved into `vital`, which censoring and the KVR outcomes read
        // later.
        ctx.run.vital = vital::make_vital_status_inputs(cfg, std::move(ctx.run.vnds), std::move(deaths));
        // Moving from an optional leaves it engaged, so it is emptied explicitly.
        ctx.run.vnds.reset();
        return {};
      }), kCohortAndLpr, 1));
  table.push_back(beside(
      configured("build cohort censoring", [](const config::PipelineConfig&, PrepareStepContext& ctx) -> Status {
        // An empty record for the case that no vital status was built; the call takes a reference
        // and cannot be given null.
        const vital::VitalStatusInputs none;
        KORVANE_ASSIGN_OR_RETURN(auto built,
                                 cohort::build_cohort_censoring(ctx.output_dir, ctx.run.vital ? *ctx.run.vital : none,
                                                                ptr(ctx.run.cohort_children)));
        (void)built;
        // Freed inside the group, which is allowed because only lane 1 uses the children; the LPR
        // load reads the ids and birth dates.
        ctx.run.cohort_children.reset();
        return {};
      }), kCohortAndLpr, 1));
  // The only step of lane 2. It alone fills `lpr_cache`, and nothing in lane 1 reads that member.
  table.push_back(beside(configured("load lpr cache", [](const config::PipelineConfig& cfg, PrepareStepContext& ctx) -> Status {
    KORVANE_ASSIGN_OR_RETURN(
        ctx.run.lpr_cache,
        lpr::load_lpr_cache(cfg, ptr(ctx.run.cohort_person_ids), ptr(ctx.run.cohort_birth_dates)));
    return {};
  }), kCohortAndLpr, 2));
  table.push_back(
      configured("write lpr cache artifacts", [](const config::PipelineConfig&, PrepareStepContext& ctx) -> Status {
        // The cohort's persons and birth dates served the loads before.
        ctx.run.freeing.free(ctx.run.cohort_person_ids);
        // This step has no group, so it starts after both lanes have ended and no load can still
        // be reading these values. Moving the frees into the group would pull the ids away from
        // the other lane.
        ctx.run.freeing.free(ctx.run.cohort_birth_dates);
        KORVANE_ASSIGN_OR_RETURN(auto written, lpr::write_lpr_cache_artifacts(ctx.output_dir, ptr(ctx.run.lpr_cache)));
        (void)written;
        return {};
      }));
  table.push_back(
      configured("write cost placeholder", [](const config::PipelineConfig&, PrepareStepContext& ctx) -> Status {
        KORVANE_ASSIGN_OR_RETURN(auto written, lpr::write_cost_placeholder(ctx.output_dir, ptr(ctx.run.lpr_cache)));
        (void)written;
        return {};
      }));
  table.push_back(
      configured("check lpr3 evidence routes", [](const config::PipelineConfig& cfg, PrepareStepContext& ctx) -> Status {
        // Reads the cache while its contacts and episodes are still there; the next step may free
        // them, so this check has to stay before it.
        KORVANE_ASSIGN_OR_RETURN(auto counts,
                                 lpr::check_lpr3_evidence_routes(cfg, ctx.output_dir, ptr(ctx.run.lpr_cache)));
        (void)counts;
        return {};
      }));
  table.push_back(
      configured("build kvr outcomes", [](const config::PipelineConfig& cfg, PrepareStepContext& ctx) -> Status {
        const vital::VitalStatusInputs none;
        // The unified contacts and episodes served the steps before; where
        // the outcomes do not read them they are freed while it runs.
        if (ctx.run.lpr_cache && !outcomes::kvr_reads_unified_contacts(cfg)) {
          // `free_items` takes the items over and leaves empty lists, so the outcomes can use the
          // rest of the cache while the old items are freed. A step added after this one cannot
          // count on contacts or episodes.
          ctx.run.freeing.free_items(ctx.run.lpr_cache->contacts);
          ctx.run.freeing.free_items(ctx.run.lpr_cache->episodes);
        }
        KORVANE_ASSIGN_OR_RETURN(auto built, outcomes::build_kvr_outcomes(cfg, ctx.output_dir, ptr(ctx.run.lpr_cache),
                                                                          ctx.run.vital ? *ctx.run.vital : none));
        (void)built;
        return {};
      }));
  // Not wrapped in `configured`, as it takes the stage view itself. The hooks are copied into the
  // step, so the caller's object need not live on.
  table.push_back({"write prepare run manifest", [hooks = run_manifest_hooks](PrepareStepContext& ctx) -> StepResult {
                     // A table built with the default, empty hooks can still be run up to here;
                     // this step then fails with kind Internal.
                     if (!hooks.inventory || !hooks.write_readmes) {
                       return std::unexpected(step_not_available("write prepare run manifest"));
                     }
                     KORVANE_RETURN_IF_ERROR_WITH(write_prepare_run_manifest(ctx.config, ctx.output_dir, hooks),
                                                  step_error);
                     return {};
                   }});
  return table;
}

// Exchanges only the operation: the step keeps its name, place, group and lane, so a replacement
// in a group still runs beside the other lane. The first match wins; with no match the table is
// unchanged.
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

std::vector<std::filesystem::path> list_prepare_inputs(const StageConfig& config) {
  std::vector<std::filesystem::path> out;
  if (!config.full) return out;
  // The inputs are listed before any step has run, so the catalogue is applied here as the first
  // step would do it; otherwise the list could name other files than the steps read.
  const StageConfig resolved = resolve_stage_source_catalog(config);
  const config::PipelineConfig& full = *resolved.full;
  const std::vector<std::string> roots = collect_path_values(full.base_path, full.base_paths);
  std::error_code ec;
  // If the directory cannot be resolved the result is empty, and `inside_output` then leaves no
  // file out.
  const std::filesystem::path output_dir = std::filesystem::weakly_canonical(config.report_output_dir, ec);
  // Compares resolved paths, so links and ".." do not mislead it. With output /data/out, the file
  // /data/out/a.parquet gives "a.parquet" and is inside, while /data/raw/b.parquet gives
  // "../raw/b.parquet" and is not. A file that cannot be resolved counts as outside and stays in
  // the list.
  auto inside_output = [&](const std::filesystem::path& file) {
    if (output_dir.empty()) return false;
    std::error_code file_ec;
    const auto canonical = std::filesystem::weakly_canonical(file, file_ec);
    if (file_ec) return false;
    const auto rel = canonical.lexically_relative(output_dir);
    return !rel.empty() && *rel.begin() != "..";
  };
  for (const auto& value : config::register_path_values(full)) {
    // Both ways the steps expand a value: with the name search over the roots
    // and without it. A value that cannot be expanded is the steps' error to
    // report; it adds nothing here.
    for (auto listed : {expand_path_spec(roots, value), expand_path_spec_with_extension(roots, value, std::nullopt)}) {
      if (!listed) continue;
      for (auto& file : *listed) {
        // The same file may be added twice when both expansions find it; the list is not made
        // unique here.
        if (!inside_output(file)) out.push_back(std::move(file));
      }
    }
  }
  return out;
}

std::vector<std::filesystem::path> list_analysis_inputs(const std::filesystem::path& input_dir) {
  // The catalogued prepared tables: the stage's own records (manifests, logs,
  // run metrics) change on every run, resumed or not, and are not read.
  std::vector<std::filesystem::path> out;
  auto inventory = artifacts::report_output_inventory(input_dir);
  // A directory that cannot be inventoried gives an empty list and no error.
  if (!inventory) return out;
  for (const auto& file : *inventory) {
    // Only records with a producer step count as prepared tables; their paths are joined to
    // `input_dir`.
    if (file.producer_step) out.push_back(input_dir / file.path);
  }
  return out;
}

const StageEnvironment& default_stage_environment() {
  // Built once, on the first call, and const afterwards, so all callers share one environment. A
  // run that needs other steps works on its own copy of the table.
  static const StageEnvironment env = [] {
    StageEnvironment e;
    e.services = &default_stage_services();
    e.load_config = default_stage_config_loader();
    e.prepare_steps = prepare_step_table(program_run_manifest_hooks());
    e.run_analysis = [](const StageConfig& config, const std::string& input_dir,
                        const std::string& output_dir) -> StepResult {
      // The same rule as for the configured prepare steps: a view without the loaded configuration
      // gives an Internal error instead of a null dereference.
      if (!config.full) return std::unexpected(step_not_available("the latent class analysis"));
      KORVANE_RETURN_IF_ERROR_WITH(lca::run_latent_class_analysis(*config.full, input_dir, output_dir), step_error);
      return {};
    };
    e.prepare_inputs = list_prepare_inputs;
    e.analysis_inputs = list_analysis_inputs;
    return e;
  }();
  return env;
}

}  // namespace korvane
