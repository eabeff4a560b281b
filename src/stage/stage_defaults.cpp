// The program's stage services, over the shared runtime's logging, console
// status lines and banners, and the configuration bytes reader.
#include <cstdio>

#include <fmt/format.h>

#include "runtime/atomic_file.h"
#include "runtime/banner.h"
#include "runtime/console.h"
#include "runtime/logging.h"
#include "runtime/run_metrics.h"
#include "stage/stage_config.h"
#include "stage/stage_services.h"

namespace korvane {
namespace {

// The run-metrics collector of one stage (run_metrics.json, run_resources.csv).
class RuntimeMetricsRun final : public StageMetricsRun {
 public:
  explicit RuntimeMetricsRun(StageMetrics metrics) : metrics_(std::move(metrics)) {}
  // Reports the outcome once: the first call uses up `metrics_`, and a later call finds it empty
  // and returns.
  void finish(std::string_view status, std::optional<std::string_view> error_kind,
              std::optional<std::string_view> error_message) override {
    if (!metrics_) return;
    // The outcome owns its strings, so the text behind the caller's views is copied here.
    StageOutcome outcome{std::string(status), std::nullopt, std::nullopt};
    if (error_kind) outcome.error_kind = std::string(*error_kind);
    if (error_message) outcome.error_message = std::string(*error_message);
    StageMetrics::finish(std::move(*metrics_), outcome);
    // A moved-from optional still counts as holding a value, so without the reset a second call
    // would pass the check above and finish again.
    metrics_.reset();
  }

 private:
  std::optional<StageMetrics> metrics_;
};

// Keys whose values are shown as paths, shortened by the console; `emit_event` formats the other
// rows with `kv_row`.
bool is_path_key(std::string_view key) {
  return key == "config" || key == "input" || key == "output" || key == "manifest";
}

class ProgramStageServices final : public StageServices {
 public:
  void init_logging(const StageConfig& config, const std::optional<std::string>& explicit_level) override {
    std::optional<LoggingSettings> pipeline;
    // Without a [pipeline] section `pipeline` stays nullopt, which differs from a section that is
    // there but sets neither level nor progress.
    if (config.has_pipeline) pipeline = LoggingSettings{config.log_level, config.progress};
    // The namespace is needed: a bare `init_logging` would find this member first.
    korvane::init_logging(pipeline, explicit_level);
  }
  void emit_event(std::string_view stage, std::string_view phase, const std::vector<StatusRow>& rows) override {
    std::vector<std::string> details;
    details.reserve(rows.size());
    for (const auto& row : rows) {
      // The free function is meant here, not the member `display_path`, which returns the path
      // text as it is.
      details.push_back(is_path_key(row.key) ? row.key + "=" + korvane::display_path(row.value)
                                             : kv_row(row.key, row.value));
    }
    emit_ui_event(stage, phase, details);
  }
  void log(StageLogLevel level, std::string_view message) override {
    // Indexed by the numeric value of StageLogLevel, so the entries must keep the order of its
    // enumerators. A new level needs an entry here, or the index runs past the five there are.
    static constexpr LogLevel levels[] = {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug,
                                          LogLevel::Trace};
    log_event(levels[static_cast<int>(level)], kDefaultTarget, message);
  }
  std::vector<std::string> render_status_line(std::string_view stage, std::string_view status,
                                              const std::vector<std::string>& fields) override {
    return korvane::render_status_line(stage, status, fields);
  }
  void print_line(std::string_view line) override {
    // Written by length because a string_view need not end in a null character.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed line by line so that the line shows at once even when stdout is a pipe or a file and
    // therefore buffered.
    std::fflush(stdout);
  }
  // Rows carry the path text; the console shortens it when it shows the row.
  std::string display_path(const std::filesystem::path& path) override { return path.string(); }
  std::vector<StatusRow> config_banner_rows(const StageConfig& config,
                                            const std::filesystem::path& config_path) override {
    std::optional<std::string> results;
    // An empty directory is passed on as absent, not as an empty path.
    if (!config.analysis_output_dir.empty()) results = config.analysis_output_dir;
    std::vector<StatusRow> rows;
    for (const auto& text : print_command_banner(config_path.string(), config.base_path, config.base_path_count,
                                                 config.report_output_dir, results, config.banner_extra_rows,
                                                 /*styled=*/false)) {
      // Splits at the first '=' only, so a value may contain more of them: "a=b=c" gives key "a"
      // and value "b=c". Text without '=' becomes a key with an empty value, since substr(0, npos)
      // takes the whole text.
      auto eq = text.find('=');
      rows.push_back({text.substr(0, eq), eq == std::string::npos ? std::string() : text.substr(eq + 1)});
    }
    return rows;
  }
  std::unique_ptr<StageMetricsRun> start_metrics(std::string_view stage, const std::filesystem::path& config_path,
                                                 const std::filesystem::path& output_dir) override {
    // The collector starts here, before the caller gets the object; the caller owns it and ends
    // the measurement through `finish`.
    return std::make_unique<RuntimeMetricsRun>(
        StageMetrics::start(std::string(stage), config_path.string(), output_dir.string()));
  }
  void set_current_stage_metrics(std::string_view stage, const std::filesystem::path& output_dir) override {
    korvane::set_current_stage_metrics(std::string(stage), output_dir.string());
  }
  void clear_current_stage_metrics() override { korvane::clear_current_stage_metrics(); }
};

}  // namespace

StageServices& default_stage_services() {
  // One instance for the whole program, built on the first call; callers get a reference and must
  // not delete it.
  static ProgramStageServices services;
  return services;
}

// Hands back the raw bytes without checking their encoding; the UTF-8 check is the loader's, so
// that the digest and the parse can work from the same bytes.
Result<std::string> read_pipeline_config_bytes(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(fmt::format("failed to read pipeline config {}: {}", path.string(), bytes.error().to_string()));
  return bytes;
}

}  // namespace korvane
