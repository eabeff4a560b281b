#include "runtime/run_metrics.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/atomic_file.h"
#include "runtime/logging.h"
#include "runtime/worker_pool.h"

namespace korvane {
namespace fs = std::filesystem;

namespace {

std::uint64_t unix_seconds_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string json_text(const std::string& s) { return nlohmann::json(s).dump(); }
std::string json_opt(const std::optional<std::string>& s) { return s ? json_text(*s) : "null"; }

// Seconds of system CPU time from the first line of /proc/stat (all fields).
std::optional<double> system_cpu_seconds() {
  std::FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return std::nullopt;
  char line[512];
  std::optional<double> total;
  if (std::fgets(line, sizeof line, f) && std::strncmp(line, "cpu ", 4) == 0) {
    unsigned long long v[10] = {};
    const int n = std::sscanf(line + 4, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                              &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
    if (n >= 4) {
      unsigned long long sum = 0;
      // guest and guest_nice (fields 9 and 10) are already part of user and nice.
      for (int i = 0; i < std::min(n, 8); ++i) sum += v[i];
      total = static_cast<double>(sum) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  std::fclose(f);
  return total;
}

}  // namespace

ProcessCounters read_process_counters() {
  ProcessCounters c;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return c;
  unsigned long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return c;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  c.rss_bytes = resident * page;
  c.virtual_memory_bytes = size * page;
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0) {
    c.process_cpu_seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  c.system_cpu_seconds = system_cpu_seconds().value_or(0.0);
  c.ok = true;
  return c;
}

// ------------------------------------------------------------- rendering ---
void summarise_samples(RunMetricsRecord& r, const std::vector<ResourceSample>& samples) {
  r.sample_count = samples.size();
  r.peak_rss_bytes = 0;
  r.peak_virtual_memory_bytes = 0;
  float sum = 0.0f, max = 0.0f;
  for (const auto& s : samples) {
    r.peak_rss_bytes = std::max(r.peak_rss_bytes, s.rss_bytes);
    r.peak_virtual_memory_bytes = std::max(r.peak_virtual_memory_bytes, s.virtual_memory_bytes);
    sum += s.cpu_percent;
    if (!std::isnan(s.cpu_percent) && s.cpu_percent > max) max = s.cpu_percent;
  }
  r.avg_cpu_percent = samples.empty() ? 0.0f : sum / static_cast<float>(samples.size());
  r.max_cpu_percent = max;
  r.avg_logical_cores_utilized = r.avg_cpu_percent / 100.0f;
  r.max_logical_cores_utilized = r.max_cpu_percent / 100.0f;
}

std::string render_run_metrics_json(const RunMetricsRecord& r) {
  std::string out = "{\n";
  auto add = [&](const char* key, const std::string& value, bool last = false) {
    out += "  \"";
    out += key;
    out += "\": ";
    out += value;
    out += last ? "\n" : ",\n";
  };
  add("stage", json_text(r.stage));
  add("scope", "null");
  add("step", "null");
  add("config_path", json_text(r.config_path));
  add("output_dir", json_text(r.output_dir));
  add("status", json_text(r.status));
  add("started_unix_seconds", std::to_string(r.started_unix_seconds));
  add("finished_unix_seconds", std::to_string(r.finished_unix_seconds));
  add("duration_ms", format_u128(r.duration_ms));
  add("sample_interval_ms", std::to_string(r.sample_interval_ms));
  add("sample_count", std::to_string(r.sample_count));
  add("logical_cpu_count", std::to_string(r.logical_cpu_count));
  add("peak_rss_bytes", std::to_string(r.peak_rss_bytes));
  add("peak_virtual_memory_bytes", std::to_string(r.peak_virtual_memory_bytes));
  // Not-a-number and infinities have no JSON form: written as null.
  auto num = [](float v) { return std::isfinite(v) ? format_shortest_json(v) : std::string("null"); };
  add("avg_cpu_percent", num(r.avg_cpu_percent));
  add("max_cpu_percent", num(r.max_cpu_percent));
  add("avg_logical_cores_utilized", num(r.avg_logical_cores_utilized));
  add("max_logical_cores_utilized", num(r.max_logical_cores_utilized));
  add("error_kind", json_opt(r.error_kind));
  add("error_message", json_opt(r.error_message), true);
  out += "}";
  return out;
}

std::string render_run_resources_csv(const std::vector<ResourceSample>& samples) {
  std::string out = "elapsed_ms,rss_bytes,virtual_memory_bytes,cpu_percent\n";
  for (const auto& s : samples) {
    out += format_u128(s.elapsed_ms);
    out += ',';
    out += std::to_string(s.rss_bytes);
    out += ',';
    out += std::to_string(s.virtual_memory_bytes);
    out += ',';
    out += format_shortest_positional(s.cpu_percent);
    out += '\n';
  }
  return out;
}

// --------------------------------------------------------------- sampler ---
struct StageMetrics::Shared {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<ResourceSample> samples;
  std::thread thread;
};

namespace {

void sampler_main(StageMetrics::Shared* shared) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const double cpus = static_cast<double>(logical_cpu_count());
  ProcessCounters base = read_process_counters();
  auto computed_at = Clock::now();
  float cpu_percent = 0.0f;
  while (true) {
    const ProcessCounters now = read_process_counters();
    const auto t = Clock::now();
    if (now.ok && t - computed_at >= std::chrono::milliseconds(200)) {
      const double system = now.system_cpu_seconds - base.system_cpu_seconds;
      const double process = now.process_cpu_seconds - base.process_cpu_seconds;
      cpu_percent = system > 0 ? static_cast<float>(100.0 * process / system * cpus) : 0.0f;
      base = now;
      computed_at = t;
    }
    if (now.ok) {
      ResourceSample s;
      s.elapsed_ms = static_cast<u128>(std::chrono::duration_cast<std::chrono::milliseconds>(t - started).count());
      s.rss_bytes = now.rss_bytes;
      s.virtual_memory_bytes = now.virtual_memory_bytes;
      s.cpu_percent = cpu_percent;
      std::lock_guard lock(shared->mutex);
      shared->samples.push_back(s);
    }
    if (shared->stop.load()) return;
    std::unique_lock lock(shared->mutex);
    shared->wake.wait_for(lock, std::chrono::milliseconds(500), [&] { return shared->stop.load(); });
  }
}

}  // namespace

StageMetrics::StageMetrics(StageMetrics&&) noexcept = default;
StageMetrics& StageMetrics::operator=(StageMetrics&& other) noexcept {
  if (this != &other) {
    stop_sampler();
    stage_ = std::move(other.stage_);
    config_path_ = std::move(other.config_path_);
    output_dir_ = std::move(other.output_dir_);
    started_unix_seconds_ = other.started_unix_seconds_;
    start_ns_ = other.start_ns_;
    shared_ = std::move(other.shared_);
  }
  return *this;
}

StageMetrics::~StageMetrics() { stop_sampler(); }

void StageMetrics::stop_sampler() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop.store(true);
  }
  shared_->wake.notify_all();
  if (shared_->thread.joinable()) shared_->thread.join();
}

StageMetrics StageMetrics::start(std::string stage, std::string config_path, std::string output_dir) {
  StageMetrics m;
  m.stage_ = std::move(stage);
  m.config_path_ = std::move(config_path);
  m.output_dir_ = std::move(output_dir);
  m.started_unix_seconds_ = unix_seconds_now();
  m.start_ns_ = steady_ns();
  m.shared_ = std::make_shared<Shared>();
  m.shared_->thread = std::thread(sampler_main, m.shared_.get());
  return m;
}

const std::string& StageMetrics::stage() const { return stage_; }
const std::string& StageMetrics::output_dir() const { return output_dir_; }

std::vector<ResourceSample> StageMetrics::samples() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->mutex);
  return shared_->samples;
}

void StageMetrics::finish(StageMetrics metrics, const StageOutcome& outcome) {
  metrics.stop_sampler();
  RunMetricsRecord r;
  r.stage = metrics.stage_;
  r.config_path = metrics.config_path_;
  r.output_dir = metrics.output_dir_;
  r.status = outcome.status;
  r.started_unix_seconds = metrics.started_unix_seconds_;
  r.finished_unix_seconds = unix_seconds_now();
  const std::int64_t elapsed_ns = steady_ns() - metrics.start_ns_;
  r.duration_ms = static_cast<u128>(elapsed_ns < 0 ? 0 : elapsed_ns / 1000000);
  r.logical_cpu_count = std::max<std::uint64_t>(1, logical_cpu_count());
  r.error_kind = outcome.error_kind;
  r.error_message = outcome.error_message;
  summarise_samples(r, metrics.samples());

  auto persist = [&]() -> Status {
    std::error_code ec;
    fs::create_directories(metrics.output_dir_, ec);
    if (ec) return fail("failed to create metrics output dir: " + ec.message());
    const fs::path dir(metrics.output_dir_);
    if (auto w = write_file_atomic(dir / "run_metrics.json", render_run_metrics_json(r)); !w) {
      return fail("failed to write metrics json: " + w.error().to_string());
    }
    if (auto w = write_file_atomic(dir / "run_resources.csv", render_run_resources_csv(metrics.samples())); !w) {
      return fail("failed to write metrics csv: " + w.error().to_string());
    }
    return {};
  };
  if (auto st = persist(); !st) {
    log_warn("failed to persist stage run metrics: " + st.error().message(),
             {{"stage", metrics.stage_}, {"output_dir", metrics.output_dir_}});
  }
  metrics.shared_.reset();
}

void finish_stage_metrics_failure(StageMetrics metrics, const StageFailure& failure) {
  StageMetrics::finish(std::move(metrics),
                       StageOutcome{"failure", std::string(stage_failure_kind_word(failure.kind)), failure.message});
}

void finish_stage_metrics_short_circuit(std::optional<StageMetrics>& slot, bool print_plan) {
  if (!slot) return;
  StageMetrics m = std::move(*slot);
  slot.reset();
  StageMetrics::finish(std::move(m), StageOutcome{print_plan ? "print_plan" : "resumed", std::nullopt, std::nullopt});
}

namespace {
thread_local std::optional<CurrentStage> t_current_stage;
}

void set_current_stage_metrics(std::string stage, std::string output_dir) {
  t_current_stage = CurrentStage{std::move(stage), std::move(output_dir)};
}
void clear_current_stage_metrics() { t_current_stage.reset(); }
std::optional<CurrentStage> current_stage_metrics() { return t_current_stage; }

}  // namespace korvane
