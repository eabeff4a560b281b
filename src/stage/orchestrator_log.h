// The orchestrator log: "orchestrator.log" in a stage output directory, one
// event per line, "[{unix seconds}] {text}". Lines are only appended; an
// append that fails is dropped and never fails a stage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "stage/stage_failure.h"

namespace korvane {

inline constexpr std::string_view kOrchestratorLogName = "orchestrator.log";

// Line feeds and carriage returns inside `text` become the two characters
// "\n" and "\r", so one event always stays on one line.
std::string escape_log_text(std::string_view text);

// Creates `dir` when missing and appends one line; errors are ignored.
void append_orchestrator_log(const std::filesystem::path& dir, std::string_view line);

// "{stage}:failed kind={kind} duration_ms={ms} error={message}"
void log_stage_failed(const std::filesystem::path& dir, std::string_view stage, const StageFailure& failure,
                      std::uint64_t duration_ms);
// "{stage}:failed kind=io error={message}"
void log_stage_failed_io(const std::filesystem::path& dir, std::string_view stage, std::string_view message);
// "{stage}:print-plan"
void log_stage_print_plan(const std::filesystem::path& dir, std::string_view stage);
// "{stage}:resumed manifest={path}"
void log_stage_resumed(const std::filesystem::path& dir, std::string_view stage,
                       const std::filesystem::path& manifest);
// "{stage}:completed manifest={path} duration_ms={ms}"
void log_stage_completed(const std::filesystem::path& dir, std::string_view stage,
                         const std::filesystem::path& manifest, std::uint64_t duration_ms);
// "{stage}:stage-report duration={duration}"
void log_stage_report(const std::filesystem::path& dir, std::string_view stage, DurationMs elapsed);
// "{stage}:stage-error duration={duration} kind={kind} error={message}"
void log_stage_error(const std::filesystem::path& dir, std::string_view stage, DurationMs elapsed,
                     const StageFailure& failure);

}  // namespace korvane
