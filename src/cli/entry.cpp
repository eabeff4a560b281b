/*
 * Carries one run from the argument list to the exit status. Parsing and decoding come first, so
 * help and usage errors return before a pool is started or a banner printed. Then the pool starts,
 * the variable naming a configuration file is checked, and the banner goes out ahead of the
 * command. Failures from these later steps and from the command pass through one reporting helper
 * and end with status 1. Environment variables and the pool are reached through ProcessEnvironment
 * functions, and run_main() accepts either of them empty.
 */
#include "cli/entry.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <new>
#include <ostream>

#include <fmt/format.h>

#include "cli/command_tree.h"
#include "cli/console_style.h"
#include "cli/decode.h"
#include "cli/parser.h"
#include "cli/run_command.h"
#include "cli/status_fields.h"
#include "runtime/console.h"
#include "runtime/number_format.h"
#include "runtime/text.h"
#include "runtime/worker_pool.h"

namespace korvane::cli {

std::size_t worker_pool_size(const std::optional<std::string>& value, std::size_t logical_cpus) {
  // Taken as given (not trimmed): anything but an optional "+" and digits
  // that fit 64 bits, and an empty value, give the default.
  if (!value || !is_valid_utf8(*value)) return kDefaultWorkerThreads;
  const std::optional<std::uint64_t> parsed = parse_u64_decimal(*value);
  if (!parsed) return kDefaultWorkerThreads;
  const std::uint64_t n = *parsed;
  // Zero skips the caps below and reaches start_worker_pool unchanged.
  if (n == 0) return 0;
  // A processor count of zero is taken as one, so the cap cannot drop to zero. With 8 processors
  // "500" gives min(500, 128, 1024) = 128; with 100 processors "5000" gives min(5000, 1600, 1024)
  // = 1024.
  const std::uint64_t per_cpu = std::uint64_t{kWorkerThreadsPerCpu} * std::max<std::size_t>(logical_cpus, 1);
  return static_cast<std::size_t>(std::min({n, per_cpu, std::uint64_t{kMaxWorkerThreads}}));
}

std::string startup_banner(bool run_all_config_env, bool default_config_present, bool styled) {
  std::string heading = "── " + std::string("KORVANE") + " ──";
  if (styled) {
    heading = style_bold(style_color(36, heading));
  }
  std::string out = "\n" + heading + "\n";
  for (const std::string& row :
       {status_field_str("study", kProgramWord, styled), status_field_str("version", kVersion, styled),
        status_field_bool("run_all_config_env", run_all_config_env, styled),
        status_field_bool("default_config_present", default_config_present, styled)}) {
    out += "   " + row + "\n";
  }
  out += "\n";
  return out;
}

ProcessEnvironment current_process_environment() {
  ProcessEnvironment env;
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    // std::getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.stderr_colors = colors_enabled_for(STDERR_FILENO);
  env.logical_cpus = logical_cpu_count();
  env.start_worker_pool = [](std::size_t workers) { return init_worker_pool(workers); };
  return env;
}

namespace {

bool is_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  // This overload reports trouble through `ec` instead of throwing, so a path that cannot be
  // examined counts as not a regular file.
  return std::filesystem::is_regular_file(path, ec);
}

int report_failure(std::ostream& err, Error error) {
  err << std::move(error).context(std::string(kProgramWord)).report();
  err.flush();
  return 1;
}

}  // namespace

int run_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const ProcessEnvironment& env) {
  const CommandDef root = build_cli_command();

  auto parsed = parse_command_line(root, args);
  if (!parsed) {
    std::ostream& to = parsed.error().to_stdout ? out : err;
    to << parsed.error().text;
    to.flush();
    return parsed.error().status;
  }
  // Copied before decode_cli() takes the parsed line by move; a decoding error still needs the
  // name to pick the usage line.
  const std::optional<std::string> subcommand = parsed->subcommand;
  auto cli = decode_cli(std::move(*parsed));
  if (!cli) {
    const CommandDef* sub = subcommand ? root.find_subcommand(*subcommand) : nullptr;
    err << render_usage_error(root, sub, display_name(root, args), cli.error().message);
    err.flush();
    return 2;
  }

  const auto getenv = [&](std::string_view name) {
    return env.getenv ? env.getenv(name) : std::nullopt;
  };
  const std::size_t workers =
      worker_pool_size(getenv(kWorkerThreadsVariable), env.logical_cpus);
  if (env.start_worker_pool) {
    if (auto started = env.start_worker_pool(workers); !started) {
      return report_failure(err, std::move(started).error());
    }
  }
  raise_open_file_limit();

  bool run_all_config_env = false;
  // An unset, blank or non-UTF-8 value counts as not given. A value with text in it must name a
  // regular file, or the run stops before the command.
  if (auto value = getenv(kRunAllConfigVariable); value && is_valid_utf8(*value)) {
    const std::string trimmed(trim_unicode(*value));
    if (!trimmed.empty()) {
      if (!is_regular_file(trimmed)) {
        return report_failure(
            err, Error(fmt::format("{} points to a missing file: {}", kRunAllConfigVariable, trimmed)));
      }
      run_all_config_env = true;
    }
  }

  // The banner goes to standard error so that results written to standard
  // output (configuration, completion scripts) stay valid files.
  err << startup_banner(run_all_config_env, is_regular_file(std::string(kDefaultConfigPath)),
                        env.stderr_colors);
  err.flush();

  Status done;
  // Exceptions become a failed Status, so both kinds of failure share the report below.
  // std::bad_alloc derives from std::exception, so its handler has to stand first.
  try {
    done = run_command(std::move(*cli), out, err);
  } catch (const std::bad_alloc&) {
    done = fail("out of memory");
  } catch (const std::exception& e) {
    // Last line of defence: a runner that lets an exception escape still ends
    // with a report and status 1 rather than an abort.
    done = fail(fmt::format("internal error: {}", e.what()));
  }
  if (!done) {
    // Results written before the failure leave the stream ahead of the error report.
    out.flush();
    return report_failure(err, std::move(done).error());
  }
  out.flush();
  // Stream writes do not throw by default, so the state is tested after the flush; a full disk
  // then gives status 1 instead of 0.
  if (!out) return report_failure(err, Error("failed to write to stdout: write error"));
  return 0;
}

}  // namespace korvane::cli
