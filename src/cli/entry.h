// The program entry: parse, size the worker pool, check the run-all
// configuration variable, print the start-up banner, run the command and
// turn the outcome into the exit status (0 success or help, 1 failed command,
// 2 usage error).
//
// run_main() holds all of it so tests drive the entry without a process;
// main.cpp only gathers argv, the environment and the terminal state.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace korvane::cli {

inline constexpr std::string_view kProgramWord = "korvane";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kRunAllConfigVariable = "KORVANE_RUN_ALL_CONFIG";
inline constexpr std::string_view kWorkerThreadsVariable = "KORVANE_WORKER_THREADS";
inline constexpr std::string_view kDefaultConfigPath = "config/pipeline.default.toml";
inline constexpr std::size_t kDefaultWorkerThreads = 32;
inline constexpr std::size_t kMaxWorkerThreads = 1024;
inline constexpr std::size_t kWorkerThreadsPerCpu = 16;

// Worker-pool size from the value of KORVANE_WORKER_THREADS: an unsigned
// decimal with an optional leading "+"; anything else (absent, empty, a sign
// alone, other characters, more than 64 bits) gives 32. 0 means one worker per
// logical processor. A number is capped at 16 workers per logical processor
// and at 1024.
std::size_t worker_pool_size(const std::optional<std::string>& value, std::size_t logical_cpus);

// The start-up banner: an empty line, the heading "── KORVANE ──" (bold cyan
// when styled), the rows study, version, run_all_config_env and
// default_config_present after three spaces each, and an empty line.
std::string startup_banner(bool run_all_config_env, bool default_config_present, bool styled);

struct ProcessEnvironment {
  // Value of an environment variable; nullopt when unset.
  std::function<std::optional<std::string>(std::string_view)> getenv;
  // Colours of the banner on standard error.
  bool stderr_colors = false;
  std::size_t logical_cpus = 1;
  // Starts the process-wide worker pool with the given size (0: default).
  std::function<Status(std::size_t)> start_worker_pool;
};

// The environment of this process: getenv, the terminal state of standard
// error, NO_COLOR, the CPU count and the real worker pool.
ProcessEnvironment current_process_environment();

// Runs one command line (`args[0]` is the program name) and returns the exit
// status. Help goes to `out`; usage errors, the banner and error reports to
// `err`; command results to `out`.
int run_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const ProcessEnvironment& env);

}  // namespace korvane::cli
