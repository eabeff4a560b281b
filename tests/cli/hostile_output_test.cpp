// Output files and standard output of the small commands, and inputs without
// end, seen from outside the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "test_support.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::run_shell;
using testing::shell_quote;

std::string korvane() { return shell_quote(std::string(KORVANE_BINARY_DIR) + "/src/cli/korvane"); }

testing::ProcessResult run_korvane(const std::string& args) {
  return run_shell("env -u KORVANE_RUN_ALL_CONFIG -u KORVANE_WORKER_THREADS NO_COLOR=1 KORVANE_WORKER_THREADS=1 " +
                   korvane() + " " + args);
}

class HostileOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_.path() / "c.toml";
    testing::write_text(config_, "[report]\noutput_dir = \"out\"\n");
    fs::create_directories(dir_.path() / "stage");
    testing::write_text(dir_.path() / "stage" / "prepare_manifest.json", "{\"b\": 1, \"a\": [1, 2]}");
    testing::write_text(dir_.path() / "right.json", "{\"b\": 2}");
  }
  std::string q(const fs::path& p) const { return shell_quote(p.string()); }

  testing::TempDir dir_;
  fs::path config_;
};

// A failed write or flush of standard output (a full device) is an error with
// status 1, never a silent success.
TEST_F(HostileOutput, FullStandardOutputIsAnError) {
  struct Case {
    std::string args;
    std::string message;
  };
  const std::string stage = q(dir_.path() / "stage");
  const std::string left = q(dir_.path() / "stage" / "prepare_manifest.json");
  const std::string right = q(dir_.path() / "right.json");
  for (const Case& c : {
           Case{"config " + q(config_), "failed to write effective config to stdout: No space left on device"},
           Case{"config " + q(config_) + " --format toml",
                "failed to write effective config to stdout: No space left on device"},
           Case{"manifest-inspect --output-dir " + stage + " --stage prepare",
                "failed to write manifest output stdout: No space left on device"},
           Case{"manifest-diff --left " + left + " --right " + right,
                "failed to write manifest diff output stdout: No space left on device"},
           Case{"completions --shell bash", "failed to write shell completions to stdout: No space left on device"},
       }) {
    const auto r = run_korvane(c.args + " > /dev/full");
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args;
  }
}

// --output through a link writes the file the link names and keeps the link;
// a pipe or a device is written through, never replaced by a regular file.
TEST_F(HostileOutput, OutputFollowsLinksAndWritesThroughSpecialFiles) {
  const auto expected = run_korvane("config " + q(config_) + " --format toml");
  ASSERT_EQ(expected.status, 0) << expected.err;
  const std::string text = expected.out.substr(0, expected.out.size() - 1);  // --output adds no line break

  const fs::path target = dir_.path() / "real.toml";
  const fs::path link = dir_.path() / "link.toml";
  testing::write_text(target, "old\n");
  fs::create_symlink(target, link);
  auto r = run_korvane("config " + q(config_) + " --format toml --output " + q(link));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(testing::read_text(target), text);

  // A link to a file that does not exist yet: the file is created.
  const fs::path dangling = dir_.path() / "dangling.toml";
  fs::create_symlink(dir_.path() / "later.toml", dangling);
  r = run_korvane("config " + q(config_) + " --format toml --output " + q(dangling));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dangling)));
  EXPECT_EQ(testing::read_text(dir_.path() / "later.toml"), text);

  // A named pipe: its reader receives the text and the pipe stays a pipe.
  const fs::path fifo = dir_.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path got = dir_.path() / "got";
  r = run_shell("(timeout 20 cat " + q(fifo) + " > " + q(got) + " &) ; env NO_COLOR=1 KORVANE_WORKER_THREADS=1 " +
                korvane() + " config " + q(config_) + " --format toml --output " + q(fifo) +
                " ; st=$? ; sleep 0.5 ; exit $st");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(testing::read_text(got), text);

  // A device node (made here, where the system allows it): a full device's
  // error is reported and the node stays a device.
  const fs::path full = dir_.path() / "full";
  if (::mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0) {
    for (const std::string& cmd : {"config " + q(config_), std::string("completions --shell bash"),
                                   "manifest-inspect --output-dir " + q(dir_.path() / "stage") + " --stage prepare"}) {
      r = run_korvane(cmd + " --output " + q(full));
      EXPECT_EQ(r.status, 1) << cmd;
      EXPECT_THAT(r.err, HasSubstr(full.string() + ": No space left on device")) << cmd;
      EXPECT_EQ(fs::status(full).type(), fs::file_type::character) << cmd;
    }
  }

  // A directory is refused.
  r = run_korvane("config " + q(config_) + " --output " + q(dir_.path() / "stage"));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to write effective config to " + (dir_.path() / "stage").string()));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "stage"));
}

// An endless device as the configuration is refused after a few MB.
TEST_F(HostileOutput, EndlessConfigurationIsRefused) {
  const auto r = run_korvane("check /dev/zero");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("failed to read pipeline config /dev/zero: larger than 8 MiB; not a configuration file"));
}

}  // namespace
}  // namespace korvane::cli
