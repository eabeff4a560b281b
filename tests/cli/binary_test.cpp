// The built executable: streams, exit statuses and the environment, seen from
// outside the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace korvane::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::run_shell;
using testing::shell_quote;

std::string korvane() {
  return shell_quote(std::string(KORVANE_BINARY_DIR) + "/src/cli/korvane");
}

// Runs the executable with a clean environment plus `env` (e.g. "A=b ").
testing::ProcessResult run_korvane(const std::string& args, const std::string& env = "") {
  return run_shell("env -u KORVANE_RUN_ALL_CONFIG -u KORVANE_WORKER_THREADS " + env + korvane() +
                   " " + args);
}

TEST(Binary, ExitStatusesAndStreams) {
  const auto bare = run_korvane("");
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_THAT(bare.err, HasSubstr("Usage: korvane [OPTIONS] <COMMAND>"));

  const auto help = run_korvane("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: korvane [OPTIONS] <COMMAND>"));
  EXPECT_EQ(help.err, "");

  const auto usage = run_korvane("config c.toml --format yaml");
  EXPECT_EQ(usage.status, 2);
  EXPECT_THAT(usage.err, StartsWith("error: invalid value 'yaml' for '--format <FORMAT>'"));

  const auto pending = run_korvane("-v check c.toml", "KORVANE_WORKER_THREADS=2 ");
  EXPECT_EQ(pending.status, 1);
  EXPECT_EQ(pending.out, "");
  EXPECT_THAT(pending.err, HasSubstr("── KORVANE ──"));
  EXPECT_THAT(pending.err, EndsWith("Error: korvane\n\nCaused by:\n    failed to read pipeline config c.toml: No such file or "
                                    "directory\n"));

  const auto missing = run_korvane("prepare", "KORVANE_RUN_ALL_CONFIG=/no/such/korvane.toml ");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: korvane\n\nCaused by:\n    KORVANE_RUN_ALL_CONFIG points to a missing file: "
            "/no/such/korvane.toml\n");
}

TEST(Binary, CompletionScriptOnStandardOutputIsAValidFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "korvane.bash";
  const auto r = run_korvane("completions --shell bash > " + shell_quote(path.string()),
                             "NO_COLOR= KORVANE_WORKER_THREADS=1 ");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, StartsWith("\n── KORVANE ──\n   study=korvane\n"));
  const std::string text = testing::read_text(path);
  EXPECT_THAT(text, StartsWith("# bash completion for korvane_cli\n"));
  EXPECT_EQ(run_shell("bash -n " + shell_quote(path.string())).status, 0);
}

}  // namespace
}  // namespace korvane::cli
