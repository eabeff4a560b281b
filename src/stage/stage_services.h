// What the stages use of the shared runtime: logging set-up, status events,
// log events, console lines, configuration banner rows and run metrics.
//
// The stages call these through `StageServices` so the same drivers run in
// the program and under tests that record what a stage reported.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stage/stage_config.h"
#include "stage/stage_failure.h"

namespace korvane {

// One key=value row of a status event. `path` rows hold a path shown in its
// display form; duration rows (keys ending in "duration_ms") hold the plain
// number of milliseconds and are shown humanised by the console.
struct StatusRow {
  std::string key;
  std::string value;
  friend bool operator==(const StatusRow&, const StatusRow&) = default;
};

enum class StageLogLevel { Error, Warn, Info, Debug, Trace };

// A started run-metrics collector of one stage. Destroying it without
// finish() discards it without writing anything.
class StageMetricsRun {
 public:
  virtual ~StageMetricsRun() = default;
  // status: "success", "failure", "print_plan" or "resumed".
  virtual void finish(std::string_view status, std::optional<std::string_view> error_kind,
                      std::optional<std::string_view> error_message) = 0;
};

class StageServices {
 public:
  virtual ~StageServices() = default;

  virtual void init_logging(const StageConfig& config, const std::optional<std::string>& explicit_level) = 0;
  virtual void emit_event(std::string_view stage, std::string_view phase, const std::vector<StatusRow>& rows) = 0;
  virtual void log(StageLogLevel level, std::string_view message) = 0;
  // The console lines of a status line "{stage} » {status}" with its fields.
  virtual std::vector<std::string> render_status_line(std::string_view stage, std::string_view status,
                                                      const std::vector<std::string>& fields) = 0;
  virtual void print_line(std::string_view line) = 0;
  // The display form of a path in status rows.
  virtual std::string display_path(const std::filesystem::path& path) = 0;
  // The configuration banner rows of a stage.
  virtual std::vector<StatusRow> config_banner_rows(const StageConfig& config,
                                                    const std::filesystem::path& config_path) = 0;

  virtual std::unique_ptr<StageMetricsRun> start_metrics(std::string_view stage,
                                                         const std::filesystem::path& config_path,
                                                         const std::filesystem::path& output_dir) = 0;
  virtual void set_current_stage_metrics(std::string_view stage, const std::filesystem::path& output_dir) = 0;
  virtual void clear_current_stage_metrics() = 0;
};

// The services of the program.
StageServices& default_stage_services();

}  // namespace korvane
