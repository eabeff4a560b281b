// The two banners: the configuration banner of a command (config file,
// base-path strategy, output directories) and the plan/resume banner of a
// stage, both built from console rows.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

// Rows: config, strategy, report_output, results_output, then the extra
// rows. Styled: path cut to the console and dim keys when colours are on;
// plain: no escape sequences and the full path. Prints nothing.
std::vector<std::string> print_command_banner(std::string_view config_path,
                                              const std::optional<std::string>& base_path,
                                              std::size_t base_path_count, std::string_view report_output,
                                              const std::optional<std::string>& results_output,
                                              const std::vector<std::pair<std::string, std::string>>& extra_rows,
                                              bool styled);

struct StageBanner {
  std::optional<std::string> manifest;
  std::string stage;
  std::string config;
  std::string input;
  std::string output;
  std::string action;
  std::vector<std::string> plan_details;
  std::vector<std::string> resume_details;
  std::optional<std::string> source;
  std::optional<std::string> profile;
  bool resume = false;
  bool show_plan = false;
};

// Emits the plan banner (show_plan) or the resume banner (with a manifest)
// as status-line events; returns the output directory when it emitted one,
// nothing when the stage has to run.
std::optional<std::string> print_stage_banner(const StageBanner& banner);

}  // namespace korvane
