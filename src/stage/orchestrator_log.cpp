#include "stage/orchestrator_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace korvane {

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void append_orchestrator_log(const std::filesystem::path& dir, std::string_view line) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  auto path = dir / kOrchestratorLogName;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = fmt::format("[{}] {}\n", unix_seconds_now(), escape_log_text(line));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void log_stage_failed(const std::filesystem::path& dir, std::string_view stage, const StageFailure& failure,
                      std::uint64_t duration_ms) {
  append_orchestrator_log(dir, fmt::format("{}:failed kind={} duration_ms={} error={}", stage,
                                           stage_failure_kind_word(failure.kind), duration_ms, failure.message));
}

void log_stage_failed_io(const std::filesystem::path& dir, std::string_view stage, std::string_view message) {
  append_orchestrator_log(dir, fmt::format("{}:failed kind=io error={}", stage, message));
}

void log_stage_print_plan(const std::filesystem::path& dir, std::string_view stage) {
  append_orchestrator_log(dir, fmt::format("{}:print-plan", stage));
}

void log_stage_resumed(const std::filesystem::path& dir, std::string_view stage,
                       const std::filesystem::path& manifest) {
  append_orchestrator_log(dir, fmt::format("{}:resumed manifest={}", stage, manifest.string()));
}

void log_stage_completed(const std::filesystem::path& dir, std::string_view stage,
                         const std::filesystem::path& manifest, std::uint64_t duration_ms) {
  append_orchestrator_log(dir,
                          fmt::format("{}:completed manifest={} duration_ms={}", stage, manifest.string(), duration_ms));
}

void log_stage_report(const std::filesystem::path& dir, std::string_view stage, DurationMs elapsed) {
  append_orchestrator_log(dir, fmt::format("{}:stage-report duration={}", stage, format_duration_ms(elapsed)));
}

void log_stage_error(const std::filesystem::path& dir, std::string_view stage, DurationMs elapsed,
                     const StageFailure& failure) {
  append_orchestrator_log(dir, fmt::format("{}:stage-error duration={} kind={} error={}", stage,
                                           format_duration_ms(elapsed), stage_failure_kind_word(failure.kind),
                                           failure.message));
}

}  // namespace korvane
