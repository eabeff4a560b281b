#include "runtime/banner.h"

#include "runtime/console.h"
#include "runtime/logging.h"
#include "runtime/text.h"

namespace korvane {

std::vector<std::string> print_command_banner(std::string_view config_path,
                                              const std::optional<std::string>& base_path,
                                              std::size_t base_path_count, std::string_view report_output,
                                              const std::optional<std::string>& results_output,
                                              const std::vector<std::pair<std::string, std::string>>& extra_rows,
                                              bool styled) {
  std::vector<std::string> rows;
  rows.push_back("config=" + (styled ? display_path(config_path) : normalize_display_path(config_path)));
  std::string strategy;
  if (base_path_count > 0) strategy = "base_paths(" + std::to_string(base_path_count) + ")";
  else if (base_path && !is_blank(*base_path)) strategy = "base_path(1)";
  else strategy = "none";
  auto row = [&](std::string_view key, std::string_view value) {
    rows.push_back(styled ? kv_row_display(key, value) : std::string(key) + "=" + format_row_value(key, value));
  };
  row("strategy", strategy);
  row("report_output", report_output);
  row("results_output", results_output ? std::string_view(*results_output) : std::string_view("<derived>"));
  for (const auto& [key, value] : extra_rows) row(key, value);
  return rows;
}

std::optional<std::string> print_stage_banner(const StageBanner& banner) {
  if (banner.show_plan) {
    std::vector<std::string> rows = {"config=" + display_path(banner.config), "input=" + display_path(banner.input),
                                     "output=" + display_path(banner.output), resume_row(banner.resume),
                                     kv_row("action", banner.action)};
    if (banner.source) rows.push_back(kv_row("source", *banner.source));
    if (banner.profile) rows.push_back(kv_row("profile", *banner.profile));
    rows.insert(rows.end(), banner.plan_details.begin(), banner.plan_details.end());
    emit_ui_event(banner.stage, "plan", rows);
    if (banner.manifest) emit_ui_event(banner.stage, "plan", {"manifest=" + display_path(*banner.manifest)});
    return banner.output;
  }
  if (!banner.manifest) return std::nullopt;
  std::vector<std::string> rows = {"manifest=" + display_path(*banner.manifest),
                                   "output=" + display_path(banner.output)};
  rows.insert(rows.end(), banner.resume_details.begin(), banner.resume_details.end());
  emit_ui_event(banner.stage, "resume", rows);
  return banner.output;
}

}  // namespace korvane
