#include "runtime/atomic_file.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace korvane;

namespace {
fs::path fresh_dir(const char* name) {
  auto dir = fs::temp_directory_path() / fmt::format("korvane_test_{}_{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}
}  // namespace

TEST(AtomicFile, CommitReplacesAndAbandonKeepsPrevious) {
  auto dir = fresh_dir("atomic");
  auto target = dir / "out.csv";
  ASSERT_TRUE(write_file_atomic(target, "first\n"));
  EXPECT_EQ(*read_file(target), "first\n");
  {
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half-written"));
    // dropped without commit: the previous file stays and no temp remains
  }
  EXPECT_EQ(*read_file(target), "first\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
  ASSERT_TRUE(write_file_atomic(target, "second\n"));
  EXPECT_EQ(*read_file(target), "second\n");
  fs::remove_all(dir);
}

TEST(AtomicFile, MissingDirectoryIsAnError) {
  auto st = write_file_atomic("/nonexistent-dir-korvane/x.txt", "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("/nonexistent-dir-korvane/x.txt"), std::string::npos);
}

TEST(Error, ChainAndReport) {
  Error e = Error("inner").context("middle").context("korvane");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"korvane", "middle", "inner"}));
  EXPECT_EQ(e.to_string(), "korvane: middle: inner");
  EXPECT_EQ(e.report(), "Error: korvane\n\nCaused by:\n    0: middle\n    1: inner\n");
}
