// Everything a stage run takes from outside the stage runtime: the services,
// the configuration loader, the prepare step table and the analysis call.
// The program uses `default_stage_environment()`; tests build their own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "cohort/cohort_step.h"
#include "lpr/lpr_step.h"
#include "outcomes/kvr_step.h"
#include "population/population_step.h"
#include "stage/run_manifest.h"
#include "vital/vital_step.h"
#include "stage/stage_config.h"
#include "stage/stage_failure.h"
#include "stage/stage_services.h"

namespace korvane {

// The error of one prepare step or of the analysis call: its display text,
// the failure kind it gives the stage (execution unless the operation could
// not run at all) and, when it was made from an error of ours, that error.
struct StepError {
  std::string message;
  StageFailureKind kind = StageFailureKind::Execution;
  std::optional<Error> cause = std::nullopt;
};
using StepResult = std::expected<void, StepError>;

// The execution error of a step that failed with `cause`: the message is the
// cause's one-line text.
StepError step_error(Error cause);

// Empties the items of `items` in blocks on the pool, then frees the list
// (items that hold memory of their own cost one thread a long while to free
// one by one).
template <class T>
void release_in_blocks(std::vector<T>& items) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 16384), [&](const auto& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) items[i] = T{};
  });
  std::vector<T>().swap(items);
}

// Values the steps no longer need, freed on the worker pool while the later
// steps run (freeing the population universe at 1/10 of Denmark takes one
// thread a fifth of a second). Destroying it waits for what is still being
// freed. Steps side by side may free at the same time.
class BackgroundFrees {
 public:
  BackgroundFrees() : group_(std::make_unique<tbb::task_group>()) {}
  BackgroundFrees(BackgroundFrees&&) noexcept = default;
  BackgroundFrees& operator=(BackgroundFrees&& other) noexcept {
    if (this != &other) {
      wait();
      group_ = std::move(other.group_);
    }
    return *this;
  }
  ~BackgroundFrees() { wait(); }

  // Takes `value` (left empty) and frees it in the background.
  template <class T>
  void free(std::optional<T>& value) {
    if (!value) return;
    auto held = std::make_shared<std::optional<T>>(std::move(value));
    value.reset();
    run([held] { held->reset(); });
  }
  // Takes the items of `items` (left empty) and frees them in the
  // background, block by block on the pool, then the list itself.
  template <class T>
  void free_items(std::vector<T>& items) {
    if (items.empty()) return;
    auto held = std::make_shared<std::vector<T>>(std::move(items));
    std::vector<T>().swap(items);
    run([held] { release_in_blocks(*held); });
  }
  void wait() {
    if (group_) group_->wait();
  }

 private:
  template <class F>
  void run(F&& task) {
    if (!group_) group_ = std::make_unique<tbb::task_group>();  // moved from
    group_->run(std::forward<F>(task));
  }

  std::unique_ptr<tbb::task_group> group_;
};

// The few values one prepare step hands a later one during a run; every
// other result travels as files in the stage output directory.
struct PrepareRunState {
  std::optional<population::PopulationUniverse> universe;
  std::optional<registers::PersonSet> cohort_person_ids;
  std::optional<registers::BirthDateMap> cohort_birth_dates;
  // The cohort base's children, from the read of the person lookups until
  // censoring has followed them.
  std::optional<std::vector<cohort::CohortChild>> cohort_children;
  std::optional<vital::VndsPersonSummary> vnds;
  std::optional<vital::DeathOutputs> deaths;
  std::optional<vital::VitalStatusInputs> vital;
  std::optional<lpr::LprCachePayload> lpr_cache;
  BackgroundFrees freeing;
};

// What the prepare steps share during one run: the (catalogue-resolved)
// configuration, the stage output directory and the run state.
// Frees what `run` holds, the large lists block by block on the worker pool
// (freeing them element by element on one thread takes a good part of a
// second on a full extract); `run` is left empty.
void release_prepare_run_state(PrepareRunState& run);

struct PrepareStepContext {
  StageConfig config;
  std::filesystem::path output_dir;
  PrepareRunState run;
};

struct PrepareStep {
  std::string name;  // what the step does, for messages
  std::function<StepResult(PrepareStepContext&)> run;
  // Steps side by side: the consecutive steps of one nonzero `group` start
  // together, those of each `lane` one after the other in table order, and
  // the step after the group waits for all of them. Steps in different lanes
  // touch different members of the run state. 0: the step runs alone.
  int group = 0;
  int lane = 0;
};

// The prepare operations in their fixed order.
std::vector<PrepareStep> prepare_step_table(const RunManifestHooks& run_manifest_hooks = {});
// The program's output inventory and README writer.
RunManifestHooks program_run_manifest_hooks();
// Replaces the step named `name` in `table`; false when there is none.
bool replace_prepare_step(std::vector<PrepareStep>& table, std::string_view name,
                          std::function<StepResult(PrepareStepContext&)> run);
// The step error of an operation that is not available in this build.
StepError step_not_available(std::string_view what);

// The latent class analysis: configuration, input and output directory.
using AnalysisRunFn = std::function<StepResult(const StageConfig& config, const std::string& input_dir,
                                               const std::string& output_dir)>;

// The files a stage run reads, stamped so that a later run resumes only when
// they are unchanged: the register files of a prepare configuration, and the
// prepared tables of an analysis input directory.
using PrepareInputsFn = std::function<std::vector<std::filesystem::path>(const StageConfig& config)>;
using AnalysisInputsFn = std::function<std::vector<std::filesystem::path>(const std::filesystem::path& input_dir)>;

struct StageEnvironment {
  StageServices* services = nullptr;
  StageConfigLoader load_config;
  std::vector<PrepareStep> prepare_steps;
  AnalysisRunFn run_analysis;
  // Unset: the stage records and compares no input stamps.
  PrepareInputsFn prepare_inputs;
  AnalysisInputsFn analysis_inputs;
};

// The register files the configuration names (after the raw-data catalogue),
// whether they exist or not, leaving out files under the stage output
// directory.
std::vector<std::filesystem::path> list_prepare_inputs(const StageConfig& config);
// The prepared tables (catalogued artifacts) under `input_dir`.
std::vector<std::filesystem::path> list_analysis_inputs(const std::filesystem::path& input_dir);

const StageEnvironment& default_stage_environment();

}  // namespace korvane
