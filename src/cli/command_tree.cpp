#include "cli/command_tree.h"

#include "cli/cli_args.h"

namespace korvane::cli {

const ArgDef* CommandDef::find_arg(std::string_view id) const {
  for (const ArgDef& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

const ArgDef* CommandDef::find_long(std::string_view long_name) const {
  for (const ArgDef& a : args)
    if (!a.positional && a.long_name == long_name) return &a;
  return nullptr;
}

const ArgDef* CommandDef::find_short(char short_name) const {
  for (const ArgDef& a : args)
    if (short_name != 0 && a.short_name == short_name) return &a;
  return nullptr;
}

const CommandDef* CommandDef::find_subcommand(std::string_view sub) const {
  for (const CommandDef& c : subcommands)
    if (c.name == sub) return &c;
  return nullptr;
}

std::vector<const ArgDef*> CommandDef::positionals() const {
  std::vector<const ArgDef*> out;
  for (const ArgDef& a : args)
    if (a.positional) out.push_back(&a);
  return out;
}

namespace {

constexpr const char* kConfigHelp = "Path to pipeline TOML config";
constexpr const char* kOutputHelp = "Optional destination path. When omitted, prints to stdout";

std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string kebab(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// Builders following the naming rule of the command line: the option is the
// id in kebab case, the value name the id in upper case.
ArgDef positional_config(bool required, std::string help) {
  ArgDef a;
  a.id = "config";
  a.value_name = "CONFIG";
  a.kind = ArgKind::Path;
  a.positional = true;
  a.required = required;
  a.help = std::move(help);
  return a;
}

ArgDef option(std::string id, ArgKind kind, std::string help = {}) {
  ArgDef a;
  a.long_name = kebab(id);
  a.value_name = upper(id);
  a.id = std::move(id);
  a.kind = kind;
  a.help = std::move(help);
  return a;
}

ArgDef flag(std::string id, std::string help = {}) {
  ArgDef a = option(std::move(id), ArgKind::Flag, std::move(help));
  a.value_name.clear();
  return a;
}

template <class E>
ArgDef enumeration(std::string id, std::optional<E> default_value, bool required,
                    std::string help = {}) {
  ArgDef a = option(std::move(id), ArgKind::Enumeration, std::move(help));
  for (std::string_view w : enum_words<E>()) a.choices.emplace_back(w);
  if (default_value) a.default_value = std::string(enum_word(*default_value));
  a.required = required;
  return a;
}

ArgDef required(ArgDef a) {
  a.required = true;
  return a;
}

ArgDef resume_policy() {
  return enumeration<ResumePolicy>("resume_policy", ResumePolicy::Auto, false);
}

ArgDef analysis_args() {
  ArgDef a = option("analysis_args", ArgKind::Text);
  a.long_name = "analysis-arg";
  a.repeatable = true;
  return a;
}

std::vector<std::string> ids_of(const CommandDef& c, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < c.args.size(); ++i) out.push_back(c.args[i].id);
  return out;
}

// A subcommand whose own arguments form the group `group`; with overrides the
// source-override options follow and the record group `record` is added.
CommandDef subcommand(std::string name, std::string group, std::vector<ArgDef> args,
                       std::string overrides_record = {}) {
  CommandDef c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.groups.push_back({std::move(group), ids_of(c)});
  if (!overrides_record.empty()) {
    c.groups.push_back({std::move(overrides_record), {}});
    add_source_override_args(c);
  }
  return c;
}

}  // namespace

CommandDef& add_source_override_args(CommandDef& command) {
  const std::size_t first = command.args.size();
  command.args.push_back(enumeration<CohortSource>("cohort_source", std::nullopt, false));
  command.args.push_back(option("report_output_dir", ArgKind::Path));
  for (const char* reg : {"bef", "akm", "uddf", "mfr", "vnds", "dod", "dodsaars", "dodsaasg"}) {
    command.args.push_back(option(std::string(reg) + "_source_path", ArgKind::Text));
  }
  std::vector<std::string> core = ids_of(command, first);
  command.args.push_back(option("output_dir", ArgKind::Path));
  command.args.push_back(option("quarn_root", ArgKind::Path));
  command.args.push_back(option("external_root", ArgKind::Path));
  for (std::size_t i = first; i < command.args.size(); ++i) {
    command.args[i].help_heading = "Source overrides";
  }
  command.groups.push_back({"KorvaneSourceOverrideArgs", {}});
  command.groups.push_back({"CoreSourceOverrideArgs", std::move(core)});
  return command;
}

CommandDef build_cli_command() {
  CommandDef root;
  root.name = "korvane_cli";
  root.about = "Study workflow CLI for childhood korvane prepare outputs.";
  root.subcommand_required = true;
  root.help_on_bare_invocation = true;

  ArgDef verbose;
  verbose.id = "verbose";
  verbose.long_name = "verbose";
  verbose.short_name = 'v';
  verbose.kind = ArgKind::Counter;
  verbose.global = true;
  verbose.help = "Increase logging verbosity";
  verbose.conflicts_with = {"quiet"};
  ArgDef quiet = verbose;
  quiet.id = "quiet";
  quiet.long_name = "quiet";
  quiet.short_name = 'q';
  quiet.help = "Decrease logging verbosity";
  quiet.conflicts_with = {"verbose"};
  root.args = {verbose, quiet};
  root.groups.push_back({"Cli", {}});

  root.subcommands.push_back(subcommand(
      "prepare", "CommonPrepareArgs",
      {positional_config(false, {}), flag("print_plan"), resume_policy()},
      "CommonPrepareWithOverrides"));
  root.subcommands.push_back(subcommand(
      "results", "CommonAnalyzeArgs",
      {positional_config(true, {}), option("analysis_input_dir", ArgKind::Path),
       option("analysis_output_dir", ArgKind::Path), analysis_args(), flag("print_plan"),
       resume_policy()}));
  root.subcommands.push_back(subcommand(
      "study", "CommonRunAllArgs",
      {positional_config(false, {}), option("analysis_output_dir", ArgKind::Path), analysis_args(),
       flag("print_plan"), resume_policy()},
      "CommonRunAllWithOverrides"));
  root.subcommands.push_back(subcommand(
      "config", "CommonConfigEffectiveArgs",
      {positional_config(true, kConfigHelp),
       enumeration<ConfigFormat>("format", ConfigFormat::Json, false, "Output format"),
       option("output", ArgKind::Path, kOutputHelp)},
      "CommonConfigEffectiveWithOverrides"));
  root.subcommands.push_back(subcommand("config-source", "CommonConfigSourceArgs",
                                        {positional_config(true, kConfigHelp)},
                                        "CommonConfigSourceWithOverrides"));
  root.subcommands.push_back(subcommand("check", "CommonCheckArgs",
                                        {positional_config(true, kConfigHelp)},
                                        "CommonCheckWithOverrides"));
  root.subcommands.push_back(subcommand(
      "clean", "CommonCleanArgs",
      {positional_config(true, kConfigHelp),
       enumeration<CleanTarget>("target", CleanTarget::All, false,
                                "Which output directories to clean"),
       flag("yes", "Non-interactive confirmation flag to perform deletion")},
      "CommonCleanWithOverrides"));
  root.subcommands.push_back(subcommand(
      "manifest-inspect", "CommonManifestInspectArgs",
      {required(option("output_dir", ArgKind::Path,
                       "Stage output directory containing manifest files")),
       enumeration<ManifestStage>("stage", std::nullopt, true, "Which stage manifest to inspect"),
       option("output", ArgKind::Path, kOutputHelp)}));
  root.subcommands.push_back(subcommand(
      "manifest-diff", "CommonManifestDiffArgs",
      {required(option("left", ArgKind::Path, "Left manifest JSON path")),
       required(option("right", ArgKind::Path, "Right manifest JSON path")),
       option("output", ArgKind::Path, kOutputHelp)}));
  root.subcommands.push_back(subcommand(
      "completions", "CommonCompletionsArgs",
      {enumeration<CompletionShell>("shell", std::nullopt, true,
                                    "Shell to generate completion script for"),
       option("output", ArgKind::Path, "Optional output path. When omitted, prints to stdout")}));

  // One line per command on the root help page and in the shell completions.
  const std::pair<const char*, const char*> abouts[] = {
      {"prepare", "Build the prepared register tables (population, cohort, vital status, LPR, outcomes)"},
      {"results", "Fit the latent class models and write their tables and charts"},
      {"study", "Run prepare, then results, resuming any stage whose inputs have not changed"},
      {"config", "Print the effective configuration as JSON or TOML"},
      {"config-source", "Check that the configuration loads and its source catalogue resolves"},
      {"check", "Check that the configuration loads (as config-source); prepare checks the register files"},
      {"clean", "Remove the output directories of a configuration"},
      {"manifest-inspect", "Show the stage manifest of an output directory"},
      {"manifest-diff", "Compare two stage manifests"},
      {"completions", "Write a shell completion script"},
  };
  for (CommandDef& sub : root.subcommands) {
    for (const auto& [name, about] : abouts) {
      if (sub.name == name) sub.about = about;
    }
  }
  return root;
}

}  // namespace korvane::cli
