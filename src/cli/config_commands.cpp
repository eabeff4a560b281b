/*
 * Turns a configuration file plus command-line source overrides into one effective configuration,
 * then prints it, reports on it or deletes the output directories it names. The commands all load
 * through load_effective_config, which also hands back the path actually read, since overrides can
 * lead to a different file from the one given. Cleaning depends on a fixed order: load, collect
 * targets, refuse, announce, confirm, remove. Nothing is deleted until every target has passed the
 * refusal rules and the removal has been confirmed.
 */
#include "cli/config_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "cli/output_file.h"
#include "cli/status_fields.h"
#include "config/profile.h"
#include "config/source_catalog_pass.h"
#include "config/study_runtime.h"
#include "config/text.h"
#include "runtime/atomic_file.h"
#include "runtime/banner.h"
#include "runtime/console.h"
#include "runtime/logging.h"
#include "runtime/settings.h"

namespace korvane::cli {

namespace fs = std::filesystem;

namespace {

// Keeps "not given" distinct from an empty path: an absent option stays absent instead of becoming
// an empty string.
std::optional<std::string> path_text(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  return p->string();
}

// Absolute, normalised form of a path for comparisons ("." and ".." resolved
// lexically, links resolved where the path exists).
fs::path comparable(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // Both error fallbacks keep the function total: it yields the best form it can instead of
  // failing, so callers have no error to handle.
  if (ec) abs = p;
  fs::path canon = fs::weakly_canonical(abs, ec);
  // Reached when links cannot be resolved, for example in a link loop; "." and ".." are then
  // removed by text alone.
  if (ec) canon = abs.lexically_normal();
  // Drop a trailing separator so "a/b/" equals "a/b".
  std::string s = canon.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // The size test in the loop keeps "/" intact, so the root still compares equal to root_path().
  // With /work as current directory and no links, "out/../data/" becomes "/work/data".
  return fs::path(s);
}

// True when `ancestor` is `p` or one of its parents.
bool is_same_or_ancestor(const fs::path& ancestor, const fs::path& p) {
  // Compares whole components, not characters: "/a/b" is an ancestor of "/a/b/c" but not of
  // "/a/bc". Both paths should already have gone through comparable, or different spellings of one
  // directory would not match.
  auto a = ancestor.begin(), b = p.begin();
  for (; a != ancestor.end(); ++a, ++b) {
    // The end test must come first, because `p` may be shorter than `ancestor` and its end
    // iterator must not be dereferenced.
    if (b == p.end() || *a != *b) return false;
  }
  return true;
}

// The system's text for a failed write of standard output.
std::string stdout_error() { return errno != 0 ? std::strerror(errno) : "write error"; }

// Loading is itself the check: success means the file was resolved, loaded and passed through the
// source catalogue. The callers differ only in the event label.
Status run_config_report(const fs::path& config_path, const KorvaneSourceOverrideArgs& overrides,
                         std::string_view label) {
  std::string runtime_path;
  KORVANE_ASSIGN_OR_RETURN(auto config, load_effective_config(config_path, overrides, runtime_path));
  emit_ui_event(label, "done", print_config_banner(runtime_path, config));
  return {};
}

}  // namespace

// An option that was not given stays unset here, so the configuration layer can tell it from a
// chosen value.
config::SourceOverrides to_source_overrides(const KorvaneSourceOverrideArgs& a) {
  config::SourceOverrides o;
  if (a.core.cohort_source) {
    o.cohort_source =
        *a.core.cohort_source == CohortSource::Files ? config::CohortSource::Files : config::CohortSource::Build;
  }
  o.report_output_dir = path_text(a.core.report_output_dir);
  o.bef_source_path = a.core.bef_source_path;
  o.akm_source_path = a.core.akm_source_path;
  o.uddf_source_path = a.core.uddf_source_path;
  o.mfr_source_path = a.core.mfr_source_path;
  o.vnds_source_path = a.core.vnds_source_path;
  o.dod_source_path = a.core.dod_source_path;
  o.dodsaars_source_path = a.core.dodsaars_source_path;
  o.dodsaasg_source_path = a.core.dodsaasg_source_path;
  o.output_dir = path_text(a.output_dir);
  o.quarn_root = path_text(a.quarn_root);
  o.external_root = path_text(a.external_root);
  return o;
}

SourceOverrideMap source_override_map(const KorvaneSourceOverrideArgs& args) {
  return config::source_override_map(to_source_overrides(args));
}

Result<std::string> resolve_study_runtime(const std::optional<fs::path>& config_path,
                                          const KorvaneSourceOverrideArgs& overrides) {
  return config::resolve_study_runtime(path_text(config_path), to_source_overrides(overrides));
}

Result<std::string> resolve_config_command_runtime(const fs::path& config_path,
                                                   const KorvaneSourceOverrideArgs& overrides) {
  return config::resolve_config_command_runtime(config_path.string(), to_source_overrides(overrides));
}

Result<config::PipelineConfig> load_effective_config(const fs::path& config_path,
                                                     const KorvaneSourceOverrideArgs& overrides,
                                                     std::string& runtime_path) {
  // Assigned before loading, so the caller has the path once resolution succeeds, even if the load
  // then fails.
  KORVANE_ASSIGN_OR_RETURN(runtime_path, resolve_config_command_runtime(config_path, overrides));
  KORVANE_ASSIGN_OR_RETURN(auto loaded, config::load_study_pipeline_config(runtime_path));
  // Register paths named in the raw-data catalogue are re-rooted, once.
  return config::resolve_source_catalog(loaded);
}

std::vector<std::string> print_config_banner(std::string_view config_path, const config::PipelineConfig& c) {
  // Stays empty both when there is no analysis section and when that section names no output
  // directory.
  std::optional<std::string> results_output;
  if (c.analysis && c.analysis->output_dir) results_output = *c.analysis->output_dir;
  return print_command_banner(config_path, c.base_path, c.base_paths.size(), c.report.output_dir, results_output,
                              config::active_study_env_overrides(), console_colors_enabled());
}

Status remove_output_dir(std::vector<std::string>& removed, std::string_view label, const std::string& path) {
  std::error_code ec;
  // Looks at the link itself, so a dangling link still counts as present and can be removed.
  const auto status = fs::symlink_status(path, ec);
  // Success without a new row; run_clean_with relies on this to recognise a run that removed
  // nothing.
  if (ec || status.type() == fs::file_type::not_found) return {};
  auto failure = [&](const std::string& reason) {
    return fail(fmt::format("failed to remove {} directory {}: {}", label, path, reason));
  };
  // A regular file at the configured path is reported as an error rather than deleted.
  if (status.type() != fs::file_type::directory && status.type() != fs::file_type::symlink) {
    return failure(std::make_error_code(std::errc::not_a_directory).message());
  }
  // For a symbolic link this deletes the link and leaves the directory it points to in place.
  fs::remove_all(path, ec);
  if (ec) return failure(ec.message());
  removed.push_back(fmt::format("{}={}", label, display_path(path)));
  return {};
}

std::optional<std::string> clean_refusal(const fs::path& target, const std::vector<fs::path>& raw_roots,
                                         const std::vector<fs::path>& config_dirs, const fs::path& cwd,
                                         const std::optional<fs::path>& home) {
  // Links are resolved before any rule is tried, so a link pointing at a protected directory is
  // judged by its destination.
  const fs::path t = comparable(target);
  if (t == t.root_path() || t.empty()) return "it is the file-system root";
  // "/data" is refused here, while "/data/out" goes on to the remaining rules.
  if (t.parent_path() == t.root_path()) return "it is a directory directly under the file-system root";
  // Only the home directory and its parents are refused; an output directory somewhere below home
  // passes.
  if (home && !home->empty() && is_same_or_ancestor(t, comparable(*home))) {
    return "it is the home directory or one of its parents";
  }
  if (is_same_or_ancestor(t, comparable(cwd))) return "it is the current directory or one of its parents";
  for (const auto& p : raw_roots) {
    // Raw data is tested in both directions. With the root /srv/data/raw, the target /srv/data
    // would take the root with it and /srv/data/raw/out lies within it, so both are refused;
    // /srv/data/out passes.
    const fs::path root = comparable(p);
    if (is_same_or_ancestor(t, root)) return fmt::format("it holds the raw-data root {}", p.string());
    if (is_same_or_ancestor(root, t)) return fmt::format("it lies inside the raw-data root {}", p.string());
  }
  for (const auto& p : config_dirs) {
    // Tested in one direction only, so an output directory beneath the configuration's directory
    // stays removable.
    if (is_same_or_ancestor(t, comparable(p))) return fmt::format("it holds {} (the configuration)", p.string());
  }
  return std::nullopt;
}

Status run_config(const CommonConfigEffectiveWithOverrides& cmd, CommandContext& ctx) {
  std::string runtime_path;
  KORVANE_ASSIGN_OR_RETURN(auto config, load_effective_config(cmd.args.config, cmd.overrides, runtime_path));
  std::string text;
  if (cmd.args.format == ConfigFormat::Toml) {
    // TOML encoding can fail and is checked before any output is opened; the JSON call returns its
    // text directly.
    auto toml = config.serialize_toml();
    if (!toml) return fail(fmt::format("failed to encode effective config as TOML: {}", toml.error().message()));
    text = std::move(*toml);
  } else {
    text = config.serialize_json();
  }
  if (!cmd.args.output) {
    // Cleared so that stdout_error does not report a stale error from an earlier call.
    errno = 0;
    ctx.out << text << '\n';
    // Buffered text may fail only when it is flushed, so the stream is tested afterwards. This
    // route adds a newline to the text and emits no event.
    ctx.out.flush();
    if (!ctx.out) return fail(fmt::format("failed to write effective config to stdout: {}", stdout_error()));
    return {};
  }
  const fs::path& output = *cmd.args.output;
  const fs::path parent = output.parent_path();
  // A bare file name such as "out.toml" has an empty parent and needs no directory created.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("failed to create config output directory {}: {}", parent.string(), ec.message()));
  }
  if (auto st = write_output_file(output, text); !st) {
    return fail(fmt::format("failed to write effective config to {}: {}", output.string(), st.error().message()));
  }
  emit_ui_event("config", "done", {kv_row_path("output", output.string())});
  return {};
}

Status run_config_source(const CommonConfigSourceWithOverrides& cmd, CommandContext&) {
  return run_config_report(cmd.args.config, cmd.overrides, "config-source");
}

Status run_check(const CommonCheckWithOverrides& cmd, CommandContext&) {
  return run_config_report(cmd.args.config, cmd.overrides, "check");
}

Status run_clean_with(const CommonCleanWithOverrides& cmd, CommandContext& ctx, const CleanConsole& console) {
  // Resolve first, so the user sees what would be removed before answering.
  std::string runtime_path;
  KORVANE_ASSIGN_OR_RETURN(auto config, load_effective_config(cmd.args.config, cmd.overrides, runtime_path));
  const std::string report_dir = config.report.output_dir;
  // An empty string stands for "no results directory"; the loops below skip such targets.
  const std::string results_dir =
      config.analysis && config.analysis->output_dir ? *config.analysis->output_dir : std::string();

  struct Target {
    const char* label;
    std::string path;
  };
  std::vector<Target> targets;
  if (cmd.args.target != CleanTarget::Results) targets.push_back({"report_output", report_dir});
  if (cmd.args.target != CleanTarget::Report) {
    // With All, one directory serving both purposes is listed once, under report_output. Paths are
    // compared as written, so two spellings of one directory remain two targets; the second is
    // then found missing and adds no row.
    const bool same = cmd.args.target == CleanTarget::All && fs::path(results_dir) == fs::path(report_dir);
    if (!same) targets.push_back({"results_output", results_dir});
  }

  // Directories whose removal would lose data that is not ours.
  std::vector<fs::path> raw_roots;
  // Blank entries name no directory and are left out of the protected roots.
  for (const auto& root : config.base_paths) {
    if (!config::trim_unicode(root).empty()) raw_roots.emplace_back(std::string(config::trim_unicode(root)));
  }
  if (config.base_path && !config::trim_unicode(*config.base_path).empty()) {
    raw_roots.emplace_back(*config.base_path);
  }
  // Both the given file and the one actually loaded are protected. Making the path absolute before
  // taking its parent matters: a plain "study.toml" would otherwise have an empty parent.
  const std::vector<fs::path> config_dirs = {comparable(cmd.args.config).parent_path(),
                                             comparable(runtime_path).parent_path()};
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  std::optional<fs::path> home;
  // An empty HOME counts as unset, which drops the home rule.
  if (const auto h = settings::environment_value("HOME"); h && !h->empty()) home = fs::path(*h);
  // All targets are judged before the first removal, so a refusal of the second leaves the first
  // untouched. This also precedes the confirmation, so --yes does not bypass it.
  for (const auto& t : targets) {
    if (t.path.empty()) continue;
    if (auto why = clean_refusal(t.path, raw_roots, config_dirs, cwd, home)) {
      return fail(fmt::format("clean refuses to remove {} directory {}: {}", t.label, t.path, *why));
    }
  }

  for (const auto& t : targets) {
    std::error_code exists_ec;
    // Only targets that exist are announced.
    if (!t.path.empty() && fs::symlink_status(t.path, exists_ec).type() != fs::file_type::not_found) {
      ctx.err << "clean will remove " << t.label << "=" << t.path << "\n";
    }
  }
  if (!cmd.args.yes) {
    if (!console.interactive) {
      return fail("clean is destructive and requires explicit confirmation: pass --yes (non-interactive session detected)");
    }
    ctx.err << "clean removes selected output directories. Continue? [y/N]: ";
    ctx.err.flush();
    auto answer = console.read_line();
    if (!answer) return fail(fmt::format("failed to read clean confirmation response: {}", answer.error().message()));
    // End of input counts as declining, just like an empty answer.
    if (!*answer) return fail("clean aborted: confirmation declined");
    // Case and surrounding blanks are ignored, so " YES " is accepted.
    const std::string word = config::ascii_lower(config::trim_unicode(**answer));
    if (word != "y" && word != "yes") return fail("clean aborted: confirmation declined");
  }

  std::vector<std::string> rows;
  for (const auto& t : targets) {
    if (t.path.empty()) continue;
    // Stops at the first failure; a directory removed before it stays removed, and no "done" event
    // is emitted.
    KORVANE_RETURN_IF_ERROR(remove_output_dir(rows, t.label, t.path));
  }
  if (rows.empty()) rows.push_back(status_field_str("status", "no-op (paths missing)"));
  emit_ui_event("clean", "done", rows);
  return {};
}

Status run_clean(const CommonCleanWithOverrides& cmd, CommandContext& ctx) {
  CleanConsole console;
  // Both ends must be terminals: the answer is read from one and the question is meant for the
  // other.
  console.interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
  console.read_line = []() -> Result<std::optional<std::string>> {
    std::string line;
    errno = 0;
    if (std::getline(std::cin, line)) return std::optional<std::string>(std::move(line));
    // Separates a read error from plain end of input, which also makes getline fail but does not
    // set the bad bit.
    if (std::cin.bad()) return fail(errno != 0 ? std::strerror(errno) : "input error");
    return std::optional<std::string>();  // end of input
  };
  return run_clean_with(cmd, ctx, console);
}

}  // namespace korvane::cli
