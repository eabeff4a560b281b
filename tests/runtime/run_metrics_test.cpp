#include "runtime/run_metrics.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/logging.h"
#include "runtime/console.h"
#include "support/test_files.h"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

using korvane::test_support::slurp;

fs::path temp_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("korvane_metrics_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(d);
  return d;
}

}  // namespace

TEST(RunMetrics, JsonAndCsvLayouts) {
  const std::vector<ResourceSample> samples = {
      {0, 1000, 5000, 0.0f}, {500, 3000, 4000, 150.5f}, {1001, 2000, 6000, 199.25f}};
  RunMetricsRecord r;
  r.stage = "prepare";
  r.config_path = "C:\\cfg\\\"x\".toml";
  r.output_dir = "out/prepare";
  r.status = "failure";
  r.started_unix_seconds = 1700000000;
  r.finished_unix_seconds = 1700000002;
  r.duration_ms = 2003;
  r.logical_cpu_count = 8;
  r.error_kind = "io";
  r.error_message = "disk full";
  summarise_samples(r, samples);
  EXPECT_EQ(render_run_metrics_json(r),
            "{\n"
            "  \"stage\": \"prepare\",\n"
            "  \"scope\": null,\n"
            "  \"step\": null,\n"
            "  \"config_path\": \"C:\\\\cfg\\\\\\\"x\\\".toml\",\n"
            "  \"output_dir\": \"out/prepare\",\n"
            "  \"status\": \"failure\",\n"
            "  \"started_unix_seconds\": 1700000000,\n"
            "  \"finished_unix_seconds\": 1700000002,\n"
            "  \"duration_ms\": 2003,\n"
            "  \"sample_interval_ms\": 500,\n"
            "  \"sample_count\": 3,\n"
            "  \"logical_cpu_count\": 8,\n"
            "  \"peak_rss_bytes\": 3000,\n"
            "  \"peak_virtual_memory_bytes\": 6000,\n"
            "  \"avg_cpu_percent\": 116.583336,\n"
            "  \"max_cpu_percent\": 199.25,\n"
            "  \"avg_logical_cores_utilized\": 1.1658334,\n"
            "  \"max_logical_cores_utilized\": 1.9925,\n"
            "  \"error_kind\": \"io\",\n"
            "  \"error_message\": \"disk full\"\n"
            "}");
  EXPECT_EQ(render_run_resources_csv(samples),
            "elapsed_ms,rss_bytes,virtual_memory_bytes,cpu_percent\n"
            "0,1000,5000,0\n"
            "500,3000,4000,150.5\n"
            "1001,2000,6000,199.25\n");
  EXPECT_EQ(render_run_resources_csv({{1, 2, 3, 1e-7f}}),
            "elapsed_ms,rss_bytes,virtual_memory_bytes,cpu_percent\n1,2,3,0.0000001\n");
}

TEST(RunMetrics, NoSamplesAndNotANumber) {
  RunMetricsRecord r;
  summarise_samples(r, {});
  const auto json = nlohmann::json::parse(render_run_metrics_json(r));
  EXPECT_EQ(json["sample_count"], 0);
  EXPECT_EQ(json["peak_rss_bytes"], 0);
  const std::string text = render_run_metrics_json(r);
  EXPECT_NE(text.find("\"avg_cpu_percent\": 0.0,"), std::string::npos);
  EXPECT_NE(text.find("\"max_logical_cores_utilized\": 0.0,"), std::string::npos);
  EXPECT_NE(text.find("\"error_kind\": null,"), std::string::npos);
  EXPECT_EQ(render_run_resources_csv({}), "elapsed_ms,rss_bytes,virtual_memory_bytes,cpu_percent\n");
  // A not-a-number reading is passed over by the maximum.
  summarise_samples(r, {{0, 1, 1, std::numeric_limits<float>::quiet_NaN()}, {1, 1, 1, 50.0f}});
  EXPECT_EQ(r.max_cpu_percent, 50.0f);
}

TEST(RunMetrics, SamplerOnABusyTwoThreadLoop) {
  const fs::path out = temp_dir("busy") / "nested" / "prepare";
  auto metrics = StageMetrics::start("prepare", "config/pipeline.toml", out.string());
  EXPECT_FALSE(fs::exists(out));  // start touches no file
  std::atomic<bool> stop{false};
  auto spin = [&] {
    volatile std::uint64_t x = 0;
    while (!stop.load(std::memory_order_relaxed)) x = x + 1;
  };
  std::thread a(spin), b(spin);
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  stop = true;
  a.join();
  b.join();
  StageMetrics::finish(std::move(metrics), StageOutcome{"success", std::nullopt, std::nullopt});

  const std::string json_text = slurp(out / "run_metrics.json");
  ASSERT_FALSE(json_text.empty());
  EXPECT_NE(json_text.back(), '\n');
  const auto json = nlohmann::ordered_json::parse(json_text);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "stage", "scope", "step", "config_path", "output_dir", "status", "started_unix_seconds",
                      "finished_unix_seconds", "duration_ms", "sample_interval_ms", "sample_count", "logical_cpu_count",
                      "peak_rss_bytes", "peak_virtual_memory_bytes", "avg_cpu_percent", "max_cpu_percent",
                      "avg_logical_cores_utilized", "max_logical_cores_utilized", "error_kind", "error_message"}));
  EXPECT_EQ(json["stage"], "prepare");
  EXPECT_TRUE(json["scope"].is_null());
  EXPECT_EQ(json["status"], "success");
  EXPECT_EQ(json["sample_interval_ms"], 500);
  EXPECT_GE(json["duration_ms"].get<std::uint64_t>(), 1700u);
  EXPECT_GE(json["finished_unix_seconds"].get<std::uint64_t>(), json["started_unix_seconds"].get<std::uint64_t>());
  const auto count = json["sample_count"].get<std::size_t>();
  EXPECT_GE(count, 4u);
  EXPECT_GT(json["peak_rss_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(json["peak_virtual_memory_bytes"].get<std::uint64_t>(), 0u);
  // Two busy threads show CPU use; how much depends on what else the machine runs.
  EXPECT_GT(json["max_cpu_percent"].get<double>(), 0.0);
  EXPECT_LE(json["max_cpu_percent"].get<double>(), 100.0 * json["logical_cpu_count"].get<double>() + 25.0);
  EXPECT_EQ(json["avg_logical_cores_utilized"].get<float>(), json["avg_cpu_percent"].get<float>() / 100.0f);
  EXPECT_TRUE(json["error_message"].is_null());

  std::istringstream csv(slurp(out / "run_resources.csv"));
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line, "elapsed_ms,rss_bytes,virtual_memory_bytes,cpu_percent");
  std::size_t rows = 0;
  long long last_elapsed = -1;
  std::string first_cpu;
  while (std::getline(csv, line)) {
    ++rows;
    long long elapsed = 0;
    unsigned long long rss = 0, virt = 0;
    char cpu[64] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%llu,%llu,%63s", &elapsed, &rss, &virt, cpu), 4) << line;
    EXPECT_GT(elapsed, last_elapsed);
    EXPECT_EQ(std::string(cpu).find('e'), std::string::npos);
    if (rows == 1) first_cpu = cpu;
    last_elapsed = elapsed;
  }
  EXPECT_EQ(rows, count);
  EXPECT_EQ(first_cpu, "0");
  fs::remove_all(out.parent_path().parent_path());
}

TEST(RunMetrics, ShortStagesAndShortCircuits) {
  const fs::path base = temp_dir("short");
  struct Case {
    const char* name;
    std::function<void(StageMetrics)> finish;
    const char* status;
    const char* kind;
  };
  const Case cases[] = {
      {"plan", [](StageMetrics m) {
         std::optional<StageMetrics> slot(std::move(m));
         finish_stage_metrics_short_circuit(slot, true);
         EXPECT_FALSE(slot);
         finish_stage_metrics_short_circuit(slot, true);  // empty slot: nothing
       }, "print_plan", nullptr},
      {"resumed", [](StageMetrics m) {
         std::optional<StageMetrics> slot(std::move(m));
         finish_stage_metrics_short_circuit(slot, false);
       }, "resumed", nullptr},
      {"failed", [](StageMetrics m) {
         finish_stage_metrics_failure(std::move(m), StageFailure{StageFailureKind::Validation, "bad input"});
       }, "failure", "validation"},
  };
  for (const auto& c : cases) {
    const fs::path out = base / c.name;
    c.finish(StageMetrics::start("results", "c.toml", out.string()));
    const auto json = nlohmann::json::parse(slurp(out / "run_metrics.json"));
    EXPECT_EQ(json["status"], c.status);
    EXPECT_GE(json["sample_count"].get<int>(), 1);
    EXPECT_LE(json["sample_count"].get<int>(), 2);
    EXPECT_TRUE(json["scope"].is_null() && json["step"].is_null());
    if (c.kind) {
      EXPECT_EQ(json["error_kind"], c.kind);
      EXPECT_EQ(json["error_message"], "bad input");
    } else {
      EXPECT_TRUE(json["error_kind"].is_null());
    }
  }
  fs::remove_all(base);
}

TEST(RunMetrics, UnwritableOutputOnlyWarns) {
  override_console_colors(false);
  const fs::path base = temp_dir("blocked");
  fs::create_directories(base);
  std::ofstream(base / "taken") << "a file";
  ScopedLogCapture capture("warn");
  StageMetrics::finish(StageMetrics::start("prepare", "c.toml", (base / "taken").string()),
                       StageOutcome{"success", std::nullopt, std::nullopt});
  const std::string text = capture.text();
  EXPECT_TRUE(text.starts_with("WARN failed to persist stage run metrics: failed to create metrics output dir: "))
      << text;
  EXPECT_NE(text.find(" stage=\"prepare\" output_dir=\""), std::string::npos) << text;
  EXPECT_EQ(slurp(base / "taken"), "a file");
  fs::remove_all(base);
  override_console_colors(std::nullopt);
}

TEST(RunMetrics, UnfinishedCollectorWritesNothingAndCurrentStageSlot) {
  const fs::path out = temp_dir("dropped");
  { auto m = StageMetrics::start("prepare", "c.toml", out.string()); }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(current_stage_metrics());
  set_current_stage_metrics("prepare", "out");
  ASSERT_TRUE(current_stage_metrics());
  EXPECT_EQ(current_stage_metrics()->stage, "prepare");
  std::thread([] { EXPECT_FALSE(current_stage_metrics()); }).join();
  clear_current_stage_metrics();
  EXPECT_FALSE(current_stage_metrics());
}
