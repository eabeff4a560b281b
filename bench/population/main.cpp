// The population step on a study's own configuration: wall and CPU time of
// building the population artifacts (universe, relations index, population
// checks), written under OUT_DIR.
//
//   bench_population CONFIG.toml OUT_DIR [--repeat N] [--threads N]
//
// Run it from the directory the configuration's paths are relative to.
// "cpu s" is the user and system time of the process during the step, the
// figure to compare when the machine is shared.
#include <fmt/format.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "population/population_step.h"
#include "runtime/allocator_options.h"

using namespace korvane;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  korvane::configure_allocator();
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_population CONFIG.toml OUT_DIR [--repeat N] [--threads N]\n");
    return 2;
  }
  int repeat = 3;
  std::optional<tbb::global_control> threads;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--repeat") repeat = std::stoi(argv[i + 1]);
    else if (a == "--threads") {
      threads.emplace(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(std::stoi(argv[i + 1])));
    }
  }
  auto config = config::PipelineConfig::load(argv[1]);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().to_string().c_str());
    return 1;
  }
  fmt::print("{:>4} {:>9} {:>9} {:>12}\n", "run", "seconds", "cpu s", "universe");
  for (int run = 1; run <= repeat; ++run) {
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto built = population::build_population_artifacts(*config, argv[2]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    if (!built) {
      std::fprintf(stderr, "population step failed: %s\n", built.error().to_string().c_str());
      return 1;
    }
    const std::size_t universe = *built && (*built)->universe ? (*built)->universe->person_ids.size() : 0;
    fmt::print("{:>4} {:>9.2f} {:>9.2f} {:>12}\n", run, seconds, cpu, universe);
    std::fflush(stdout);
  }
  return 0;
}
