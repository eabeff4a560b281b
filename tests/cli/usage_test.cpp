// Usage errors (status 2, standard error) and help pages (status 0, standard
// output) of the command line, driven through the program entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli_args.h"
#include "cli/command_tree.h"
#include "cli/parser.h"
#include "test_support.h"

namespace korvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::run;

// Feeds argument lists to the program entry and checks which stream, status and text come back,
// then inspects the command tree directly. Two tables carry most cases: rejected lines, held in
// this record, and help requests. Both require an empty list of pool sizes, which shows that the
// run ends before the worker pool starts. The remaining tests search help pages for rows in a
// fixed order and compare the tree from build_cli_command with expected names, argument counts and
// groups. Argument lists leave out the program name, because run() puts it in front.
struct BadLine {
  std::vector<std::string> args;
  std::vector<std::string> named;  // texts the error must contain
};

TEST(UsageErrors, NameTheOffendingArgumentAndEndWithStatus2) {
  // Several rows pin choices that are easy to lose. A prefix such as prep is not accepted as
  // prepare, only answered with a text naming it. Values are case-sensitive, and report,results is
  // one bad value, not a list of two. The verbose and quiet flags conflict before or after the
  // subcommand and inside one cluster like -vq. A value starting with a hyphen, even -1, is not
  // taken as the value of --analysis-arg.
  const std::vector<BadLine> cases = {
      {{"-v"}, {"a subcommand is required"}},
      {{"frobnicate"}, {"'frobnicate'"}},
      {{"prep"}, {"'prep'", "'prepare'"}},
      {{"--version"}, {"'--version'"}},
      {{"-V"}, {"'-V'"}},
      {{"-x", "prepare"}, {"'-x'"}},
      {{"prepare", "--config", "c.toml"}, {"'--config'"}},
      {{"prepare", "a.toml", "b.toml"}, {"'b.toml'"}},
      {{"results"}, {"<CONFIG>"}},
      {{"config"}, {"<CONFIG>"}},
      {{"config-source"}, {"<CONFIG>"}},
      {{"check"}, {"<CONFIG>"}},
      {{"clean"}, {"<CONFIG>"}},
      {{"check", "c.toml", "-v", "-q"}, {"'--quiet'", "'--verbose'"}},
      {{"-q", "check", "c.toml", "--verbose"}, {"'--verbose'", "'--quiet'"}},
      {{"-vq", "check", "c.toml"}, {"'--quiet'"}},
      {{"config", "c.toml", "--format", "yaml"}, {"'yaml'", "'--format <FORMAT>'", "json, toml"}},
      {{"config", "c.toml", "--format", "JSON"}, {"'JSON'", "json, toml"}},
      {{"config", "c.toml", "--format"}, {"'--format <FORMAT>'"}},
      {{"prepare", "--resume-policy", "Strict"}, {"'Strict'", "auto, strict"}},
      {{"clean", "c.toml", "--target", "report,results"}, {"'report,results'", "report, results, all"}},
      {{"prepare", "--cohort-source", "Build"}, {"'Build'", "build, files"}},
      {{"check", "c.toml", "--cohort-source", "x"}, {"[possible values: build, files]"}},
      {{"results", "c.toml", "--analysis-arg", "-k"}, {"'--analysis-arg <ANALYSIS_ARGS>'"}},
      {{"results", "c.toml", "--analysis-arg", "-1"}, {"'--analysis-arg <ANALYSIS_ARGS>'"}},
      {{"results", "c.toml", "--resume-policy", "auto", "--resume-policy", "strict"},
       {"'--resume-policy <RESUME_POLICY>'", "multiple times"}},
      {{"prepare", "--print-plan", "--print-plan"}, {"'--print-plan'", "multiple times"}},
      {{"prepare", "--print-plan=yes"}, {"'yes'", "'--print-plan'"}},
      {{"prepare", "--verbose=2"}, {"'--verbose'"}},
      {{"check", "c.toml", "--bef-source-path", "a", "--bef-source-path", "b"},
       {"'--bef-source-path <BEF_SOURCE_PATH>'"}},
      {{"results", "c.toml", "--output-dir", "o"}, {"'--output-dir'"}},
      {{"results", "c.toml", "--cohort-source", "build"}, {"'--cohort-source'"}},
      {{"manifest-inspect", "--output-dir", "o"}, {"--stage <STAGE>"}},
      {{"manifest-diff", "--left", "a"}, {"--right <RIGHT>"}},
      {{"completions"}, {"--shell <SHELL>"}},
      {{"completions", "--shell", "tcsh"}, {"'tcsh'", "bash, elvish, fish, powershell, zsh"}},
      {{"config", "c.toml", "--output", "bad\xff"}, {"UTF-8", "'--output <OUTPUT>'"}},
      {{"prepare", "bad\xfe.toml"}, {"UTF-8", "<CONFIG>"}},
      {{"help", "nope"}, {"'nope'"}},
  };
  for (const BadLine& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("error: "));
    // Each text is looked up on its own, so the order of the entries in a row does not matter.
    for (const std::string& text : c.named) EXPECT_THAT(r.err, HasSubstr(text));
    // The match stops after the program name, so it holds for the root usage line and for those of
    // subcommands.
    EXPECT_THAT(r.err, HasSubstr("\nUsage: korvane"));
    EXPECT_THAT(r.err, HasSubstr("For more information, try '--help'."));
    EXPECT_TRUE(r.pool_sizes.empty()) << "nothing else of start-up runs";
  }
}

TEST(UsageErrors, BareInvocationShowsRootHelpOnStandardError) {
  // An empty list still reaches run_main as one element, the program name.
  const auto r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Study workflow CLI for childhood korvane prepare outputs.\n"));
  EXPECT_THAT(r.err, HasSubstr("Usage: korvane [OPTIONS] <COMMAND>"));
  // Not has no using-declaration here; argument-dependent lookup finds it through the gmock
  // matcher passed to it.
  EXPECT_THAT(r.err, Not(HasSubstr("error:")));
}

// One help request and its usage line, given without the line break that the test adds.
struct HelpCase {
  std::vector<std::string> args;
  std::string usage;  // the usage line the page must show
};

TEST(Help, GoesToStandardOutputWithStatus0) {
  // Help wins over missing required arguments: manifest-inspect --help succeeds without
  // --output-dir or --stage, and -h also works at the end of a cluster such as -vh.
  const std::vector<HelpCase> cases = {
      {{"-h"}, "Usage: korvane [OPTIONS] <COMMAND>"},
      {{"--help"}, "Usage: korvane [OPTIONS] <COMMAND>"},
      {{"help"}, "Usage: korvane [OPTIONS] <COMMAND>"},
      {{"-v", "--help"}, "Usage: korvane [OPTIONS] <COMMAND>"},
      {{"help", "config"}, "Usage: korvane config [OPTIONS] <CONFIG>"},
      {{"config", "--help"}, "Usage: korvane config [OPTIONS] <CONFIG>"},
      {{"prepare", "-vh"}, "Usage: korvane prepare [OPTIONS] [CONFIG]"},
      {{"results", "-h"}, "Usage: korvane results [OPTIONS] <CONFIG>"},
      {{"manifest-inspect", "--help"},
       "Usage: korvane manifest-inspect [OPTIONS] --output-dir <OUTPUT_DIR> --stage <STAGE>"},
      {{"completions", "-h"}, "Usage: korvane completions [OPTIONS] --shell <SHELL>"},
  };
  for (const HelpCase& c : cases) {
    SCOPED_TRACE(c.usage);
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 0);
    // An empty standard error also means that no start-up banner precedes a help page.
    EXPECT_EQ(r.err, "");
    // The added line break makes the usage line end exactly there, so extra trailing arguments
    // would fail the check.
    EXPECT_THAT(r.out, HasSubstr(c.usage + "\n"));
    EXPECT_TRUE(r.pool_sizes.empty());
  }
}

TEST(Help, RootListsTheTenSubcommandsInOrder) {
  const auto r = run({"--help"});
  std::size_t at = r.out.find("Commands:");
  ASSERT_NE(at, std::string::npos);
  // The list has eleven names: the ten subcommands of the tree, and help, which is not among
  // root.subcommands.
  for (const char* name : {"prepare", "results", "study", "config", "config-source", "check",
                           "clean", "manifest-inspect", "manifest-diff", "completions", "help"}) {
    // A row starts with a line break and two blanks, which keeps names inside descriptions from
    // matching. The text for config also fits the config-source row, so the order of the two
    // matters.
    const std::size_t next = r.out.find(std::string("\n  ") + name, at);
    ASSERT_NE(next, std::string::npos) << name;
    // Moving one past the line break keeps the same row from matching again. If the config row
    // were gone, config would match config-source, and the next search would then start behind
    // that row.
    at = next + 1;
  }
  // The descriptions line up in one column: --verbose... is 12 characters with 2 blanks after it,
  // --quiet... is 10 with 4.
  EXPECT_THAT(r.out, HasSubstr("-v, --verbose...  Increase logging verbosity"));
  EXPECT_THAT(r.out, HasSubstr("-q, --quiet...    Decrease logging verbosity"));
  EXPECT_THAT(r.out, Not(HasSubstr("--version")));
}

TEST(Help, SubcommandPagesShowValuesDefaultsAndWords) {
  const auto config = run({"help", "config"}).out;
  EXPECT_THAT(config, HasSubstr("  <CONFIG>  Path to pipeline TOML config\n"));
  EXPECT_THAT(config, HasSubstr(
      "--format <FORMAT>  Output format [default: json] [possible values: json, toml]\n"));
  EXPECT_THAT(config, HasSubstr(
      "--output <OUTPUT>  Optional destination path. When omitted, prints to stdout\n"));
  EXPECT_THAT(config, HasSubstr("Source overrides:\n"));
  // The override options keep their declared order.
  std::size_t at = config.find("Source overrides:");
  // These are the 13 shared overrides that the tree test adds to the argument counts.
  for (const char* opt : {"--cohort-source <COHORT_SOURCE>", "--report-output-dir", "--bef-source-path",
                          "--akm-source-path", "--uddf-source-path", "--mfr-source-path",
                          "--vnds-source-path", "--dod-source-path", "--dodsaars-source-path",
                          "--dodsaasg-source-path", "--output-dir", "--quarn-root", "--external-root"}) {
    const std::size_t next = config.find(opt, at);
    ASSERT_NE(next, std::string::npos) << opt;
    // Searching on from the hit itself is enough, since no option text in the list is contained in
    // another.
    at = next;
  }

  const auto clean = run({"clean", "--help"}).out;
  EXPECT_THAT(clean, HasSubstr("[default: all] [possible values: report, results, all]"));
  EXPECT_THAT(clean, HasSubstr("--yes              Non-interactive confirmation flag to perform deletion"));

  const auto results = run({"results", "--help"}).out;
  EXPECT_THAT(results, HasSubstr("--analysis-arg <ANALYSIS_ARGS>..."));
  // The results command takes no source overrides, which agrees with its rejection of
  // --cohort-source and its count without the added 13.
  EXPECT_THAT(results, Not(HasSubstr("Source overrides")));

  const auto inspect = run({"manifest-inspect", "--help"}).out;
  EXPECT_THAT(inspect, HasSubstr("Which stage manifest to inspect [possible values: prepare, analysis]"));
}

TEST(CommandTree, MatchesTheDeclaredShape) {
  const CommandDef root = build_cli_command();
  // The tree is named korvane_cli, while usage lines print korvane.
  EXPECT_EQ(root.name, "korvane_cli");
  ASSERT_EQ(root.subcommands.size(), 10u);
  // Each sum is the command's own arguments plus the 13 source overrides; a plain number means the
  // command has none. For prepare that gives 3 + 13 = 16.
  const std::map<std::string, std::size_t> arg_counts = {
      {"prepare", 3 + 13}, {"results", 6},         {"study", 5 + 13},       {"config", 3 + 13},
      {"config-source", 1 + 13}, {"check", 1 + 13}, {"clean", 3 + 13},
      {"manifest-inspect", 3}, {"manifest-diff", 3}, {"completions", 2}};
  for (std::size_t i = 0; i < root.subcommands.size(); ++i) {
    const CommandDef& sub = root.subcommands[i];
    // The size check above stops the test on a mismatch, so the index stays within the ten
    // expected names.
    EXPECT_EQ(sub.name, kSubcommandNames[i]);
    EXPECT_EQ(sub.args.size(), arg_counts.at(sub.name)) << sub.name;
    for (const ArgDef& a : sub.args) {
      EXPECT_EQ(a.short_name, 0) << "only the counters have short names";
      // Positional arguments are skipped, and analysis_args is exempt because its option is the
      // singular --analysis-arg.
      if (!a.positional && a.id != "analysis_args") {
        std::string kebab = a.id;
        // An id turns into its option name by swapping underscores for hyphens, so print_plan must
        // be offered as print-plan.
        std::replace(kebab.begin(), kebab.end(), '_', '-');
        EXPECT_EQ(a.long_name, kebab);
      }
    }
  }
  // Groups mirror the records.
  const CommandDef* prepare = root.find_subcommand("prepare");
  std::vector<std::string> groups;
  for (const auto& g : prepare->groups) groups.push_back(g.name);
  // The order counts here, because the checks below pick groups by index: 0 is CommonPrepareArgs
  // and 3 is CoreSourceOverrideArgs.
  EXPECT_EQ(groups, (std::vector<std::string>{"CommonPrepareArgs", "CommonPrepareWithOverrides",
                                              "KorvaneSourceOverrideArgs", "CoreSourceOverrideArgs"}));
  EXPECT_EQ(prepare->groups[3].members.size(), 10u);
  EXPECT_EQ(prepare->groups[0].members,
            (std::vector<std::string>{"config", "print_plan", "resume_policy"}));
}

}  // namespace
}  // namespace korvane::cli
