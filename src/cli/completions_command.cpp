// The completions command: the script of the chosen shell, generated from the
// command tree, to standard output or to a file.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "cli/command_tree.h"
#include "cli/completions.h"
#include "cli/output_file.h"
#include "cli/runners.h"
#include "runtime/atomic_file.h"
#include "runtime/console.h"
#include "runtime/logging.h"

namespace korvane::cli {

Status run_completions(const CommonCompletionsArgs& args, CommandContext& ctx) {
  // The scripts complete the installed executable "korvane" as well as the
  // command tree's own name.
  const std::string script =
      generate_completions(build_cli_command(), args.shell, {"korvane_cli", "korvane"});
  if (!args.output) {
    errno = 0;
    ctx.out.write(script.data(), static_cast<std::streamsize>(script.size()));
    ctx.out.flush();
    if (!ctx.out) {
      return fail(fmt::format("failed to write shell completions to stdout: {}",
                              errno != 0 ? std::strerror(errno) : "write error"));
    }
    return {};
  }
  if (auto written = write_output_file(*args.output, script); !written) {
    return fail(fmt::format("failed to write shell completions to {}: {}", args.output->string(),
                            written.error().to_string()));
  }
  emit_ui_event("completions", "done",
                {kv_row("shell", enum_word(args.shell)), kv_row_path("output", args.output->string())});
  return {};
}

}  // namespace korvane::cli
