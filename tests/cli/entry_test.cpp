// The program entry: worker-pool sizing, the run-all configuration check, the
// start-up banner, error reports and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "cli/entry.h"
#include "cli/status_fields.h"
#include "test_support.h"

namespace korvane::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::run;
using testing::TempDir;

// Drives run_main in process with a fake environment that records pool sizes, and compares status,
// standard output and standard error with literal text; pool sizing and banner rendering are also
// called directly. The expected texts pin an order: a pool that fails to start or a bad run-all
// variable is reported without a banner, while a failing command is reported after it. This
// constant is the banner with no variable set and no default config file, so tests comparing run
// output with it need a working directory without config/pipeline.default.toml.
const std::string kPlainBanner =
    "\n"
    "── KORVANE ──\n"
    "   study=korvane\n"
    "   version=0.1.0\n"
    "   run_all_config_env=false\n"
    "   default_config_present=false\n"
    "\n";

// Parsing takes one optional plus sign and then digits only; anything else gives 32, not a partial
// number. 2^64 does not fit and falls back to 32, while 2^64-1 still parses and is then capped to
// 128. The cap is the smaller limit: 128 cpus allow 16 * 128 = 2048, so 5000 ends at 1024.
TEST(WorkerPoolSize, ReadsAnUnsignedDecimalElse32) {
  const struct {
    std::optional<std::string> value;
    std::size_t cpus;
    std::size_t workers;
  } cases[] = {
      {std::nullopt, 8, 32},
      {"", 8, 32},
      {"+", 8, 32},
      {"-", 8, 32},
      {"abc", 8, 32},
      {"-8", 8, 32},
      {" 8", 8, 32},
      {"8 ", 8, 32},
      {"8 8", 8, 32},
      {"++8", 8, 32},
      {"0x10", 8, 32},
      {"\xff", 8, 32},                   // not valid UTF-8
      {"123456789012345678901", 8, 32},  // 21 digits
      {"18446744073709551616", 8, 32},   // 2^64
      {"8", 8, 8},
      {"+8", 8, 8},
      {"0008", 8, 8},
      {"0", 8, 0},  // the pool's own default
      {"+0", 8, 0},
      // Capped at 16 per logical processor and at 1024.
      {"128", 8, 128},
      {"129", 8, 128},
      {"18446744073709551615", 8, 128},
      {"5000", 128, 1024},
      {"40", 1, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worker_pool_size(c.value, c.cpus), c.workers)
        << (c.value ? "'" + *c.value + "'" : "unset") << " with " << c.cpus << " cpus";
  }
}

TEST(Entry, StartsThePoolWithTheSizeFromTheVariable) {
  EXPECT_EQ(run({"completions", "--shell", "bash"}).pool_sizes, std::vector<std::size_t>{32});
  EXPECT_EQ(run({"completions", "--shell", "bash"}, {{"KORVANE_WORKER_THREADS", "+6"}}).pool_sizes,
            std::vector<std::size_t>{6});
  // Two processors cap the size at 2 * 16 = 32, so this 32 comes from the cap and not from the
  // fallback.
  EXPECT_EQ(run({"completions", "--shell", "bash"}, {{"KORVANE_WORKER_THREADS", "99999"}}, 2)
                .pool_sizes,
            std::vector<std::size_t>{32});
}

TEST(Entry, APoolThatCannotStartIsAnError) {
  ProcessEnvironment env;
  env.getenv = [](std::string_view) { return std::nullopt; };
  // The shared run() helper has a starter that always succeeds, so the environment is built by
  // hand here to make it fail.
  env.start_worker_pool = [](std::size_t) -> Status { return fail("no threads for you"); };
  std::ostringstream out, err;
  const int status = run_main({"korvane", "completions", "--shell", "fish"}, out, err, env);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.str(), "");
  // Comparing the whole text also proves that no banner was written before the pool failed.
  EXPECT_EQ(err.str(), "Error: korvane\n\nCaused by:\n    no threads for you\n");
}

TEST(Entry, BannerGoesToStandardErrorBeforeTheResult) {
  const auto r = run({"completions", "--shell", "bash"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kPlainBanner);
  EXPECT_THAT(r.out, ::testing::StartsWith("# bash completion for korvane_cli\n"));
}

TEST(Entry, StyledBannerUsesBoldCyanHeadingAndDimKeys) {
  EXPECT_EQ(startup_banner(false, false, false), kPlainBanner);
  // The last two arguments are false and true, yet run_all_config_env shows true and
  // default_config_present false: the third argument feeds the first of these rows.
  const std::string styled = startup_banner(true, false, true);
  // The colour is closed with code 39 before code 0 resets the bold, the reverse of the opening
  // order.
  EXPECT_THAT(styled, HasSubstr("\n\x1b[1m\x1b[36m── KORVANE ──\x1b[39m\x1b[0m\n"));
  EXPECT_THAT(styled, HasSubstr("   \x1b[2mstudy\x1b[0m=korvane\n"));
  EXPECT_THAT(styled, HasSubstr("   \x1b[2mrun_all_config_env\x1b[0m=true\n"));
  EXPECT_THAT(styled, HasSubstr("   \x1b[2mdefault_config_present\x1b[0m=false\n"));
}

TEST(StatusFields, RenderKeyEqualsValue) {
  EXPECT_EQ(status_field_bool("status", false, false), "status=false");
  EXPECT_EQ(status_field_bool("status", true, true), "\x1b[2mstatus\x1b[0m=true");
  EXPECT_EQ(status_field_str("study", "korvane", false), "study=korvane");
  // The key selects the format of the value: duration_ms splits 1500 into 1 s and 500 ms, and
  // cohort_rows groups digits by thousands.
  EXPECT_EQ(status_field_str("duration_ms", "1500", false), "duration_ms=1s 500ms");
  EXPECT_EQ(status_field_str("cohort_rows", "1234567", false), "cohort_rows=1,234,567");
}

TEST(Entry, FailingCommandsReportAfterTheBannerWithStatus1) {
  // The relative path c.toml must not exist in the working directory, because each case relies on
  // the read failing.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"config", "c.toml"}, "config"},
      {{"config-source", "c.toml"}, "config-source"},
      {{"check", "c.toml"}, "check"},
      {{"clean", "c.toml", "--yes"}, "clean"},
  };
  for (const auto& [args, name] : cases) {
    SCOPED_TRACE(name);
    const auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kPlainBanner +
                         "Error: korvane\n\nCaused by:\n    failed to read pipeline config c.toml: "
                         "No such file or directory\n");
  }
}

TEST(Entry, CompletionsWriteToAFileWhenAsked) {
  TempDir dir;
  const auto target = dir.path() / "korvane.zsh";
  // The earlier content shows that the file is overwritten: appending would leave "old contents"
  // at the start and break the prefix check.
  testing::write_text(target, "old contents");
  const auto r = run({"completions", "--shell", "zsh", "--output", target.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(testing::read_text(target), ::testing::StartsWith("#compdef korvane_cli korvane\n"));

  // No directory is created for the output.
  const auto missing = dir.path() / "no-such-dir" / "k.bash";
  const auto failed = run({"completions", "--shell", "bash", "--output", missing.string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("Error: korvane\n\nCaused by:\n    failed to write shell "
                                    "completions to " + missing.string() + ": "));
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

// The value is trimmed, Unicode blanks included, and counts as unset when nothing remains or it is
// not valid UTF-8. What is left must name an existing file that is not a directory; an empty file
// is enough.
TEST(Entry, RunAllConfigVariable) {
  TempDir dir;
  const auto file = dir.path() / "run_all.toml";
  testing::write_text(file, "");
  const struct {
    std::string name;
    std::optional<std::string> value;
    int status;
    std::string expect;  // banner row, or the reported message
  } cases[] = {
      {"unset", std::nullopt, 0, "run_all_config_env=false"},
      {"empty", "", 0, "run_all_config_env=false"},
      {"two_spaces", "  ", 0, "run_all_config_env=false"},
      {"unicode_spaces", "\u3000\u00a0\t", 0, "run_all_config_env=false"},
      {"not_unicode", "\xff", 0, "run_all_config_env=false"},
      {"existing_file_with_spaces", " " + file.string() + " ", 0, "run_all_config_env=true"},
      {"directory", dir.path().string(), 1,
       "KORVANE_RUN_ALL_CONFIG points to a missing file: " + dir.path().string()},
      {"missing_file", " " + (dir.path() / "nope.toml").string() + "\n", 1,
       "KORVANE_RUN_ALL_CONFIG points to a missing file: " + (dir.path() / "nope.toml").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars;
    // The unset case adds no entry, so the lookup returns nullopt, whereas the empty case returns
    // an empty string.
    if (c.value) vars["KORVANE_RUN_ALL_CONFIG"] = *c.value;
    const auto r = run({"completions", "--shell", "bash"}, vars);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_THAT(r.err, HasSubstr("   " + c.expect + "\n"));
    } else {
      // For missing_file the message shows the path without the leading blank and trailing line
      // break of the value.
      EXPECT_EQ(r.err, "Error: korvane\n\nCaused by:\n    " + c.expect + "\n");
      EXPECT_EQ(r.out, "") << "no banner, no command";
    }
  }
}

TEST(Entry, DefaultConfigPresentLooksInTheCurrentDirectory) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directories("config/pipeline.default.toml");  // a directory does not count
  const auto as_directory = run({"completions", "--shell", "bash"});
  // The directory has to go before a file can take its name; its parent config stays, as
  // write_text creates no directories.
  std::filesystem::remove("config/pipeline.default.toml");
  testing::write_text("config/pipeline.default.toml", "[study]\n");
  const auto as_file = run({"completions", "--shell", "bash"});
  // The current directory belongs to the whole process, so it is restored before later tests run
  // and before TempDir deletes the directory.
  std::filesystem::current_path(previous);
  EXPECT_THAT(as_directory.err, HasSubstr("   default_config_present=false\n"));
  EXPECT_THAT(as_file.err, HasSubstr("   default_config_present=true\n"));
}

}  // namespace
}  // namespace korvane::cli
