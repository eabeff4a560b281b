/*
 * Covers three helpers around a stage run: the config digest, the filter for forced step names and
 * the hint printed after a failure. Files are made in a fresh directory, and a recording service
 * keeps events and printed lines for comparison.
 */
#include <gtest/gtest.h>

#include "stage/stage_lifecycle.h"
#include "stage_test_support.h"

using namespace korvane;
using namespace korvane::stage_test;

TEST(ConfigDigest, IsTheSha256OfTheBytes) {
  auto dir = fresh_dir("digest");
  spit(dir / "a.toml", "[study]\nname = \"x\"\n");
  spit(dir / "sub" / "b.toml", "[study]\nname = \"x\"\n");
  spit(dir / "crlf.toml", "[study]\r\nname = \"x\"\r\n");
  spit(dir / "blank.toml", "[study]\nname = \"x\"\n ");
  spit(dir / "empty.toml", "");

  auto a = compute_config_digest(dir / "a.toml");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 64u);
  // The path plays no part in the digest, but a changed line ending or one trailing space does,
  // since the bytes are hashed without normalising.
  EXPECT_EQ(*a, *compute_config_digest(dir / "sub" / "b.toml"));
  EXPECT_NE(*a, *compute_config_digest(dir / "crlf.toml"));
  EXPECT_NE(*a, *compute_config_digest(dir / "blank.toml"));
  EXPECT_EQ(*compute_config_digest(dir / "empty.toml"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(config_digest_of_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto missing = compute_config_digest(dir / "missing.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StageFailureKind::Io);
  EXPECT_TRUE(missing.error().message.starts_with("Failed to compute config digest: Failed to read config for digest " +
                                                  (dir / "missing.toml").string() + ": "))
      << missing.error().message;
}

TEST(ForceSteps, AcceptsStepWordsAndAllByTheirHead) {
  // The head is the text before the first colon, trimmed (a no-break space included) and compared
  // without case. "vital:only-deaths" passes by its head "vital"; "lpr2" and "populations" are not
  // whole step words, and ":lpr" has an empty head. Accepted items come back unchanged, spaces
  // included.
  std::vector<std::string> items = {"ALL",         " lpr ", "Cohort_Base", "vital:only-deaths", "lpr2",
                                    "populations", "",      ":lpr",        "kvr\t",            "\u00a0cohort"};
  EXPECT_EQ(filter_force_steps(items, prepare_step_words()),
            (std::vector<std::string>{"ALL", " lpr ", "Cohort_Base", "vital:only-deaths", "kvr\t", "\u00a0cohort"}));
  EXPECT_TRUE(filter_force_steps({}, prepare_step_words()).empty());
}

TEST(ResumeHint, EmitsTheFailEventThenPrintsTheHint) {
  RecordingServices ui;
  StageFailure failure{StageFailureKind::Execution, "boom"};
  print_resume_hint(ui, "prepare", failure_rows(ui, failure, "/out"));
  ASSERT_EQ(ui.events.size(), 1u);
  EXPECT_EQ(ui.events[0].phase, "fail");
  EXPECT_EQ(ui.events[0].rows,
            (std::vector<StatusRow>{{"kind", "execution"}, {"output", "/out"}, {"message", "boom"}}));
  EXPECT_EQ(ui.printed, (std::vector<std::string>{
                            "prepare » hint",
                            "  rerun with the same command to resume, or pass --resume-policy strict to fail on "
                            "manifest drift"}));
}
