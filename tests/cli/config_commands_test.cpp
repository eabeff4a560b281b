#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/config_commands.h"
#include "config/study_runtime.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;

class ConfigCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(KORVANE_BINARY_DIR) /
           ("config_commands_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  fs::path write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
    return dir_ / rel;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path dir_, old_cwd_;
  std::optional<std::string> old_tmpdir_;
  std::ostringstream out_, err_;
  CommandContext ctx_{std::nullopt, out_, err_};
};

TEST_F(ConfigCommands, ConfigPrintsJsonByDefaultAndTomlOnRequest) {
  const fs::path cfg = write("c.toml", "[study]\nname = \"other\"\n[report]\noutput_dir = \"rep\"\n");
  CommonConfigEffectiveWithOverrides cmd;
  cmd.args.config = cfg;
  ASSERT_TRUE(run_config(cmd, ctx_));
  const std::string json = out_.str();
  EXPECT_EQ(json.substr(0, 2), "{\n");
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");
  EXPECT_NE(json.find("\"name\": \"korvane\""), std::string::npos);  // the study's fixed values
  EXPECT_NE(json.find("\"input_dir\": \"rep\""), std::string::npos);

  out_.str("");
  cmd.args.format = ConfigFormat::Toml;
  ASSERT_TRUE(run_config(cmd, ctx_));
  auto back = config::PipelineConfig::from_toml_str(out_.str());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->study.name, "korvane");

  // --output into a directory that does not exist yet: exactly the text.
  out_.str("");
  cmd.args.output = dir_ / "new/dir/effective.toml";
  ASSERT_TRUE(run_config(cmd, ctx_));
  EXPECT_EQ(out_.str(), "");
  const std::string written = read(*cmd.args.output);
  EXPECT_EQ(written, *back->serialize_toml());
}

TEST_F(ConfigCommands, ConfigWithOverridesUsesARuntimeFile) {
  const fs::path cfg = write("c.toml", "");
  write("raw/quarn/BEF2020.sas7bdat", "x");
  CommonConfigEffectiveWithOverrides cmd;
  cmd.args.config = cfg;
  cmd.overrides.quarn_root = dir_ / "raw/quarn";
  cmd.overrides.core.cohort_source = CohortSource::Files;
  ASSERT_TRUE(run_config(cmd, ctx_));
  EXPECT_NE(out_.str().find("\"source_path\": \"BEF*.sas7bdat\""), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("\"cohort_source\": \"files\""), std::string::npos);
}

TEST_F(ConfigCommands, CheckAndConfigSourceValidate) {
  CommonCheckWithOverrides check;
  check.args.config = write("good.toml", "[cohort.dod]\nsource_path = \"d\"\n");
  EXPECT_TRUE(run_check(check, ctx_));
  EXPECT_EQ(out_.str(), "");
  CommonConfigSourceWithOverrides source;
  source.args.config = write("bad.toml", "[cohort.dod]\nsource_format = \"csv\"\n");
  auto r = run_config_source(source, ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to parse pipeline config: TOML parse error at line 1, column 1", 0), 0u)
      << r.error().message();
  check.args.config = dir_ / "missing.toml";
  EXPECT_FALSE(run_check(check, ctx_));
}

TEST_F(ConfigCommands, CleanRefusals) {
  const fs::path cwd = dir_ / "work";
  const fs::path home = dir_ / "home";
  const std::vector<fs::path> raw_roots = {dir_ / "raw/quarn"};
  const std::vector<fs::path> config_dirs = {dir_ / "cfg"};
  struct Case {
    fs::path target;
    bool refused;
  };
  for (const Case& c : {Case{"/", true}, Case{home, true}, Case{dir_ / "home/../home/", true}, Case{dir_, true},
                        Case{cwd, true}, Case{cwd / "..", true}, Case{dir_ / "raw/quarn", true},
                        Case{dir_ / "raw", true}, Case{dir_ / "cfg", true}, Case{cwd / "outputs", false},
                        Case{home / "outputs", false}, Case{dir_ / "raw/quarn2", false},
                        Case{dir_ / "cfg/out", false},
                        // Raw data is only read: an output directory inside a root is refused too.
                        Case{dir_ / "raw/quarn/out", true}, Case{dir_ / "raw/quarn/bef/2020", true},
                        // Directly under the file-system root, as the root itself.
                        Case{"/etc", true}, Case{"/usr", true}, Case{"/var", true}, Case{"/boot", true},
                        Case{"/etc/", true}, Case{"/usr/../var", true}}) {
    EXPECT_EQ(clean_refusal(c.target, raw_roots, config_dirs, cwd, home).has_value(), c.refused) << c.target;
  }
  // Links are resolved: a link to a directory inside a raw-data root is inside it.
  fs::create_directories(dir_ / "raw/quarn/bef");
  fs::create_directory_symlink(dir_ / "raw/quarn/bef", dir_ / "link_to_bef");
  EXPECT_TRUE(clean_refusal(dir_ / "link_to_bef", raw_roots, config_dirs, cwd, home).has_value());
}

TEST_F(ConfigCommands, CleanConfirmationAndRemoval) {
  const fs::path cfg = write("cfg/c.toml", "[report]\noutput_dir = \"out/prepare\"\n[analysis]\noutput_dir = \"out/results\"\n");
  auto make_outputs = [&] {
    write("out/prepare/a.csv", "x");
    write("out/results/b.csv", "x");
  };
  CommonCleanWithOverrides cmd;
  cmd.args.config = cfg;
  auto answer = [](std::optional<std::string> a) {
    CleanConsole c;
    c.interactive = true;
    c.read_line = [a]() -> Result<std::optional<std::string>> { return a; };
    return c;
  };

  make_outputs();
  auto non_interactive = run_clean_with(cmd, ctx_, CleanConsole{false, nullptr});
  ASSERT_FALSE(non_interactive);
  EXPECT_EQ(non_interactive.error().message(),
            "clean is destructive and requires explicit confirmation: pass --yes (non-interactive session detected)");
  EXPECT_TRUE(fs::exists(dir_ / "out/prepare"));
  EXPECT_NE(err_.str().find("clean will remove report_output=out/prepare"), std::string::npos) << err_.str();

  for (std::optional<std::string> declined : {std::optional<std::string>("yeah"), std::optional<std::string>("n"),
                                              std::optional<std::string>(""), std::optional<std::string>()}) {
    auto r = run_clean_with(cmd, ctx_, answer(declined));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "clean aborted: confirmation declined");
    EXPECT_TRUE(fs::exists(dir_ / "out/results"));
  }

  CleanConsole broken{true, []() -> Result<std::optional<std::string>> { return fail("Input/output error"); }};
  auto unreadable = run_clean_with(cmd, ctx_, broken);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "failed to read clean confirmation response: Input/output error");

  cmd.args.target = CleanTarget::Report;
  ASSERT_TRUE(run_clean_with(cmd, ctx_, answer("  YES ")));
  EXPECT_FALSE(fs::exists(dir_ / "out/prepare"));
  EXPECT_TRUE(fs::exists(dir_ / "out/results"));

  cmd.args.target = CleanTarget::All;
  cmd.args.yes = true;
  ASSERT_TRUE(run_clean_with(cmd, ctx_, CleanConsole{false, nullptr}));
  EXPECT_FALSE(fs::exists(dir_ / "out/results"));
  // Nothing left to remove: still a success.
  ASSERT_TRUE(run_clean_with(cmd, ctx_, CleanConsole{false, nullptr}));

  // A report directory that is the configuration's own directory is refused,
  // and nothing is removed.
  const fs::path risky = write("cfg2/c.toml", "[report]\noutput_dir = \"cfg2\"\n");
  write("cfg2/keep.txt", "x");
  cmd.args.config = risky;
  auto refused = run_clean_with(cmd, ctx_, CleanConsole{false, nullptr});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("clean refuses to remove report_output directory cfg2"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(fs::exists(dir_ / "cfg2/keep.txt"));
}

// Raw data is only ever read: an output directory inside a raw-data root (as
// --output-dir ROOT/bef would make it) is refused and nothing is removed; a
// path holding NUL never reaches the removal.
TEST_F(ConfigCommands, CleanNeverRemovesRawDataOrACutPath) {
  write("raw/bef/BEF2020.csv", "pnr\n1\n");
  write("raw/akm/AKM2020.csv", "pnr\n1\n");
  const fs::path cfg = write("cfg/c.toml", "base_paths = [\"" + (dir_ / "raw").string() + "\"]\n");
  CommonCleanWithOverrides cmd;
  cmd.args.config = cfg;
  cmd.args.yes = true;
  cmd.args.target = CleanTarget::Report;
  cmd.overrides.core.report_output_dir = dir_ / "raw/bef";
  auto inside = run_clean_with(cmd, ctx_, CleanConsole{false, nullptr});
  ASSERT_FALSE(inside);
  EXPECT_NE(inside.error().message().find("it lies inside the raw-data root"), std::string::npos)
      << inside.error().message();
  EXPECT_TRUE(fs::exists(dir_ / "raw/bef/BEF2020.csv"));

  // Through a link into the root: the same.
  fs::create_directory_symlink(dir_ / "raw/akm", dir_ / "akm_link");
  cmd.overrides.core.report_output_dir = dir_ / "akm_link";
  EXPECT_FALSE(run_clean_with(cmd, ctx_, CleanConsole{false, nullptr}));
  EXPECT_TRUE(fs::exists(dir_ / "raw/akm/AKM2020.csv"));

  // "victim\u0000/outputs" would show as one path and remove its parent.
  write("victim/keep.txt", "x");
  CommonCleanWithOverrides nul;
  nul.args.config = write("cfg3/c.toml", "[report]\noutput_dir = \"" + (dir_ / "victim").string() + "\\u0000/outputs\"\n");
  nul.args.yes = true;
  auto refused = run_clean_with(nul, ctx_, CleanConsole{false, nullptr});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("a file name cannot hold the NUL character"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(fs::exists(dir_ / "victim/keep.txt"));
}

TEST_F(ConfigCommands, RemoveOutputDir) {
  std::vector<std::string> removed;
  EXPECT_TRUE(remove_output_dir(removed, "report_output", (dir_ / "absent").string()));
  EXPECT_TRUE(removed.empty());
  const fs::path file = write("plain.txt", "x");
  auto r = remove_output_dir(removed, "report_output", file.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to remove report_output directory " + file.string() + ": Not a directory");
  EXPECT_TRUE(fs::exists(file));
  write("tree/a/b.txt", "x");
  EXPECT_TRUE(remove_output_dir(removed, "results_output", (dir_ / "tree").string()));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].rfind("results_output=", 0), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
}

TEST_F(ConfigCommands, ConfigBannerRows) {
  config::PipelineConfig c;
  c.base_paths = {"a", "b"};
  c.report.output_dir = "rep";
  auto rows = print_config_banner("cfg.toml", c);
  ASSERT_GE(rows.size(), 5u);
  EXPECT_EQ(rows.front().rfind("config=", 0), 0u);
  EXPECT_NE(rows[2].find("rep"), std::string::npos);
  EXPECT_NE(rows[3].find("<derived>"), std::string::npos);
  EXPECT_EQ(rows.back().rfind("overrides=", 0), 0u);
  c.analysis = config::AnalysisConfig{};
  c.analysis->output_dir = "res";
  EXPECT_NE(print_config_banner("cfg.toml", c)[3].find("res"), std::string::npos);
}

TEST(ProjectDefaultConfig, MatchesTheBuiltInPreset) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/config/pipeline.default.toml");
  ASSERT_TRUE(in) << "config/pipeline.default.toml is missing";
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, config::built_in_preset_text(config::PresetLocations{}));
}

}  // namespace
}  // namespace korvane::cli
