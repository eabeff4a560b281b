// The program's stage services and configuration loader.
//
// Logging, status lines, banners and run metrics come from the shared
// runtime; where a service is not linked in yet, the call site below is the
// one place to connect it, and keeps the stage output meaningful meanwhile:
// warnings and errors on standard error, hint lines on standard output.
#include <cstdio>

#include <fmt/format.h>

#include "runtime/atomic_file.h"
#include "stage/stage_config.h"
#include "stage/stage_services.h"

namespace korvane {
namespace {

class NullMetricsRun final : public StageMetricsRun {
 public:
  void finish(std::string_view, std::optional<std::string_view>, std::optional<std::string_view>) override {}
};

class ProgramStageServices final : public StageServices {
 public:
  void init_logging(const StageConfig&, const std::optional<std::string>&) override {}
  void emit_event(std::string_view, std::string_view, const std::vector<StatusRow>&) override {}
  void log(StageLogLevel level, std::string_view message) override {
    if (level == StageLogLevel::Error) {
      fmt::print(stderr, "ERROR {}\n", message);
    } else if (level == StageLogLevel::Warn) {
      fmt::print(stderr, "WARN {}\n", message);
    }
  }
  std::vector<std::string> render_status_line(std::string_view stage, std::string_view status,
                                              const std::vector<std::string>& fields) override {
    std::string line = fmt::format("{} » {}", stage, status);
    for (const auto& f : fields) line += " " + f;
    return {line};
  }
  void print_line(std::string_view line) override {
    fmt::print("{}\n", line);
    std::fflush(stdout);
  }
  std::string display_path(const std::filesystem::path& path) override { return path.string(); }
  std::vector<StatusRow> config_banner_rows(const StageConfig&, const std::filesystem::path& config_path) override {
    return {{"config", display_path(config_path)}};
  }
  std::unique_ptr<StageMetricsRun> start_metrics(std::string_view, const std::filesystem::path&,
                                                 const std::filesystem::path&) override {
    return std::make_unique<NullMetricsRun>();
  }
  void set_current_stage_metrics(std::string_view, const std::filesystem::path&) override {}
  void clear_current_stage_metrics() override {}
};

}  // namespace

StageServices& default_stage_services() {
  static ProgramStageServices services;
  return services;
}

Result<std::string> read_pipeline_config_bytes(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(fmt::format("failed to read pipeline config {}: {}", path.string(), bytes.error().to_string()));
  return bytes;
}

StageConfigLoader default_stage_config_loader() {
  return [](const std::filesystem::path& path, const std::string&) -> Result<StageConfig> {
    return fail(fmt::format("failed to parse pipeline config: loading {} is not available yet in this build",
                            path.string()));
  };
}

}  // namespace korvane
