/*
 * Checks which log events pass a filter and the exact text they produce, from plain lines and
 * status lines to path events and step spans. In-process tests collect output with a scoped
 * capture that has its own filter. Set-up through init_logging takes effect once per process, so
 * tests of it, and of the progress display it turns on, run in a forked child whose two output
 * streams are read back from files.
 */
#include "runtime/logging.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/console.h"
#include "runtime/progress.h"
#include "support/test_files.h"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// Expected log text is compared byte for byte, so no colour codes may appear; the override is
// dropped again after each test.
struct PlainConsole : ::testing::Test {
  void SetUp() override { override_console_colors(false); }
  void TearDown() override { override_console_colors(std::nullopt); }
};

using korvane::test_support::slurp;

struct ChildOutput {
  std::string out, err;
};

// Runs `body` in a child process (logging set-up is once per process) with
// standard output and error sent to files.
ChildOutput run_child(const std::function<void()>& body) {
  const fs::path dir = fs::temp_directory_path();
  // The process id keeps parallel test processes apart. The random part separates calls within one
  // process, since an unseeded rand gives the same sequence in each process.
  const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(std::rand());
  const fs::path out = dir / ("korvane_log_out_" + tag), err = dir / ("korvane_log_err_" + tag);
  pid_t pid = fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::unsetenv("NO_COLOR");
    body();
    // Output to a file is buffered and _exit does not flush it, so without these flushes printed
    // text could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  int status = 0;
  // Waiting for the child first makes sure that both files are complete when they are read.
  waitpid(pid, &status, 0);
  ChildOutput r{slurp(out), slurp(err)};
  fs::remove(out);
  fs::remove(err);
  return r;
}

}  // namespace

TEST(LogFilter, Directives) {
  using L = LogLevel;
  const std::string_view logging = kLoggingTarget, trace = kTraceTarget;
  struct Case {
    const char* filter;
    L level;
    std::string_view target;
    bool enabled;
  };
  // The directive with the longest matching target decides, wherever it stands in the list:
  // trace=info beats the shorter cohort_builder_common=warn. A target also covers the names below
  // it, as korvane does for korvane::paths. One invalid directive discards the others, so
  // "warn,x=loud" lets info through.
  const Case cases[] = {
      {"warn", L::Warn, "korvane", true},
      {"warn", L::Info, "korvane", false},
      {"WARN", L::Error, "x", true},
      {"info,cohort_builder_common::logging=debug", L::Debug, logging, true},
      {"info,cohort_builder_common::logging=debug", L::Debug, "korvane", false},
      {"info,cohort_builder_common::logging=debug", L::Info, trace, true},
      {"debug,cohort_builder_common=warn", L::Info, trace, false},
      {"cohort_builder_common=warn,cohort_builder_common::trace=info", L::Info, trace, true},
      {"nonsense", L::Info, "x", true},       // an invalid directive makes the filter "info"
      {"nonsense", L::Debug, "x", false},
      {"warn,x=loud", L::Info, "x", true},
      {"warn,=debug", L::Info, "x", true},
      {"", L::Error, "x", false},             // no directive lets nothing through
      {",,,", L::Error, "x", false},
      {"off", L::Error, "x", false},
      {"korvane=trace", L::Trace, "korvane::paths", true},
      {"korvane=trace", L::Error, "other", false},
      {" info , korvane=error ", L::Warn, "korvane", false},
      {"warn,[step]=debug", L::Debug, "x", false},  // outside a step
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " " + std::string(c.target));
    EXPECT_EQ(LogFilter::parse(c.filter).enabled(c.level, c.target), c.enabled);
  }
  const std::string load = "load", other = "other";
  // A directive may be bound to a step by name, or to any step by [step] alone. The step name is
  // passed as a pointer; the table above leaves it out, which means outside a step.
  const auto scoped = LogFilter::parse("warn,[step{step=load}]=debug");
  EXPECT_FALSE(scoped.fell_back_to_info());
  EXPECT_TRUE(scoped.enabled(L::Debug, "x", &load));
  EXPECT_FALSE(scoped.enabled(L::Debug, "x", &other));
  EXPECT_TRUE(LogFilter::parse("warn,korvane[step]=trace").enabled(L::Trace, "korvane", &other));
  EXPECT_TRUE(LogFilter::parse("x[step").fell_back_to_info());
}

using EventFormat = PlainConsole;

TEST_F(EventFormat, LogLines) {
  ScopedLogCapture capture("trace");
  log_info("x", {{"rows", 5}});
  log_info("x", {{"path", "a b"}});
  log_warn("bell\a esc\x1b del\x7f c1\xc2\x85 tab\t", {});
  // Strings are quoted and escaped, numbers and booleans stay bare, and a field called step also
  // puts a prefix before the message. In messages, control characters are made visible except for
  // the tab.
  log_event(LogLevel::Error, "t", "m", {{"step", "vital"}, {"ok", true}, {"f", 2.5}, {"q", "say \"hi\"\n"}});
  log_debug("", {{"d", LogValue::display("shown as is")}});
  log_event(LogLevel::Trace, "t", "m", {});
  EXPECT_EQ(capture.text(),
            "INFO x rows=5\n"
            "INFO x path=\"a b\"\n"
            "WARN bell\\x07 esc\\x1b del\\x7f c1\\u{85} tab\t\n"
            "ERROR step{vital}: m step=\"vital\" ok=true f=2.5 q=\"say \\\"hi\\\"\\n\"\n"
            "DEBUG d=shown as is\n"
            "TRACE m\n");
}

TEST(EventFormatColours, LevelWordsAndFieldNames) {
  override_console_colors(true);
  {
    // Field colours have a switch of their own. The name is italic and the equals sign dim, while
    // the value stays unstyled.
    ScopedLogCapture capture("info", /*field_colors=*/true);
    log_info("x", {{"rows", 5}});
    log_warn("y");
    EXPECT_EQ(capture.text(),
              "\x1b[1m\x1b[32mINFO\x1b[39m\x1b[0m x \x1b[3mrows\x1b[0m\x1b[2m=\x1b[0m5\n"
              "\x1b[1m\x1b[33mWARN\x1b[39m\x1b[0m y\n");
  }
  override_console_colors(std::nullopt);
}

TEST_F(EventFormat, StatusLineEvents) {
  ScopedLogCapture capture("info");
  emit_ui_event("PREPARE", "done", {"rows=1,234"});
  emit_ui_event("prepare", "start", {"scope=reports"});  // suppressed
  // The ui_event field turns an ordinary event into a status line. Stage and phase fall back to
  // "unknown", and details count only as a debug or display value that parses as a list. The plain
  // string and the list with junk in it therefore both give "s » p" without details.
  log_event(LogLevel::Info, "t", "m", {{"ui_event", true}, {"details", LogValue::debug("[\"a=1\"]")}});
  log_event(LogLevel::Info, "t", "m", {{"ui_event", true}, {"stage", "s"}, {"phase", "p"}, {"details", "[\"x=1\"]"}});
  log_event(LogLevel::Info, "t", "m", {{"ui_event", true}, {"stage", "s"}, {"phase", "p"}, {"details", LogValue::debug("[\"x=1\" junk]")}});
  log_event(LogLevel::Info, "t", "m", {{"ui_event", true}, {"stage", "s"}, {"phase", "p"}, {"details", LogValue::display("[\"y=2\"]")}});
  EXPECT_EQ(capture.text(),
            "prepare » done rows=1,234\n"
            "unknown » unknown a=1\n"
            "s » p\n"
            "s » p\n"
            "s » p y=2\n");
  // Detail texts travel through the event unchanged, escapes included.
  override_console_colors(true);
  capture.clear();
  emit_ui_event("s", "done", {kv_row("rows", "7"), "q=\"x\"\\"});
  // The head is styled too at this point, so only the detail part is searched for.
  EXPECT_NE(capture.text().find("\x1b[2mrows\x1b[0m=7 q=\"x\"\\\n"), std::string::npos) << capture.text();
  override_console_colors(std::nullopt);
}

TEST_F(EventFormat, DisabledStatusLinesAndEventsAtWarn) {
  ScopedLogCapture capture("warn");
  // Status lines pass at info and are held back at warn, like other info events.
  emit_ui_event("prepare", "done", {});
  log_info("hidden");
  log_warn("shown");
  EXPECT_EQ(capture.text(), "WARN shown\n");
}

TEST(DebugList, ParseTable) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    std::optional<V> items;
  };
  // An empty list must be written without a space, yet spaces around items and one trailing comma
  // are accepted. Code points in the surrogate range or above 10FFFF make the whole text invalid,
  // as does a missing comma or quote. The expected string holding a NUL needs its explicit length,
  // or it would end there.
  const Case cases[] = {
      {"[]", V{}},
      {"[ ]", std::nullopt},
      {"[\"a\", \"b\"]", V{"a", "b"}},
      {"[ \"a\" ,\"b\", ]", V{"a", "b"}},
      {"[\"a\\\"b\\\\c\\'d\"]", V{"a\"b\\c'd"}},
      {"[\"\\n\\r\\t\\0\"]", V{std::string("\n\r\t\0", 4)}},
      {"[\"\\u{1b}[2m\"]", V{"\x1b[2m"}},
      {"[\"\\u{+41}\"]", V{"A"}},
      {"[\"\\u{d800}\"]", std::nullopt},
      {"[\"\\u{110000}\"]", std::nullopt},
      {"[\"\\u{zz}\"]", std::nullopt},
      {"[\"\\u{41\"]", std::nullopt},
      {"[\"a\" \"b\"]", std::nullopt},
      {"[\"a]", std::nullopt},
      {"[a]", std::nullopt},
      {"\"a\"", std::nullopt},
      {"[\"a\",,]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_debug_list(c.text), c.items) << c.text;
  // Writing and parsing must be inverse for escapes, tabs, quotes, empty items and non-ASCII text.
  const V round = {"\x1b[2mk\x1b[0m=v", "tab\there", "q\"", "", "é"};
  EXPECT_EQ(parse_debug_list(debug_list(round)), round);
  EXPECT_EQ(debug_list({"a", "b\"c"}), "[\"a\", \"b\\\"c\"]");
}

TEST_F(EventFormat, PathEvents) {
  EXPECT_EQ(log_display_path("/data/BEF/bef2019.parquet"), "bef2019.parquet");
  // The path has 1 + 98 + 3 = 102 characters. Cut to 72, it keeps 34 in front and 35 at the end
  // around three dots, and the closing dots of the path are not resolved.
  const std::string long_dir = "/" + std::string(98, 'a') + "/..";
  EXPECT_EQ(log_display_path(long_dir).size(), 72u);
  EXPECT_EQ(log_display_path(long_dir), "/" + std::string(33, 'a') + "..." + std::string(32, 'a') + "/..");
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(log_display_path(cwd + "/sub/.."), "sub/..");
  ScopedLogCapture capture("info,cohort_builder_common::logging=debug");
  // The source comes from the parent directory name. A bare file name has none, and an explicit
  // source, as in the third call, takes the place of the directory.
  log_path_event("reading", "/data/BEF/bef2019.parquet");
  log_path_event("reading", "bef2019.parquet");
  log_path_event("reading", "/d/x/dod.sas7bdat", std::string("DOD"));
  KORVANE_LOG(LogLevel::Debug, kLoggingTarget, "lazy", {{"n", 1}});
  KORVANE_LOG(LogLevel::Trace, kLoggingTarget, "skipped");
  EXPECT_EQ(capture.text(),
            "DEBUG reading source=BEF file=bef2019.parquet\nDEBUG reading file=bef2019.parquet\n"
            "DEBUG reading source=DOD file=dod.sas7bdat\nDEBUG lazy n=1\n");
}

TEST_F(EventFormat, StepSpans) {
  // Debug lines pass only inside a step, so the captured text shows exactly when a step is open.
  ScopedLogCapture capture("warn,[step]=debug,cohort_builder_common::trace=info");
  log_debug("outside");
  {
    StepSpan span = step_span("vital", 10);
    ASSERT_TRUE(span.active());
    span.inc(3);
    span.inc();
    EXPECT_EQ(span.position(), 4u);
    log_debug("inside");
    {
      StepSpan nested = step_span("vnds");
      // Moving hands the step over: the new handle is active and closes it, and the old one
      // becomes inert.
      StepSpan moved = std::move(nested);
      EXPECT_TRUE(moved.active());
      EXPECT_FALSE(nested.active());
    }
  }
  log_debug("after");
  {
    // A handle moved to a worker and dropped there closes the step here too.
    StepSpan span = step_span("moved");
    log_debug("in moved");
    // The lambda must be mutable because the handle is moved out of its capture, so that it is
    // destroyed on the worker. The join guarantees that the step is closed before the next line is
    // logged.
    std::thread([s = std::move(span)]() mutable { StepSpan dropped = std::move(s); }).join();
    log_debug("after moved");
  }
  EXPECT_EQ(capture.text(), "DEBUG inside\nDEBUG in moved\n");
  ScopedLogCapture off("warn");
  // With a plain warn filter the step is not opened, and counting on the inactive handle leaves
  // the position at 0.
  StepSpan disabled = step_span("x");
  EXPECT_FALSE(disabled.active());
  disabled.inc(5);
  EXPECT_EQ(disabled.position(), 0u);
}

TEST(InitLogging, OncePerProcessAndWriters) {
  // Before set-up nothing is shown.
  auto before = run_child([] {
    log_error("lost");
    emit_ui_event("prepare", "done", {});
  });
  EXPECT_EQ(before.out + before.err, "");

  // Default level warn; a second set-up changes nothing; progress on writes
  // to standard error.
  auto dflt = run_child([] {
    init_logging(std::nullopt, std::nullopt);
    // Had this second call taken effect, the info line and the status line would show up in the
    // output.
    init_logging(std::nullopt, std::string("trace"));
    log_info("info line");
    emit_ui_event("prepare", "done", {});
    log_warn("warn line");
  });
  EXPECT_EQ(dflt.out, "");
  EXPECT_EQ(dflt.err, "WARN warn line\n");

  // progress = false: standard output; the explicit level wins over the section.
  auto plain = run_child([] {
    init_logging(LoggingSettings{std::string("error"), false}, std::string("info"));
    emit_ui_event("Prepare", "done", {"rows=1,234"});
  });
  EXPECT_EQ(plain.out, "prepare » done rows=1,234\n");
  EXPECT_EQ(plain.err, "");

  // The section's level when no explicit level is given; empty shows nothing.
  auto empty = run_child([] {
    // A filter of commas holds no directive, so even errors are held back.
    init_logging(LoggingSettings{std::string(",,"), false}, std::nullopt);
    log_error("nothing at all");
  });
  EXPECT_EQ(empty.out, "");
}

TEST(Progress, SpinnerLinesOnAConsole) {
  auto r = run_child([] {
    // Standard error is a file in the child and not a console, so drawing has to be forced.
    progress::force_drawing(true);
    init_logging(LoggingSettings{std::string("info"), true}, std::nullopt);
    {
      StepSpan outer = step_span("population", 3);
      StepSpan inner = step_span("read");
      // The pause leaves the display time to draw and redraw, which the checks on standard error
      // depend on.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const auto lines = progress::render_lines();
      // The size checks keep a missing line from being read out of range; it is printed as empty
      // text instead.
      std::printf("%zu|%s|%s\n", lines.size(), lines.size() > 0 ? lines[0].c_str() : "",
                  lines.size() > 1 ? lines[1].c_str() : "");
      log_warn("between");
      // The vector keeps the eight handles alive, which makes ten open steps with the two above.
      // The display stops at eight lines: seven steps and a last line for the other 10 - 7 = 3.
      std::vector<StepSpan> many;
      for (int i = 0; i < 8; ++i) many.push_back(step_span("s" + std::to_string(i)));
      const auto crowded = progress::render_lines();
      std::printf("%zu|%s\n", crowded.size(), crowded.back().c_str());
    }
    // The handles have gone out of scope, so no line may be left.
    std::printf("%zu\n", progress::render_lines().size());
  });
  std::istringstream out(r.out);
  std::string first, second, third;
  std::getline(out, first);
  std::getline(out, second);
  std::getline(out, third);
  // Two lines: the top-level step and the nested one, each with a spinner.
  EXPECT_TRUE(first.starts_with("2|")) << first;
  EXPECT_NE(first.find(" step{step=\"population\"}|"), std::string::npos) << first;
  EXPECT_NE(first.find("|  ↳ "), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(" step{step=\"read\"}")) << first;
  EXPECT_EQ(second, "8|...and 3 more not shown above.");
  EXPECT_EQ(third, "0");
  // The log line is written between redraws, and lines are cleared and redrawn.
  EXPECT_NE(r.err.find("WARN between\n"), std::string::npos);
  // This sequence clears from the cursor to the end of the screen.
  EXPECT_NE(r.err.find("\x1b[J"), std::string::npos);
  EXPECT_NE(r.err.find("step{step=\"population\"}"), std::string::npos);
}
