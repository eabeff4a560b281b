/*
 * Checks what the console layer shows: formatted row values, status lines, widths, shortened paths
 * and banners. The colour override outlasts a single call, so a fixture holds it off where plain
 * text is compared, and tests that turn it on give it back with nullopt. Banner events are read
 * through a log capture. Automatic colour detection runs in forked children, and the path tests
 * change the working directory under a guard.
 */
#include "runtime/console.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "runtime/banner.h"
#include "runtime/logging.h"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// Escape codes would break the exact comparisons, so colours are forced off around each test. The
// aliases further down reuse this fixture, and their names become the suite names.
struct PlainConsole : ::testing::Test {
  void SetUp() override { override_console_colors(false); }
  void TearDown() override { override_console_colors(std::nullopt); }
};

// The member initialiser stores the old directory before the constructor body changes it. The
// working directory belongs to the whole process, so the destructor must restore it even when a
// test leaves its scope early.
struct CwdGuard {
  fs::path saved = fs::current_path();
  explicit CwdGuard(const fs::path& to) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(saved); }
};

}  // namespace

using RowValues = PlainConsole;

TEST_F(RowValues, HumanisedDurationsAndCounts) {
  struct Case {
    const char* key;
    const char* value;
    const char* shown;
  };
  // The key picks the treatment: duration_ms is split into units, cohort_rows gets thousands
  // separators, rows_written passes through. Zero minutes and seconds stay after a larger unit,
  // but zero milliseconds are dropped unless the whole value is 0. Hours are not folded into days,
  // so 90000000 / 3600000 gives 25h. Empty, negative or non-numeric text, and a number as large as
  // 2^128, comes back unchanged.
  const Case cases[] = {
      {"duration_ms", "0", "0ms"},
      {"duration_ms", "999", "999ms"},
      {"duration_ms", "1000", "1s"},
      {"duration_ms", "1500", "1s 500ms"},
      {"duration_ms", "60000", "1m 0s"},
      {"duration_ms", "3600000", "1h 0m 0s"},
      {"duration_ms", "61001", "1m 1s 1ms"},
      {"duration_ms", "3723004", "1h 2m 3s 4ms"},
      {"duration_ms", "90000000", "25h 0m 0s"},
      {"duration_ms", "+1500", "1s 500ms"},
      {"duration_ms", "n/a", "n/a"},
      {"duration_ms", "", ""},
      {"duration_ms", "-5", "-5"},
      {"duration_ms", "340282366920938463463374607431768211456", "340282366920938463463374607431768211456"},
      {"total_duration_ms", "1500", "1s 500ms"},
      {"duration", "1500", "1500"},
      {"rows_written", "1234567", "1234567"},
      {"cohort_rows", "1234567", "1,234,567"},
      {"rows", "1000", "1,000"},
      {"catalog_extra", "12345", "12,345"},
      {"invocations", "0007", "7"},
      {"count", "999", "999"},
      {"count", "abc", "abc"},
      {"output_files", "+12", "12"},
      {"records", "", ""},
      {"message", "1234567", "1234567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EXPECT_EQ(format_row_value(c.key, c.value), c.shown);
  }
  EXPECT_EQ(kv_row("cohort_rows", "1234"), "cohort_rows=1,234");
  EXPECT_EQ(resume_row(true), "resume=true");
  EXPECT_EQ(kv_row_display("n", 42), "n=42");
  EXPECT_EQ(kv_row_display("ok", false), "ok=false");
}

TEST(RowStyles, DimKeyWhenColoursOn) {
  override_console_colors(true);
  EXPECT_EQ(kv_row("rows", "5"), "\x1b[2mrows\x1b[0m=5");
  // A path row keeps its key unstyled even with colours on, as does the output row of a failure
  // below.
  EXPECT_EQ(kv_row_path("config", "a.toml"), "config=a.toml");
  const auto rows = failure_rows(StageFailure{StageFailureKind::Validation, "bad"}, "out");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "\x1b[2mkind\x1b[0m=validation");
  EXPECT_EQ(rows[1], "output=out");
  EXPECT_EQ(rows[2], "\x1b[2mmessage\x1b[0m=bad");
  override_console_colors(std::nullopt);
}

using StatusLines = PlainConsole;

TEST_F(StatusLines, FormsAndSuppression) {
  using V = std::vector<std::string>;
  struct Case {
    const char* label;
    const char* status;
    V details;
    V lines;
  };
  const std::string long_a(70, 'a'), long_b(40, 'b'), long_c(40, 'c');
  // Suppression looks at the whole detail list: a start with scope=reports alone gives no line but
  // is shown once x=1 joins it, while a done with scope=register_checkpoint is shown alone and
  // vanishes when rows=1 follows. The tree form appears for a plan, for a list holding output=x,
  // for four details, and for a pair in which one detail is 2 + 48 = 50 columns wide.
  const Case cases[] = {
      {"Prepare", "done", {"rows=1,234"}, {"prepare » done rows=1,234"}},
      {"prepare", "start", {}, {"prepare » start"}},
      {"prepare", "start", {"scope=reports"}, {}},
      {"prepare", "start", {"scope=load_inputs"}, {}},
      {"prepare", "start", {"scope=population"}, {"prepare » start scope=population"}},
      {"prepare", "start", {"scope=reports", "x=1"}, {"prepare » start scope=reports x=1"}},
      {"prepare", "done", {"scope=register_checkpoint"}, {"prepare » done scope=register_checkpoint"}},
      {"prepare", "done", {"scope=register_checkpoint", "rows=1"}, {}},
      {"results", "plan", {"a=1"}, {"results » plan", "  └─ a=1"}},
      {"prepare", "done", {"a=1", "output=x", "b=2"}, {"prepare » done", "  ├─ a=1", "  ├─ output=x", "  └─ b=2"}},
      {"prepare", "done", {"a=1", "b=2", "c=3"}, {"prepare » done a=1 b=2 c=3"}},
      {"prepare", "done", {"a=1", "b=2", "c=3", "d=4"}, {"prepare » done", "  ├─ a=1", "  ├─ b=2", "  ├─ c=3", "  └─ d=4"}},
      {"prepare", "done", {"a=" + std::string(48, 'x'), "b=1"},
       {"prepare » done", "  ├─ a=" + std::string(48, 'x'), "  └─ b=1"}},
      {"ÅRHUS", "fail", {"k=v"}, {"århus » fail k=v"}},
      // A lone detail never goes to the tree form; a long one stays inline.
      {"prepare", "done", {"m=" + long_a + long_a}, {"prepare » done m=" + long_a + long_a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.status);
    EXPECT_EQ(render_status_line(c.label, c.status, c.details), c.lines);
  }
}

TEST_F(StatusLines, InlineFormContinuesWithTheHead) {
  // Three details of 45 columns each: two fit within 120 columns, the third
  // starts a new line that repeats the head.
  const std::string d1 = "a=" + std::string(43, '1');
  const std::string d2 = "b=" + std::string(43, '2');
  const std::string d3 = "c=" + std::string(43, '3');
  // The head with its space takes 13 columns, so two details make 13 + 45 + 1 + 45 = 104; a third
  // would need 150.
  const auto lines = render_status_line("stage", "done", {d1, d2, d3});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "stage » done " + d1 + " " + d2);
  EXPECT_EQ(lines[1], "stage » done " + d3);
  for (const auto& l : lines) EXPECT_LE(visible_width(l), 120u);
}

TEST(StatusLineColours, StyledHead) {
  override_console_colors(true);
  const auto lines = render_status_line("Prepare", "done", {});
  ASSERT_EQ(lines.size(), 1u);
  // The green of done ends with code 39, which resets only the foreground colour; the bold and dim
  // parts end with a full reset.
  EXPECT_EQ(lines[0], "\x1b[1mprepare\x1b[0m \x1b[2m»\x1b[0m \x1b[32mdone\x1b[39m");
  EXPECT_EQ(render_status_line("x", "other", {})[0], "\x1b[1mx\x1b[0m \x1b[2m»\x1b[0m \x1b[1mother\x1b[0m");
  // size() counts bytes, and » takes two bytes but one column, so 15 bytes less 1 give 14 columns.
  EXPECT_EQ(visible_width(lines[0]), std::string_view("prepare » done").size() - 1);
  override_console_colors(std::nullopt);
}

TEST(VisibleWidth, StripsEscapesAndCountsWideCharacters) {
  EXPECT_EQ(visible_width("\x1b[2mab\x1b[0m"), 2u);
  EXPECT_EQ(visible_width("ab\x1b[2"), 2u);  // an unterminated sequence removes the rest
  EXPECT_EQ(visible_width("日本"), 4u);
  EXPECT_EQ(visible_width("e\xCC\x81"), 1u);  // e + combining acute
  EXPECT_EQ(visible_width("»"), 1u);
}

TEST(DisplayPath, RelativeAndAbsoluteForms) {
  const fs::path base = fs::temp_directory_path() / ("korvane_display_" + std::to_string(::getpid()));
  // The working directory will lie three levels below base: a file in a is two steps up and is
  // shown relative, one directly in base is three steps up and stays absolute.
  fs::create_directories(base / "a" / "b" / "c");
  {
    CwdGuard cwd(base / "a" / "b" / "c");
    const std::string here = fs::current_path().string();
    EXPECT_EQ(normalize_display_path(here), "");
    EXPECT_EQ(normalize_display_path(here + "/x.csv"), "x.csv");
    EXPECT_EQ(normalize_display_path((base / "a" / "f.txt").string()), "../../f.txt");
    EXPECT_EQ(normalize_display_path((base / "g.txt").string()), (base / "g.txt").string());
    EXPECT_EQ(normalize_display_path("../../x"), "../../x");
    // A third leading step up makes the path absolute by plain joining; the dots are not resolved.
    EXPECT_EQ(normalize_display_path("../../../x"), here + "/../../../x");
    EXPECT_EQ(normalize_display_path("rel/y"), "rel/y");
    EXPECT_EQ(normalize_display_path("/nowhere/data/YRD/2020/bef.sas7bdat"), ".../YRD/2020/bef.sas7bdat");
  }
  // The guard's scope has ended, so the tree being removed no longer holds the working directory.
  fs::remove_all(base);
}

TEST(DisplayPath, CutInTheMiddleToTheBudget) {
  // The expected budgets equal the console width less 28, held between 36 and 120: 80 gives 52, 20
  // is raised to 36 and 200 is cut to 120. An unknown width gives 92, the same as 120 columns
  // would.
  EXPECT_EQ(display_path_budget(80), 52u);
  EXPECT_EQ(display_path_budget(std::nullopt), 92u);
  EXPECT_EQ(display_path_budget(20), 36u);
  EXPECT_EQ(display_path_budget(200), 120u);
  const std::string long_path = "/very/long/" + std::string(100, 'd') + "/file.sas7bdat";
  for (std::size_t budget : {52u, 92u}) {
    const std::string cut = shorten_to_width(long_path, budget);
    EXPECT_LE(visible_width(cut), budget);
    EXPECT_EQ(cut.substr(0, 11), "/very/long/");
    EXPECT_NE(cut.find("..."), std::string::npos);
    EXPECT_TRUE(cut.ends_with("/file.sas7bdat"));
  }
  // The dots take three of the nine columns, leaving three for each end. In the wide-character
  // case below, only one two-column character fits in each end, so the result is 7 columns wide.
  EXPECT_EQ(shorten_to_width("abcdefghij", 9), "abc...hij");
  EXPECT_EQ(shorten_to_width("short", 9), "short");
  EXPECT_EQ(shorten_to_width("日本語日本語", 9), "日...語");
}

TEST(ConsoleColours, OffWithEmptyNoColorOrRedirectedOutput) {
  // Each case runs in a child so the once-computed switch starts fresh.
  auto run_child = [](bool set_no_color, bool redirect) {
    pid_t pid = fork();
    if (pid == 0) {
      // An empty NO_COLOR still counts as set. The other case removes it, so the redirected output
      // must switch colours off.
      if (set_no_color) ::setenv("NO_COLOR", "", 1);
      else ::unsetenv("NO_COLOR");
      if (redirect) {
        int fd = ::open("/dev/null", O_WRONLY);
        ::dup2(fd, STDOUT_FILENO);
      }
      // The answer travels as the exit status, 1 for colours on. _exit skips the exit handlers and
      // stream buffers inherited from the test process.
      _exit(console_colors_enabled() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(run_child(true, false), 0);
  EXPECT_EQ(run_child(false, true), 0);
}

// ---- banners ----
using CommandBanner = PlainConsole;

TEST_F(CommandBanner, StrategyAndResultsRows) {
  struct Case {
    std::optional<std::string> base;
    std::size_t count;
    const char* strategy;
  };
  // A non-zero count wins over the base path, and a base made of blanks counts as none.
  const Case cases[] = {
      {std::string("/data"), 2, "strategy=base_paths(2)"},
      {std::string("   "), 0, "strategy=none"},
      {std::nullopt, 0, "strategy=none"},
      {std::string("/data"), 0, "strategy=base_path(1)"},
  };
  for (const auto& c : cases) {
    const auto rows = print_command_banner("cfg.toml", c.base, c.count, "out/prepare", std::nullopt, {}, false);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], "config=cfg.toml");
    EXPECT_EQ(rows[1], c.strategy);
    EXPECT_EQ(rows[2], "report_output=out/prepare");
    EXPECT_EQ(rows[3], "results_output=<derived>");
  }
  const auto rows = print_command_banner("cfg.toml", std::nullopt, 0, "a", std::string("b"),
                                         {{"overrides", "STUDY_PIPELINE_LOG_LEVEL"}}, false);
  EXPECT_EQ(rows.back(), "overrides=STUDY_PIPELINE_LOG_LEVEL");
  EXPECT_EQ(rows[3], "results_output=b");
}

TEST(CommandBannerPlain, NoEscapesAndNoWidthCut) {
  override_console_colors(true);
  const std::string long_cfg = "cfg/" + std::string(200, 'x') + ".toml";
  // The last argument overrules the colour switch: false gives neither escapes nor shortening,
  // even for this path of 209 characters.
  const auto rows = print_command_banner(long_cfg, std::string("/d"), 0, "a", std::nullopt, {{"k", "v"}}, false);
  for (const auto& r : rows) EXPECT_EQ(r.find('\x1b'), std::string::npos) << r;
  EXPECT_EQ(rows[0], "config=" + long_cfg);
  const auto styled = print_command_banner(long_cfg, std::string("/d"), 0, "a", std::nullopt, {}, true);
  EXPECT_EQ(styled[1], "\x1b[2mstrategy\x1b[0m=base_path(1)");
  EXPECT_LT(styled[0].size(), rows[0].size());
  override_console_colors(std::nullopt);
}

using StageBannerEvents = PlainConsole;

TEST_F(StageBannerEvents, PlanResumeAndNothing) {
  ScopedLogCapture capture("info");
  StageBanner b;
  b.stage = "Results";
  b.config = "c.toml";
  b.input = "in";
  b.output = "out";
  b.action = "execute";
  b.resume = true;
  b.source = "build";
  b.plan_details = {"k=1"};
  b.resume_details = {"r=2"};

  b.show_plan = false;
  EXPECT_EQ(print_stage_banner(b), std::nullopt);
  EXPECT_EQ(capture.text(), "");

  // A manifest without a plan yields one resume block, which takes resume_details and leaves
  // plan_details out.
  b.manifest = "m.json";
  EXPECT_EQ(print_stage_banner(b), std::optional<std::string>("out"));
  EXPECT_EQ(capture.text(), "results » resume\n  ├─ manifest=m.json\n  ├─ output=out\n  └─ r=2\n");

  // Captured text accumulates, so it is cleared first. With the plan on, two plan events follow,
  // the second holding only the manifest; resume_details is not shown although resume is true.
  capture.clear();
  b.show_plan = true;
  EXPECT_EQ(print_stage_banner(b), std::optional<std::string>("out"));
  EXPECT_EQ(capture.text(),
            "results » plan\n  ├─ config=c.toml\n  ├─ input=in\n  ├─ output=out\n  ├─ resume=true\n"
            "  ├─ action=execute\n  ├─ source=build\n  └─ k=1\n"
            "results » plan\n  └─ manifest=m.json\n");
}
