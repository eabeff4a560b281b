// Command lines and the records they decode to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_args.h"
#include "cli/command_tree.h"
#include "cli/decode.h"
#include "cli/parser.h"
#include "cli/run_command.h"
#include "runtime/error.h"

namespace korvane::cli {
namespace {

std::expected<Cli, std::string> decode_line(std::vector<std::string> args) {
  args.insert(args.begin(), "korvane");
  KORVANE_ASSIGN_OR_RETURN_WITH(auto parsed, parse_command_line(build_cli_command(), args),
                                [](const auto& error) { return error.text; });
  KORVANE_ASSIGN_OR_RETURN_WITH(auto decoded, decode_cli(std::move(parsed)),
                                [](const DecodeError& error) { return error.message; });
  return decoded;
}

Cli cli(CliCommand command, std::uint8_t verbose = 0, std::uint8_t quiet = 0) {
  return Cli{verbose, quiet, std::move(command)};
}

KorvaneSourceOverrideArgs all_overrides() {
  KorvaneSourceOverrideArgs o;
  o.core.cohort_source = CohortSource::Files;
  o.core.report_output_dir = "rep";
  o.core.bef_source_path = "bef.sas7bdat";
  o.core.akm_source_path = "akm";
  o.core.uddf_source_path = "uddf";
  o.core.mfr_source_path = "mfr";
  o.core.vnds_source_path = "vnds";
  o.core.dod_source_path = "dod";
  o.core.dodsaars_source_path = "dodsaars";
  o.core.dodsaasg_source_path = "dodsaasg";
  o.output_dir = "out";
  o.quarn_root = "";
  o.external_root = "D:\\ext";
  return o;
}

struct DecodeCase {
  std::string name;
  std::vector<std::string> args;
  Cli expected;
};

std::vector<DecodeCase> decode_cases() {
  KorvaneSourceOverrideArgs bef_empty;
  bef_empty.core.bef_source_path = "";
  return {
      {"prepare_defaults", {"prepare"}, cli(CommonPrepareWithOverrides{})},
      {"prepare_all_own_args",
       {"prepare", "cfg.toml", "--print-plan", "--resume-policy", "strict"},
       cli(CommonPrepareWithOverrides{{"cfg.toml", true, ResumePolicy::Strict}, {}})},
      {"prepare_equals_form",
       {"prepare", "--resume-policy=strict", "cfg.toml"},
       cli(CommonPrepareWithOverrides{{"cfg.toml", false, ResumePolicy::Strict}, {}})},
      {"prepare_every_override",
       {"prepare", "--cohort-source", "files", "--report-output-dir", "rep", "--bef-source-path",
        "bef.sas7bdat", "--akm-source-path", "akm", "--uddf-source-path", "uddf",
        "--mfr-source-path", "mfr", "--vnds-source-path", "vnds", "--dod-source-path", "dod",
        "--dodsaars-source-path", "dodsaars", "--dodsaasg-source-path", "dodsaasg", "--output-dir",
        "out", "--quarn-root", "", "--external-root", "D:\\ext"},
       cli(CommonPrepareWithOverrides{{}, all_overrides()})},
      {"results_repeated_analysis_arg",
       {"results", "c.toml", "--analysis-arg", "a", "--analysis-arg", "b"},
       cli(CommonAnalyzeArgs{"c.toml", {}, {}, {"a", "b"}, false, ResumePolicy::Auto})},
      {"results_dash_value_attached",
       {"results", "c.toml", "--analysis-arg=-k", "--analysis-input-dir", "in",
        "--analysis-output-dir=res", "--print-plan"},
       cli(CommonAnalyzeArgs{"c.toml", "in", "res", {"-k"}, true, ResumePolicy::Auto})},
      {"results_no_analysis_args", {"results", "c.toml"}, cli(CommonAnalyzeArgs{"c.toml", {}, {}, {}, false, ResumePolicy::Auto})},
      {"study_verbose_twice_after_name",
       {"study", "-v", "-v"},
       cli(CommonRunAllWithOverrides{}, 2)},
      {"study_everything",
       {"study", "s.toml", "--analysis-output-dir", "r", "--analysis-arg", "x", "--print-plan",
        "--resume-policy", "strict", "--output-dir", "p"},
       cli(CommonRunAllWithOverrides{{"s.toml", "r", {"x"}, true, ResumePolicy::Strict},
                                     [] {
                                       KorvaneSourceOverrideArgs o;
                                       o.output_dir = "p";
                                       return o;
                                     }()})},
      {"study_positional_after_double_dash",
       {"study", "--", "-odd.toml"},
       cli(CommonRunAllWithOverrides{{"-odd.toml", {}, {}, false, ResumePolicy::Auto}, {}})},
      {"config_default_format",
       {"config", "c.toml"},
       cli(CommonConfigEffectiveWithOverrides{{"c.toml", ConfigFormat::Json, {}}, {}})},
      {"config_toml_to_file",
       {"config", "c.toml", "--format", "toml", "--output", "eff.toml"},
       cli(CommonConfigEffectiveWithOverrides{{"c.toml", ConfigFormat::Toml, "eff.toml"}, {}})},
      {"config_source", {"config-source", "c.toml"}, cli(CommonConfigSourceWithOverrides{{"c.toml"}, {}})},
      {"check_quiet_before_name", {"-q", "check", "c.toml"}, cli(CommonCheckWithOverrides{{"c.toml"}, {}}, 0, 1)},
      {"check_empty_bef_override",
       {"check", "c.toml", "--bef-source-path", ""},
       cli(CommonCheckWithOverrides{{"c.toml"}, bef_empty})},
      {"clean_defaults",
       {"clean", "c.toml"},
       cli(CommonCleanWithOverrides{{"c.toml", CleanTarget::All, false}, {}})},
      {"clean_results_yes",
       {"clean", "c.toml", "--target", "results", "--yes"},
       cli(CommonCleanWithOverrides{{"c.toml", CleanTarget::Results, true}, {}})},
      {"manifest_inspect_analysis",
       {"manifest-inspect", "--output-dir", "o", "--stage", "analysis"},
       cli(CommonManifestInspectArgs{"o", ManifestStage::Analysis, {}})},
      {"manifest_diff",
       {"manifest-diff", "--left", "a.json", "--right", "b.json", "--output", "d.txt"},
       cli(CommonManifestDiffArgs{"a.json", "b.json", "d.txt"})},
      {"completions_each_shell_word",
       {"completions", "--shell", "powershell", "--output", "k.ps1"},
       cli(CommonCompletionsArgs{CompletionShell::Powershell, "k.ps1"})},
      {"verbose_bundled", {"-vvv", "prepare"}, cli(CommonPrepareWithOverrides{}, 3)},
      {"verbose_long_and_short_mixed",
       {"--verbose", "prepare", "-vv", "--verbose"},
       cli(CommonPrepareWithOverrides{}, 4)},
      {"quiet_bundled_after_name", {"completions", "--shell", "zsh", "-qq"},
       cli(CommonCompletionsArgs{CompletionShell::Zsh, {}}, 0, 2)},
  };
}

TEST(Decode, CommandLinesGiveTheirRecords) {
  for (const DecodeCase& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_line(c.args);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->verbose, c.expected.verbose);
    EXPECT_EQ(decoded->quiet, c.expected.quiet);
    EXPECT_EQ(decoded->command.index(), c.expected.command.index());
    EXPECT_TRUE(*decoded == c.expected);
  }
}

TEST(Decode, ConfigSourceAndCheckStayApart) {
  auto source = decode_line({"config-source", "c.toml"});
  auto check = decode_line({"check", "c.toml"});
  ASSERT_TRUE(source && check);
  EXPECT_EQ(command_name(source->command), "config-source");
  EXPECT_EQ(command_name(check->command), "check");
}

TEST(Decode, CountersStopAt255) {
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"one_word", {"-" + std::string(300, 'v'), "prepare"}},
           {"separate_words", [] {
              std::vector<std::string> a(300, "--verbose");
              a.push_back("prepare");
              return a;
            }()},
       }) {
    SCOPED_TRACE(name);
    auto decoded = decode_line(args);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->verbose, 255);
  }
  auto quiet = decode_line({"prepare", "-" + std::string(256, 'q')});
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->quiet, 255);
}

TEST(Decode, MissingValuesGiveTheDecodingTexts) {
  // Only reachable when the tree and the decoding disagree: feed the decoding
  // values the parser would never leave out.
  ParsedCommandLine no_sub;
  no_sub.root["verbose"];
  no_sub.root["quiet"];
  EXPECT_EQ(decode_cli(no_sub).error().message, "a subcommand is required but one was not provided");

  ParsedCommandLine unknown = no_sub;
  unknown.subcommand = "publish";
  EXPECT_EQ(decode_cli(unknown).error().message, "the subcommand 'publish' wasn't recognized");

  ParsedCommandLine no_config = no_sub;
  no_config.subcommand = "check";
  EXPECT_EQ(decode_cli(no_config).error().message,
            "the following required argument was not provided: config");

  ParsedCommandLine no_counts;
  no_counts.subcommand = "prepare";
  EXPECT_EQ(decode_cli(no_counts).error().message,
            "the following required argument was not provided: verbose");
}

TEST(SourceOverrideMap, KeepsPresentNonEmptyRegistersInKeyOrder) {
  KorvaneSourceOverrideArgs args;
  EXPECT_TRUE(source_override_map(args).empty());
  EXPECT_TRUE(args.empty());

  args.core.bef_source_path = "b.parquet";
  args.core.akm_source_path = "a.csv";
  args.core.mfr_source_path = "";  // given but empty: left out of the map
  const SourceOverrideMap map = source_override_map(args);
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"akm", "bef"}));
  EXPECT_EQ(map.at("bef"), "b.parquet");

  KorvaneSourceOverrideArgs only_cohort;
  only_cohort.core.cohort_source = CohortSource::Build;
  EXPECT_TRUE(source_override_map(only_cohort).empty());
  EXPECT_FALSE(only_cohort.empty());

  const SourceOverrideMap all = source_override_map(all_overrides());
  EXPECT_EQ(all.size(), 8u);
  EXPECT_EQ(all.begin()->first, "akm");
}

TEST(EnumWords, RoundTripInDeclaredOrder) {
  EXPECT_EQ(parse_enum_word<ResumePolicy>("strict"), ResumePolicy::Strict);
  EXPECT_EQ(parse_enum_word<ResumePolicy>("Strict"), std::nullopt);
  EXPECT_EQ(parse_enum_word<CleanTarget>("report,results"), std::nullopt);
  EXPECT_EQ(parse_enum_word<CleanTarget>(" all"), std::nullopt);
  EXPECT_EQ(enum_word(ManifestStage::Analysis), "analysis");
  EXPECT_EQ(enum_word(CohortSource::Build), "build");
  EXPECT_EQ(enum_words<CompletionShell>().size(), 5u);
  EXPECT_EQ(enum_word(CompletionShell::Powershell), "powershell");
}

TEST(ExplicitLogLevel, FollowsTheCounterDifference) {
  const struct {
    std::uint8_t verbose, quiet;
    std::optional<std::string> level;
  } cases[] = {
      {0, 0, std::nullopt}, {1, 0, "warn"},  {2, 0, "info"},  {3, 0, "debug"},
      {4, 0, "trace"},      {255, 0, "trace"}, {0, 1, "off"}, {0, 255, "off"},
      {1, 1, "error"},      {3, 1, "info"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explicit_log_level(c.verbose, c.quiet), c.level)
        << int{c.verbose} << " " << int{c.quiet};
  }
}

}  // namespace
}  // namespace korvane::cli
