/*
 * Pins the exact text of durations, stage failures and orchestrator log lines. The formats nest:
 * an execution error shows its failure's kind and a formatted duration, and some log lines carry
 * both. The log tests write real files in fresh directories, then compare the lines in the order
 * of the calls, with the time stamp checked apart. The last test covers paths where no log can be
 * written.
 */
#include <gtest/gtest.h>

#include "stage/orchestrator_log.h"
#include "stage/stage_failure.h"
#include "stage_test_support.h"

using namespace korvane;
using namespace korvane::stage_test;

TEST(FormatDuration, RendersEveryRange) {
  struct Case {
    DurationMs ms;
    // Zero milliseconds are dropped after a larger unit, but zero minutes and seconds are kept:
    // 60000 gives "1m 0s" and 3600000 gives "1h 0m 0s". Hours do not roll over into days, so
    // 90000000 / 3600000 stays "25h".
    const char* text;
  } cases[] = {{0, "0ms"},
               {999, "999ms"},
               {1000, "1s"},
               {1500, "1s 500ms"},
               {59999, "59s 999ms"},
               {60000, "1m 0s"},
               {61001, "1m 1s 1ms"},
               {3600000, "1h 0m 0s"},
               {3605000, "1h 0m 5s"},
               {3723004, "1h 2m 3s 4ms"},
               {90000000, "25h 0m 0s"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration_ms(c.ms), c.text) << decimal_text(c.ms);
  // The cast must come before the multiplication. In 64 bits the product would wrap to
  // 18446744073709551606, whereas DurationMs holds it whole and `saturate_u64` then clamps it to
  // the maximum.
  DurationMs huge = static_cast<DurationMs>(std::numeric_limits<std::uint64_t>::max()) * 10;
  EXPECT_EQ(decimal_text(huge), "184467440737095516150");
  EXPECT_EQ(saturate_u64(huge), std::numeric_limits<std::uint64_t>::max());
}

TEST(StageFailure, DisplayDebugAndWords) {
  const char* words[] = {"config", "validation", "io", "execution", "external", "internal"};
  const char* debug[] = {"Config", "Validation", "Io", "Execution", "External", "Internal"};
  // Casting the index ties the enum's order to both tables, so inserting or moving a kind breaks
  // this loop.
  for (int i = 0; i < 6; ++i) {
    auto kind = static_cast<StageFailureKind>(i);
    EXPECT_EQ(stage_failure_kind_word(kind), words[i]);
    EXPECT_EQ(stage_failure_kind_debug_name(kind), debug[i]);
    StageFailureKind parsed{};
    ASSERT_TRUE(parse_stage_failure_kind(words[i], parsed));
    EXPECT_EQ(parsed, kind);
  }
  StageFailureKind ignored{};
  EXPECT_FALSE(parse_stage_failure_kind("IO", ignored));

  StageFailure validation{StageFailureKind::Validation, "bad manifest"};
  EXPECT_EQ(validation.to_string(), "[validation] bad manifest");
  EXPECT_EQ(stage_failure_debug(validation), "StageFailure { kind: Validation, message: \"bad manifest\" }");

  // The display text formats 1500 as "1s 500ms", while the debug text keeps the raw number.
  StageExecutionError error{"prepare", {StageFailureKind::Io, "disk full"}, 1500};
  EXPECT_EQ(error.display(), "[stage:prepare kind=io duration=1s 500ms] disk full");
  EXPECT_EQ(error.to_error().to_string(), error.display());
  EXPECT_EQ(error.debug(),
            "StageExecutionError { stage: \"prepare\", failure: StageFailure { kind: Io, message: \"disk full\" }, "
            "duration_ms: 1500 }");
}

TEST(OrchestratorLog, AppendsOneStampedLinePerEventAndCreatesTheDirectory) {
  auto root = fresh_dir("log");
  auto dir = root / "not" / "yet";
  // Taken before the first write, so the stamp must lie between two clock readings. They may be
  // equal, as the clock counts whole seconds.
  auto before = unix_seconds_now();
  log_stage_print_plan(dir, "prepare");
  // The message holds both kinds of line break; each must be escaped, or one event would spread
  // over several lines of the log.
  log_stage_failed(dir, "results", {StageFailureKind::Execution, "step broke\nat line 2\r\nend"}, 42);
  log_stage_failed_io(dir, "prepare", "no space");
  log_stage_resumed(dir, "prepare", dir / "prepare_manifest.json");
  log_stage_completed(dir, "results", dir / "analysis_manifest.json", 7);
  log_stage_report(dir, "analysis", 61001);
  log_stage_error(dir, "prepare", 999, {StageFailureKind::Config, "bad"});

  auto text = slurp(dir / "orchestrator.log");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The stamp is the digits between the brackets of the first line: with ']' at index 11, ten
  // characters are taken from index 1.
  auto stamp = std::stoull(text.substr(1, text.find(']') - 1));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, unix_seconds_now());

  auto m = dir.string();
  EXPECT_EQ(log_lines(dir), (std::vector<std::string>{
                                "prepare:print-plan",
                                "results:failed kind=execution duration_ms=42 error=step broke\\nat line 2\\r\\nend",
                                "prepare:failed kind=io error=no space",
                                "prepare:resumed manifest=" + m + "/prepare_manifest.json",
                                "results:completed manifest=" + m + "/analysis_manifest.json duration_ms=7",
                                "analysis:stage-report duration=1m 1s 1ms",
                                "prepare:stage-error duration=999ms kind=config error=bad",
                            }));
}

TEST(OrchestratorLog, AnUnwritableDirectoryIsIgnored) {
  auto root = fresh_dir("log_blocked");
  spit(root / "file", "x");
  // A path below a regular file can neither be created nor opened.
  append_orchestrator_log(root / "file" / "sub", "prepare:print-plan");
  EXPECT_FALSE(fs::exists(root / "file" / "sub"));
  fs::create_directories(root / "dir" / "orchestrator.log");  // a directory where the log should be
  // Here the parent directory exists, so it is opening the log that cannot work, not creating its
  // directory.
  append_orchestrator_log(root / "dir", "prepare:print-plan");
  EXPECT_TRUE(fs::is_directory(root / "dir" / "orchestrator.log"));
}
