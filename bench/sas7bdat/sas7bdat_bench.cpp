// Rows per second of the SAS7BDAT reader on a register-shaped, RLE-compressed
// file written by ReadStat, side by side with ReadStat parsing the same file.
//
//   sas7bdat_bench [--rows N] [--file PATH] [--keep] [--repeat K]
//
// Prints ReadStat (handlers that only count), our ordered reading, and our
// parallel scan with 1, 2, 4 and 8 threads, each the best of K rounds.
#include <readstat.h>

#include <fmt/format.h>

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <vector>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "register_fixture.h"
#include "sas7bdat/sas7bdat.h"

using namespace korvane::sas7bdat;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User plus system CPU seconds of this process so far.
double cpu_seconds() {
  // The usage covers all threads of the process, so a parallel scan can show more CPU than wall
  // seconds: eight busy threads use up to 8 s in one second.
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five;
  f >> one >> five;
  // The first field stays empty when the file cannot be read, as on a system without /proc.
  return one.empty() ? "unknown" : one + " (1 min), " + five + " (5 min)";
}

struct ReadStatCount {
  std::uint64_t values = 0;
  std::uint64_t rows = 0;
};

// ReadStat calls this for each cell and passes back the context pointer given to the parse call.
// Rows are taken from the first column only: the observation index starts at 0, so index 4999999
// there means 5000000 rows.
int count_value(int obs_index, readstat_variable_t* variable, readstat_value_t, void* ctx) {
  auto* c = static_cast<ReadStatCount*>(ctx);
  c->values += 1;
  if (readstat_variable_get_index(variable) == 0) c->rows = static_cast<std::uint64_t>(obs_index) + 1;
  return READSTAT_HANDLER_OK;
}

// Counts non-missing cells in a per-thread counter: no shared memory is
// written per row, so the sink itself never limits the scan.
thread_local std::uint64_t present_cells = 0;

// One instance serves the ordered scan and the parallel ones. It has no members, and on_row writes
// only locals and the per-thread counter, so threads can share it without a lock. Adding a member
// would end that.
class LightSink final : public RowSink {
 public:
  SasStatus on_row(std::span<const CellValue> cells) override {
    std::uint64_t present = 0;
    for (const CellValue& c : cells) present += !c.is_missing();
    present_cells += present;
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t rows = 5000000;
  std::string file = (std::filesystem::temp_directory_path() / "korvane_bench_register_rle.sas7bdat").string();
  bool keep = false;
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that takes a value matches only when another argument follows, so a trailing
    // --rows ends in the usage text.
    if (a == "--rows" && i + 1 < argc) rows = std::stoull(argv[++i]);
    else if (a == "--file" && i + 1 < argc) file = argv[++i];
    else if (a == "--keep") keep = true;
    else if (a == "--repeat" && i + 1 < argc) repeat = std::stoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: sas7bdat_bench [--rows N] [--file PATH] [--keep] [--repeat K]\n");
      return 2;
    }
  }

  bool reuse = false;
  // An earlier file is reused only with --keep, and only if it opens and has the requested row
  // count and row compression. Otherwise the file at this path is written anew, also when it was
  // named with --file.
  if (keep && std::filesystem::exists(file)) {
    auto r = SasReader::open(file);
    reuse = r && r->row_count == rows && r->compression == Compression::Row;
  }
  if (!reuse) {
    fmt::print("writing {} register-shaped rows with ReadStat (RLE) to {}\n", rows, file);
    const auto start = Clock::now();
    const std::string err = sas_test::write_readstat_sas7bdat(file, sas_test::register_columns(), rows,
                                                              sas_test::register_cell, true, true);
    if (!err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    fmt::print("  written in {:.1f} s\n", seconds_since(start));
  }
  // Opened once, outside the timing, and shared by our scans. ReadStat starts from the path in
  // every round, so its time includes parsing the header.
  auto reader = SasReader::open(file);
  if (!reader) {
    std::fprintf(stderr, "%s\n", reader.error().to_string().c_str());
    return 1;
  }
  fmt::print("file: {} rows, {} columns, {} pages of {} bytes, {:.1f} MB, compression {}\n", reader->row_count,
             reader->columns.size(), reader->page_count(), reader->header.page_size,
             static_cast<double>(std::filesystem::file_size(file)) / 1e6, compression_name(reader->compression));

  // The readers, run in rounds (each once per round) so that they meet the
  // same machine load; each keeps its fastest round.
  struct Config {
    std::string name;
    std::function<bool()> run;
    // Larger than any real time, so the first round always replaces it.
    double best = 1e300;
    // CPU seconds of the round with the best wall time, not the lowest CPU figure seen.
    double cpu = 0;
  };
  ReadStatCount counted;
  LightSink light;
  std::vector<Config> configs;
  // The order of these entries matters: the report takes index 0 as the ReadStat baseline and
  // index 2 as the single-thread one.
  configs.push_back({"ReadStat C API (counting handlers)", [&] {
                       // Reset in each round, so the printed counts are those of one pass and not
                       // the sum over all rounds.
                       counted = {};
                       readstat_parser_t* parser = readstat_parser_init();
                       readstat_set_value_handler(parser, count_value);
                       const readstat_error_t rc = readstat_parse_sas7bdat(parser, file.c_str(), &counted);
                       readstat_parser_free(parser);
                       if (rc != READSTAT_OK) std::fprintf(stderr, "readstat: %s\n", readstat_error_message(rc));
                       return rc == READSTAT_OK;
                     }});
  configs.push_back({"korvane ordered", [&] {
                       auto r = scan_ordered(*reader, std::nullopt, light);
                       if (!r) std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
                       return r.has_value();
                     }});
  for (std::uint64_t threads : {1u, 2u, 4u, 8u}) {
    // The thread count is captured by value because the loop variable is gone by the time the
    // function runs; the other captures outlive the loop.
    configs.push_back({fmt::format("korvane parallel scan, {} thread{}", threads, threads == 1 ? "" : "s"), [&, threads] {
                         auto r = parallel::scan_unordered(file, *reader, ScanTunables::from_env(threads), std::nullopt,
                                                           light);
                         if (!r) std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
                         return r.has_value();
                       }});
  }
  const std::string load_before = load_average();
  for (int k = 0; k < repeat; ++k) {
    for (Config& c : configs) {
      const double cpu0 = cpu_seconds();
      const auto start = Clock::now();
      // A failing reader ends the benchmark before the report, so the table never mixes results
      // with a reader that did not finish.
      if (!c.run()) return 1;
      const double t = seconds_since(start);
      if (t < c.best) {
        c.best = t;
        c.cpu = cpu_seconds() - cpu0;
      }
    }
  }

  const double n = static_cast<double>(reader->row_count);
  fmt::print("machine load average: {} before, {} after\n", load_before, load_average());
  fmt::print("ReadStat counted {} rows and {} values\n", counted.rows, counted.values);
  fmt::print("\n{:<38} {:>9} {:>9} {:>14} {:>11} {:>11}\n", "reader (best of " + std::to_string(repeat) + ")", "wall s",
             "cpu s", "rows/s", "vs ReadStat", "vs 1 thread");
  const double t_readstat = configs[0].best;
  const double t_one = configs[2].best;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const Config& c = configs[i];
    // The ratio is the baseline time over this reader's time: 10 s for ReadStat and 4 s here print
    // 2.50x.
    fmt::print("{:<38} {:>9.3f} {:>9.3f} {:>14.0f} {:>10.2f}x", c.name, c.best, c.cpu, n / c.best, t_readstat / c.best);
    // Only the scans with 2, 4 and 8 threads, from index 3 on, are compared with the single-thread
    // scan; the rows before them leave the column blank.
    if (i >= 3) fmt::print(" {:>10.2f}x", t_one / c.best);
    fmt::print("\n");
  }
  // The targets are printed for the person reading the table; nothing compares them with the
  // results, and the exit code does not depend on them.
  fmt::print("\ntargets: 1 thread >= 2x ReadStat; 8 threads >= 5x 1 thread\n");
  // With --keep the file stays, and a later run with --keep and the same row count can skip the
  // writing.
  if (!keep) std::filesystem::remove(file);
  return 0;
}
