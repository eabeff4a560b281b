/*
 * Maps the -v and -q counts to an optional level name and hands the decoded command to one runner.
 * run_command puts that level and both streams into a CommandContext living on its own stack, then
 * lets std::visit choose the runner by the type held in cli.command. The runner's Status goes back
 * to the caller unchanged.
 */
#include "cli/run_command.h"

#include <ostream>

#include "cli/runners.h"

namespace korvane::cli {

std::optional<std::string> explicit_log_level(std::uint8_t verbose, std::uint8_t quiet) {
  if (verbose == 0 && quiet == 0) return std::nullopt;
  // The difference is signed, so quiet can outweigh verbose: counts 1 and 3 give -2, which is
  // "off".
  const int d = int{verbose} - int{quiet};
  if (d < 0) return "off";
  switch (d) {
    // Reached only with equal non-zero counts, such as -v -q, because two zeros have already
    // returned.
    case 0: return "error";
    case 1: return "warn";
    case 2: return "info";
    case 3: return "debug";
    default: return "trace";
  }
}

namespace {
// Merges the call operators of several lambdas into one visitor; a command type that no lambda
// accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

Status run_command(Cli cli, std::ostream& out, std::ostream& err) {
  CommandContext ctx{explicit_log_level(cli.verbose, cli.quiet), out, err};
  // One line per subcommand: wiring a runner means changing its line only.
  return std::visit(
      Overloaded{
          [&](const CommonPrepareWithOverrides& a) { return run_prepare(a, ctx); },
          [&](const CommonAnalyzeArgs& a) { return run_results(a, ctx); },
          [&](const CommonRunAllWithOverrides& a) { return run_study(a, ctx); },
          [&](const CommonConfigEffectiveWithOverrides& a) { return run_config(a, ctx); },
          [&](const CommonConfigSourceWithOverrides& a) { return run_config_source(a, ctx); },
          [&](const CommonCheckWithOverrides& a) { return run_check(a, ctx); },
          [&](const CommonCleanWithOverrides& a) { return run_clean(a, ctx); },
          [&](const CommonManifestInspectArgs& a) { return run_manifest_inspect(a, ctx); },
          [&](const CommonManifestDiffArgs& a) { return run_manifest_diff(a, ctx); },
          [&](const CommonCompletionsArgs& a) { return run_completions(a, ctx); },
      },
      cli.command);
}

}  // namespace korvane::cli
