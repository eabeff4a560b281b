#include "runtime/atomic_file.h"

#include "support/test_files.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace korvane;

namespace {
fs::path fresh_dir(const char* name) { return test_support::scratch_dir(std::string("test_") + name); }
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

// Large files are handed to the disk while they are written; the bytes, in
// pieces of every size around the step, a move of the file half-way and the
// temporary left alone until commit, must come out as written.
TEST(AtomicFile, LargeFilesKeepEveryByteWhileWrittenBack) {
  auto dir = fresh_dir("atomic_large");
  auto target = dir / "large.bin";
  std::string expected;
  auto file = AtomicFile::create(target);
  ASSERT_TRUE(file);
  std::uint32_t state = 1;
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4095}, std::size_t{8} << 20, std::size_t{3} << 20,
                                  std::size_t{1} << 20, std::size_t{9} << 20, std::size_t{17}}) {
    std::string bytes(piece, '\0');
    for (char& c : bytes) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    ASSERT_TRUE(file->write(bytes));
    expected += bytes;
    if (piece == (std::size_t{3} << 20)) {
      AtomicFile moved = std::move(*file);
      *file = std::move(moved);
    }
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(file->bytes_written(), expected.size());
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(*read_file(target), expected);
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

// Leftovers of a dead writer go; a live writer's file and names that are not
// ours stay.
TEST(AtomicFile, RemovesOnlyStaleTemporaries) {
  auto dir = fresh_dir("stale_temporaries");
  // A process id that does not run: a child that has exited and been reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const pid_t live = ::getppid();
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {fmt::format(".cohort_base.parquet.tmp-{}-0-1a2b", child), true},
      {fmt::format("sub/deeper/.kvr.csv.tmp-{}-17-ff", child), true},
      {fmt::format(".cohort_base.parquet.tmp-{}-0-1a2b", live), false},
      {fmt::format(".mine.json.tmp-{}-3-c", ::getpid()), false},
      {fmt::format("cohort_base.parquet.tmp-{}-0-1a2b", child), false},  // not hidden
      {fmt::format(".x.tmp-{}-0-zz", child), false},                     // not hex
      {fmt::format(".x.tmp-{}-0", child), false},                         // no random part
      {".x.tmp-abc-0-1", false},
      {".tmp-1-2-3", false},
      {"cohort_base.parquet", false},
  };
  for (const auto& c : cases) {
    fs::create_directories((dir / c.name).parent_path());
    ASSERT_TRUE(write_file_atomic(dir / c.name, "x"));
  }
  EXPECT_EQ(remove_stale_temporaries(dir), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_EQ(remove_stale_temporaries(dir / "missing"), 0u);

  // One target's leftovers only.
  for (const auto* name : {"a.csv", "b.csv"}) {
    ASSERT_TRUE(write_file_atomic(dir / fmt::format(".{}.tmp-{}-0-1", name, child), "x"));
  }
  EXPECT_EQ(remove_stale_temporaries_of(dir / "a.csv"), 1u);
  EXPECT_FALSE(fs::exists(dir / fmt::format(".a.csv.tmp-{}-0-1", child)));
  EXPECT_TRUE(fs::exists(dir / fmt::format(".b.csv.tmp-{}-0-1", child)));
}
