// bench_outcomes CONFIG OUTPUT_DIR [RUNS]
//
// Times the outcome step alone on a prepared output directory (the
// configuration's report output directory, after a korvane prepare run):
// reads the configuration (run from its directory, as korvane is), rebuilds the contact
// cache payload from the LPR artifacts the last prepare run wrote there, and
// runs build_kvr_outcomes RUNS times (default 3) with that payload, as the
// prepare stage does. Prints the wall and CPU seconds of every run, the
// evidence and outcome counts, and the machine's load average: on a shared
// machine prefer the CPU time. The step rewrites its own outputs in the
// output directory; with the same inputs they come out byte for byte as
// before.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "config/study_runtime.h"
#include "lpr/lpr_diagnosis_artifacts.h"
#include "lpr/lpr_unified_artifacts.h"
#include "outcomes/kvr_step.h"
#include "runtime/worker_pool.h"
#include "runtime/allocator_options.h"

using namespace korvane;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

int stop(const std::string& text) {
  std::fprintf(stderr, "bench_outcomes: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::configure_allocator();
  if (argc < 3) return stop("usage: bench_outcomes CONFIG OUTPUT_DIR [RUNS]");
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  if (auto pool = init_worker_pool(0); !pool) return stop(pool.error().to_string());
  auto config = config::load_study_pipeline_config(argv[1]);
  if (!config) return stop(config.error().to_string());
  if (!config->components.lpr) return stop("the configuration has no [components.lpr] table");
  const std::filesystem::path output_dir = argv[2];

  lpr::LprCachePayload payload;
  auto contacts = lpr::read_unified_contacts(output_dir);
  auto episodes = lpr::read_unified_episodes(output_dir);
  auto raw = lpr::read_lpr3_raw_contacts(output_dir);
  auto lpr3 = lpr::read_lpr3_diagnoses(output_dir);
  auto lpr2 = lpr::read_lpr2_diagnoses_artifact(output_dir);
  auto index = lpr::read_lpr2_admission_index_artifact(output_dir);
  if (!contacts || !episodes || !raw || !lpr3 || !lpr2 || !index) {
    return stop("the LPR artifacts of " + output_dir.string() + " cannot be read (run korvane prepare first)");
  }
  payload.contacts = std::move(*contacts);
  payload.episodes = std::move(*episodes);
  payload.lpr3_raw_contacts = std::move(*raw);
  payload.lpr3_diagnoses = std::move(*lpr3);
  payload.lpr2_diagnoses = std::move(*lpr2);
  std::vector<lpr::Lpr2AdmissionLookup::Entry> admissions;
  admissions.reserve(index->size());
  for (auto& entry : *index) {
    admissions.push_back({std::move(entry.recnum), std::move(entry.person_id), entry.admission_date});
  }
  payload.lpr2_admission_index = lpr::Lpr2AdmissionLookup::of_rows(std::move(admissions));
  fmt::print("payload: {} LPR2 diagnoses, {} LPR3 diagnoses, {} raw LPR3 contacts, {} admissions\n",
             payload.lpr2_diagnoses->size(), payload.lpr3_diagnoses->size(), payload.lpr3_raw_contacts.size(),
             payload.lpr2_admission_index.size());

  const vital::VitalStatusInputs vital;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    auto result = outcomes::build_kvr_outcomes(*config, output_dir, &payload, vital);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    if (!result) return stop(result.error().to_string());
    const auto& summary = *result->summary;
    fmt::print("run {}: wall {:.2f} s, cpu {:.2f} s, {} evidence rows, {} positive children, load {}\n", run + 1, wall,
               cpu, summary.evidence_rows, summary.kvr_positive_children, load_average());
  }
  return 0;
}
