// Time and memory of a synthetic extract: by default one tenth of Denmark
// (600,000 persons, 31 yearly snapshots 1994-2024) in SAS7BDAT on 8 threads.
//
//   synth_bench OUT_DIR [--persons N] [--years A-B] [--threads N] [--format F]
//
// Prints the wall time, the rows and bytes written and the peak resident
// memory of the process.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "synth/generate.h"

int main(int argc, char** argv) {
  using korvane::synth::Format;
  if (argc < 2) {
    std::fprintf(stderr, "usage: synth_bench OUT_DIR [--persons N] [--years A-B] [--threads N] [--format F]\n");
    return 2;
  }
  korvane::synth::Options o;
  o.out = argv[1];
  o.persons = 600000;
  o.threads = 8;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--persons") {
      o.persons = std::stoll(value);
    } else if (arg == "--years") {
      o.first_year = std::stoi(value.substr(0, value.find('-')));
      o.last_year = std::stoi(value.substr(value.find('-') + 1));
    } else if (arg == "--threads") {
      o.threads = static_cast<std::size_t>(std::stoul(value));
    } else if (arg == "--format") {
      o.formats = {value == "parquet" ? Format::Parquet : value == "csv" ? Format::Csv : Format::Sas7bdat};
    } else {
      std::fprintf(stderr, "synth_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const auto report = korvane::synth::generate_extract(o);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!report) {
    std::fprintf(stderr, "synth_bench: %s\n", report.error().to_string().c_str());
    return 1;
  }
  long long rows = 0;
  std::uintmax_t bytes = 0;
  for (const auto& f : report->files) {
    rows += f.rows;
    std::error_code ec;
    const auto size = std::filesystem::file_size(o.out / f.relative, ec);
    if (!ec) bytes += size;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("persons %lld, years %d-%d, threads %zu: %zu files, %lld rows, %.1f MB in %.1f s "
              "(%.0f rows/s), peak RSS %.0f MB\n",
              static_cast<long long>(o.persons), o.first_year, o.last_year, o.threads, report->files.size(), rows,
              static_cast<double>(bytes) / 1e6, seconds, static_cast<double>(rows) / seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
