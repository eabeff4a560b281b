// Fixtures of the stage tests: scratch directories, a recording set of stage
// services, a small key = value configuration loader and file helpers.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/atomic_file.h"
#include "support/test_files.h"
#include "stage/stage_config.h"
#include "stage/stage_environment.h"
#include "stage/stage_services.h"

namespace korvane::stage_test {

namespace fs = std::filesystem;

// Two calls with the same name give two directories, since scratch_dir adds the process id and a
// running number.
inline fs::path fresh_dir(const std::string& name) { return test_support::scratch_dir("stage_" + name); }

// A file that cannot be read gives the empty string, so a test that must tell a missing file from
// an empty one has to check for existence itself.
inline std::string slurp(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string();
}

// Creates the parent directories first, because an output stream does not. An existing file is
// replaced, and the stream is closed on return, so the caller can read the file at once.
inline void spit(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The orchestrator log's line texts without their time stamps.
inline std::vector<std::string> log_lines(const fs::path& dir) {
  std::vector<std::string> out;
  std::istringstream in(slurp(dir / "orchestrator.log"));
  std::string line;
  while (std::getline(in, line)) {
    // Cuts at the first "] " only, so brackets in the message survive: "[10:00] a [b] c" gives "a
    // [b] c". A line without the mark is kept whole.
    auto close = line.find("] ");
    EXPECT_EQ(line.front(), '[') << line;
    out.push_back(close == std::string::npos ? line : line.substr(close + 2));
  }
  return out;
}

// One emit_event call, held in strings of its own because the stage and phase arrive as views.
struct Event {
  std::string stage;
  std::string phase;
  std::vector<StatusRow> rows;
  std::string row(const std::string& key) const {
    for (const auto& r : rows) {
      if (r.key == key) return r.value;
    }
    // A marker rather than an empty string, so that a missing key differs from a key with an empty
    // value.
    return "<absent>";
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const auto& r : rows) k.push_back(r.key);
    return k;
  }
};

// Records everything a stage reports.
class RecordingServices final : public StageServices {
 public:
  // Counts and results of the metrics calls. The Run objects write into it by reference.
  struct MetricsLog {
    int started = 0;
    std::vector<std::string> finished;  // "status" or "status kind message"
    int current_set = 0;
    int current_cleared = 0;
  };

  std::vector<Event> events;
  std::vector<std::string> logs;
  std::vector<std::string> printed;
  MetricsLog metrics;
  int logging_inits = 0;

  void init_logging(const StageConfig&, const std::optional<std::string>&) override { ++logging_inits; }
  void emit_event(std::string_view stage, std::string_view phase, const std::vector<StatusRow>& rows) override {
    events.push_back({std::string(stage), std::string(phase), rows});
  }
  void log(StageLogLevel level, std::string_view message) override {
    // Indexed by the numeric value of the level, so the order here must follow that of
    // StageLogLevel.
    static const char* names[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    logs.push_back(fmt::format("{} {}", names[static_cast<int>(level)], message));
  }
  std::vector<std::string> render_status_line(std::string_view stage, std::string_view status,
                                              const std::vector<std::string>& fields) override {
    std::vector<std::string> lines = {fmt::format("{} » {}", stage, status)};
    for (const auto& f : fields) lines.push_back("  " + f);
    return lines;
  }
  void print_line(std::string_view line) override { printed.emplace_back(line); }
  std::string display_path(const fs::path& path) override { return path.string(); }
  std::vector<StatusRow> config_banner_rows(const StageConfig&, const fs::path& config_path) override {
    return {{"config", config_path.string()}, {"strategy", "test"}};
  }
  std::unique_ptr<StageMetricsRun> start_metrics(std::string_view, const fs::path&, const fs::path&) override {
    ++metrics.started;
    // The run keeps a reference to `metrics`, so this object must outlive every run it hands out.
    return std::make_unique<Run>(metrics);
  }
  void set_current_stage_metrics(std::string_view, const fs::path&) override { ++metrics.current_set; }
  void clear_current_stage_metrics() override { ++metrics.current_cleared; }

  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.phase);
    return out;
  }
  // `nth` counts from 0 among the events of that phase: with phases a, b, a, find("a", 1) gives
  // the third event. The pointer goes into `events` and may dangle after the next emit_event.
  const Event* find(const std::string& phase, int nth = 0) const {
    for (const auto& e : events) {
      // `nth` is lowered only when the phase matches, since && stops before it otherwise.
      if (e.phase == phase && nth-- == 0) return &e;
    }
    return nullptr;
  }

 private:
  struct Run final : StageMetricsRun {
    explicit Run(MetricsLog& log) : log_(log) {}
    void finish(std::string_view status, std::optional<std::string_view> kind,
                std::optional<std::string_view> message) override {
      std::string text(status);
      // A failure reads "status kind message", and a missing message leaves a trailing blank. A
      // message without a kind is not recorded.
      if (kind) text += fmt::format(" {} {}", *kind, message.value_or(""));
      log_.finished.push_back(text);
    }
    MetricsLog& log_;
  };
};

// A configuration file of "key = value" lines (lists comma-separated).
inline Result<StageConfig> parse_test_config(const fs::path&, const std::string& bytes) {
  StageConfig config;
  config.study_name = "korvane";
  config.profile_id = "default";
  std::istringstream in(bytes);
  std::string line;
  // "a,b" gives two items and "a,,b" three, the middle one empty. An empty value gives an empty
  // list, not a list with one empty item.
  auto split = [](const std::string& v) {
    std::vector<std::string> out;
    if (v.empty()) return out;
    std::size_t start = 0;
    for (;;) {
      auto comma = v.find(',', start);
      out.push_back(v.substr(start, comma - start));
      if (comma == std::string::npos) return out;
      start = comma + 1;
    }
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The blanks around the sign are part of the separator, so "steps=x" is a bad line. "steps = "
    // is accepted and gives an empty list while still marking the pipeline section as present.
    auto eq = line.find(" = ");
    if (eq == std::string::npos) return fail(fmt::format("failed to parse pipeline config: bad line '{}'", line));
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 3);
    if (key == "profile") {
      config.profile_id = value;
    } else if (key == "force_steps") {
      config.has_pipeline = true;
      config.force_steps = split(value);
    } else if (key == "steps") {
      config.has_pipeline = true;
      config.steps = split(value);
    } else if (key == "cohort_source") {
      config.has_pipeline = true;
      config.cohort_source_files = value == "files";
    } else if (key == "resume_prepare_stage") {
      config.resume_prepare_stage = value == "true";
    } else if (key == "resume_analysis_stage") {
      config.resume_analysis_stage = value == "true";
    } else if (key == "report_output_dir") {
      config.report_output_dir = value;
    } else if (key == "analysis_input_dir") {
      config.analysis_input_dir = value;
    } else if (key == "analysis_output_dir") {
      config.analysis_output_dir = value;
    } else {
      return fail(fmt::format("failed to parse pipeline config: unknown key '{}'", key));
    }
  }
  // Done after the loop so that the order of the keys in the file does not matter.
  if (config.analysis_input_dir.empty()) config.analysis_input_dir = config.report_output_dir;
  return config;
}

// Runs /usr/bin/python3 with `script`; returns its standard output.
inline std::string run_python(const std::string& script, const fs::path& scratch) {
  auto file = scratch / "check.py";
  spit(file, script);
  // Standard error is joined to the output, so a Python traceback shows up in the text a test
  // compares. The exit status is not reported.
  std::string cmd = fmt::format("/usr/bin/python3 '{}' 2>&1", file.string());
  std::string out;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// Python's own layout of a JSON file: json.dumps(json.load(f), indent=2, ensure_ascii=False).
inline std::string python_layout(const fs::path& json_file, const fs::path& scratch) {
  // Writes encoded bytes to the underlying buffer, so the result is UTF-8 whatever the locale, and
  // adds no newline at the end.
  return run_python(fmt::format("import json,sys\n"
                                "with open('{}', encoding='utf-8') as f: d = json.load(f)\n"
                                "sys.stdout.buffer.write(json.dumps(d, indent=2, ensure_ascii=False).encode())\n",
                                json_file.string()),
                    scratch);
}

}  // namespace korvane::stage_test
