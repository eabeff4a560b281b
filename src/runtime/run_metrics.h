// Run metrics of a stage: a sampler thread reads the process's own counters
// every 500 ms while the stage runs; when the stage ends the samples are
// summarised into "run_metrics.json" and listed in "run_resources.csv" in
// the stage output directory. Writing them never changes the stage's
// outcome: a failure is logged as a warning.
//
// Counters on Linux, and the Windows counters they stand for:
//   rss_bytes             resident set (/proc/self/statm resident x page
//                         size)                  <- working set (WorkingSetSize)
//   virtual_memory_bytes  virtual size (/proc/self/statm size x page size)
//                                                <- private commit (PagefileUsage)
//   process CPU time      CLOCK_PROCESS_CPUTIME_ID, user + system of all
//                         threads                <- GetProcessTimes user + kernel
//   system CPU time       /proc/stat "cpu" line, all fields (idle included),
//                         all processors         <- GetSystemTimes user + kernel
//   logical CPU count     online processors      <- logical processor count
// cpu_percent = 100 x process time / system time x logical processors, i.e.
// percent of one logical processor (two busy threads read about 200).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/number_format.h"
#include "runtime/stage_failure.h"

namespace korvane {

struct ResourceSample {
  u128 elapsed_ms = 0;
  std::uint64_t rss_bytes = 0;
  std::uint64_t virtual_memory_bytes = 0;
  float cpu_percent = 0.0f;
};

// The summary written as run_metrics.json.
struct RunMetricsRecord {
  std::string stage;
  std::string config_path;
  std::string output_dir;
  std::string status;  // "success", "failure", "print_plan", "resumed"
  std::uint64_t started_unix_seconds = 0;
  std::uint64_t finished_unix_seconds = 0;
  u128 duration_ms = 0;
  std::uint64_t sample_interval_ms = 500;
  std::uint64_t sample_count = 0;
  std::uint64_t logical_cpu_count = 1;
  std::uint64_t peak_rss_bytes = 0;
  std::uint64_t peak_virtual_memory_bytes = 0;
  float avg_cpu_percent = 0.0f;
  float max_cpu_percent = 0.0f;
  float avg_logical_cores_utilized = 0.0f;
  float max_logical_cores_utilized = 0.0f;
  std::optional<std::string> error_kind;
  std::optional<std::string> error_message;
};

// Fills the sample statistics of `record` from `samples`.
void summarise_samples(RunMetricsRecord& record, const std::vector<ResourceSample>& samples);
// Pretty JSON, keys in fixed order, no newline after the closing brace.
std::string render_run_metrics_json(const RunMetricsRecord& record);
// Header line plus one line per sample.
std::string render_run_resources_csv(const std::vector<ResourceSample>& samples);

struct StageOutcome {
  std::string status;
  std::optional<std::string> error_kind;
  std::optional<std::string> error_message;
};

class StageMetrics {
 public:
  StageMetrics(StageMetrics&&) noexcept;
  StageMetrics& operator=(StageMetrics&&) noexcept;
  StageMetrics(const StageMetrics&) = delete;
  StageMetrics& operator=(const StageMetrics&) = delete;
  // A collector that was never finished stops its sampler and writes nothing.
  ~StageMetrics();

  // Starts the sampler thread; touches no file.
  static StageMetrics start(std::string stage, std::string config_path, std::string output_dir);
  // Stops and joins the sampler and writes both files; never fails.
  static void finish(StageMetrics metrics, const StageOutcome& outcome);

  const std::string& stage() const;
  const std::string& output_dir() const;
  // Samples taken so far.
  std::vector<ResourceSample> samples() const;

  struct Shared;

 private:
  StageMetrics() = default;
  void stop_sampler();
  std::string stage_, config_path_, output_dir_;
  std::uint64_t started_unix_seconds_ = 0;
  std::int64_t start_ns_ = 0;  // steady clock
  std::shared_ptr<Shared> shared_;
};

// Status "failure" with the failure's kind word and message.
void finish_stage_metrics_failure(StageMetrics metrics, const StageFailure& failure);
// Finishes the collector held in `slot` (if any) with "print_plan" when
// `print_plan` is set, else "resumed", and empties the slot.
void finish_stage_metrics_short_circuit(std::optional<StageMetrics>& slot, bool print_plan);

// The thread's current stage (stage word and output directory).
void set_current_stage_metrics(std::string stage, std::string output_dir);
void clear_current_stage_metrics();
struct CurrentStage {
  std::string stage;
  std::string output_dir;
};
std::optional<CurrentStage> current_stage_metrics();

// One reading of this process's counters (for tools and tests).
struct ProcessCounters {
  std::uint64_t rss_bytes = 0;
  std::uint64_t virtual_memory_bytes = 0;
  double process_cpu_seconds = 0;
  double system_cpu_seconds = 0;  // all processors, idle included
  bool ok = false;
};
ProcessCounters read_process_counters();

}  // namespace korvane
