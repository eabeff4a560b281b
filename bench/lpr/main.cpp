// bench_lpr [CONTACTS] [--keep]
// bench_lpr --extract DIR [--threads N] [--write OUT]
//
// Extract mode: loads and stitches the patient registers of a synthetic
// register extract (made by tools/synth-registers with `--format sas7bdat`)
// exactly as the prepare step "load lpr cache" does. DIR is the extract's
// directory; its "korvane.sas7bdat.toml" gives the register paths (relative
// to DIR, so the program works from DIR) and the persons and birth dates of
// an earlier study run's "outputs/prepare/cohort/cohort_base.parquet" are the
// cohort the step gets. The load runs once on one thread and once on eight
// (or only on N threads with --threads), and prints per run the wall time,
// CPU time, contacts per second, the growth of the peak resident set over the
// run, and at the end the ratio of the rates with the load average. With
// --write the cache artifacts of the last run are written to OUT (compare
// them with an earlier build's to check the outputs are unchanged). The
// extract is only read.
//
// Generated-table mode: writes a generated LPR2 visit table (20 million contacts by default, in 16
// Parquet files: about two million persons with ten visits each over a few
// days), then has the contact cache loader read and stitch it, once on one
// thread and once on eight. Prints contacts per second for both and the ratio,
// with the CPU time of each run and the machine's load average: on a machine
// shared with other work the wall-clock ratio understates the scaling.
// The allocator and the large lists use huge pages where small page faults
// are dear (KORVANE_HUGE_PAGES=1 or 0 decides instead), which removes most
// page faults of the large contact lists.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <sys/resource.h>
#include <unistd.h>

#include "cohort/cohort_step.h"
#include "columnar/builder.h"
#include "config/study_runtime.h"
#include "columnar/parquet_writer.h"
#include "lpr/cache_loading.h"
#include "lpr/lpr_step.h"
#include "runtime/allocator_options.h"

using namespace korvane;
using namespace korvane::columnar;

namespace {

constexpr int kFiles = 16;
constexpr std::int64_t kChunk = 250000;

SchemaPtr visit_schema() {
  return make_schema({
      {"PNR", DataType::utf8(), true, {}},
      {"RECNUM", DataType::utf8(), true, {}},
      {"D_AMBDTO", DataType::date32(), true, {}},
  });
}

// Rows [first, first + n) of the table: contact c belongs to person c / 10,
// its visit falls on one of the person's three days.
Status write_file(const std::filesystem::path& path, std::int64_t first, std::int64_t n) {
  KORVANE_ASSIGN_OR_RETURN(auto w, ParquetWriter::open(path, visit_schema(), {}));
  char buf[24];
  for (std::int64_t start = first; start < first + n; start += kChunk) {
    const std::int64_t m = std::min(kChunk, first + n - start);
    StringBuilder pnr, recnum;
    Date32Builder date;
    pnr.reserve(m, m * 10);
    recnum.reserve(m, m * 11);
    date.reserve(m);
    for (std::int64_t c = start; c < start + m; ++c) {
      const std::int64_t person = c / 10;
      std::snprintf(buf, sizeof buf, "%010lld", static_cast<long long>(person * 7919 % 9999999967LL));
      pnr.append(std::string_view(buf, 10));
      std::snprintf(buf, sizeof buf, "B%lld", static_cast<long long>(c));
      recnum.append(buf);
      // 2010-01-01 is day 14610; a person's days lie 30 days apart.
      date.append(static_cast<std::int32_t>(14610 + (person * 37) % 3000 + (c % 10) / 4 * 30));
    }
    std::vector<ArrayPtr> cols{pnr.finish(), recnum.finish(), date.finish()};
    KORVANE_ASSIGN_OR_RETURN(auto batch, RecordBatch::make(visit_schema(), std::move(cols)));
    KORVANE_RETURN_IF_ERROR(w->write(batch));
  }
  return w->close();
}

// CPU seconds of the whole process so far (all threads).
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double load_average() {
  double avg[1] = {0};
  return getloadavg(avg, 1) == 1 ? avg[0] : 0.0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Peak resident set of the process so far, in MB.
double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Current resident set, in MB.
double current_rss_mb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0 : 0;
}

int run_extract(const std::filesystem::path& dir, int only_threads, const std::string& write_dir) {
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
  if (ec) {
    fmt::print(stderr, "cannot enter {}: {}\n", dir.string(), ec.message());
    return 1;
  }
  auto config = config::load_study_pipeline_config("korvane.sas7bdat.toml");
  if (!config) {
    fmt::print(stderr, "{}\n", config.error().to_string());
    return 1;
  }
  const std::filesystem::path prepared = "outputs/prepare";
  auto cohort_persons = cohort::read_cohort_persons(prepared);
  if (!cohort_persons) {
    fmt::print(stderr, "{}\n", cohort_persons.error().to_string());
    return 1;
  }
  if (!*cohort_persons) {
    fmt::print(stderr, "no cohort in {}/outputs/prepare\n", dir.string());
    return 1;
  }
  const registers::PersonSet& persons = (*cohort_persons)->ids;
  const registers::BirthDateMap& births = (*cohort_persons)->birth_dates;
  fmt::print("extract {}: cohort of {} persons\n", dir.string(), persons.size());
  std::vector<int> runs = only_threads > 0 ? std::vector<int>{only_threads} : std::vector<int>{1, 8};
  std::vector<double> rate;
  std::vector<std::uint64_t> episodes;
  for (const int threads : runs) {
    std::optional<lpr::LprCachePayload> kept;
    {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      ::setenv("TAMSEL_SAS_PARALLEL_THREADS", std::to_string(threads).c_str(), 1);
      const double rss0 = current_rss_mb();
      const auto t0 = std::chrono::steady_clock::now();
      const double cpu0 = cpu_seconds();
      auto payload = lpr::load_lpr_cache(*config, &persons, &births);
      const double s = seconds_since(t0);
      const double cpu = cpu_seconds() - cpu0;
      if (!payload) {
        fmt::print(stderr, "{}\n", payload.error().to_string());
        return 1;
      }
      if (!*payload) {
        fmt::print(stderr, "the configuration names no contact source\n");
        return 1;
      }
      const auto n = (*payload)->contacts.size();
      episodes.push_back((*payload)->episodes.size());
      rate.push_back(static_cast<double>(n) / s);
      fmt::print(
          "{} thread(s): load and stitch {:.2f} s (cpu {:.2f} s), {:>10.0f} contacts/s, {} contacts, {} episodes, "
          "peak RSS {:.0f} MB (was {:.0f} MB before the run), load average {:.1f}\n",
          threads, s, cpu, rate.back(), n, episodes.back(), peak_rss_mb(), rss0, load_average());
      const auto& p = **payload;
      fmt::print("  held: {} LPR3 raw contacts ({} B each), {} LPR2 / {} LPR3 diagnoses, {} admission index entries, "
                 "{} LPR3 contact ids; {} B per contact, {} B per episode\n",
                 p.lpr3_raw_contacts.size(), sizeof(registers::Lpr3RawContact),
                 p.lpr2_diagnoses ? p.lpr2_diagnoses->size() : 0, p.lpr3_diagnoses ? p.lpr3_diagnoses->size() : 0,
                 p.lpr2_admission_index.size(),
                 p.lpr3_contact_ids ? p.lpr3_contact_ids->size() : 0, sizeof(lpr::LprContact), sizeof(lpr::LprEpisode));
      if (!write_dir.empty()) kept = std::move(**payload);
    }
    if (kept) {
      std::filesystem::create_directories(write_dir);
      auto written = lpr::write_lpr_cache_artifacts(write_dir, &*kept);
      if (!written) {
        fmt::print(stderr, "{}\n", written.error().to_string());
        return 1;
      }
      fmt::print("wrote {} file(s) to {}\n", written->files_written, write_dir);
    }
  }
  if (episodes.size() == 2) {
    if (episodes[0] != episodes[1]) {
      fmt::print(stderr, "episode counts differ between runs\n");
      return 1;
    }
    fmt::print("8 threads / 1 thread: {:.2f}x (load average {:.1f} on {} logical CPUs)\n", rate[1] / rate[0],
               load_average(), std::thread::hardware_concurrency());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::configure_allocator();
  {
    std::string extract, write_dir;
    int only_threads = 0;
    for (int i = 1; i + 1 < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--extract") extract = argv[++i];
      else if (arg == "--threads") only_threads = std::atoi(argv[++i]);
      else if (arg == "--write") write_dir = std::filesystem::absolute(argv[++i]).string();
    }
    if (!extract.empty()) return run_extract(extract, only_threads, write_dir);
  }
  std::int64_t contacts = 20'000'000;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep") {
      keep = true;
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
      contacts = std::stoll(arg);
    } else {
      fmt::print(stderr, "usage: bench_lpr [CONTACTS] [--keep] | bench_lpr --extract DIR [--threads N] [--write OUT]\n");
      return 2;
    }
  }
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("korvane-bench-lpr-{}", getpid());
  std::filesystem::create_directories(dir);
  fmt::print("writing {} generated LPR2 visit contacts in {} Parquet files\n", contacts, kFiles);
  const std::int64_t per_file = (contacts + kFiles - 1) / kFiles;
  for (int f = 0; f < kFiles; ++f) {
    const std::int64_t first = f * per_file;
    const std::int64_t n = std::min(per_file, contacts - first);
    if (n <= 0) break;
    if (auto st = write_file(dir / fmt::format("lpr2_bes_part{:02}.parquet", f), first, n); !st) {
      fmt::print(stderr, "{}\n", st.error().to_string());
      return 1;
    }
  }

  lpr::LprCacheRequest request;
  request.lpr2_visits_path = (dir / "lpr2_bes_part*.parquet").string();
  request.stitch_partitions = 64;
  double rate[2] = {0, 0};
  std::uint64_t episodes[2] = {0, 0};
  const int threads[2] = {1, 8};
  for (int run = 0; run < 2; ++run) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads[run]);
    ::setenv("TAMSEL_SAS_PARALLEL_THREADS", std::to_string(threads[run]).c_str(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    auto payload = lpr::build_lpr_cache(request);
    const double s = seconds_since(t0);
    const double cpu = cpu_seconds() - cpu0;
    if (!payload) {
      fmt::print(stderr, "{}\n", payload.error().to_string());
      return 1;
    }
    if (static_cast<std::int64_t>(payload->contacts.size()) != contacts) {
      fmt::print(stderr, "loaded {} contacts, wrote {}\n", payload->contacts.size(), contacts);
      return 1;
    }
    episodes[run] = payload->episodes.size();
    rate[run] = static_cast<double>(contacts) / s;
    // On a machine shared with other work the wall-clock ratio understates
    // the scaling; the CPU time shows how much work the run took.
    fmt::print("{} thread(s): load and stitch {:.2f} s (cpu {:.2f} s), {:>12.0f} contacts/s, {} episodes\n",
               threads[run], s, cpu, rate[run], episodes[run]);
  }
  if (episodes[0] != episodes[1]) {
    fmt::print(stderr, "episode counts differ between runs\n");
    return 1;
  }
  fmt::print("8 threads / 1 thread: {:.2f}x (load average {:.1f} on {} logical CPUs)\n", rate[1] / rate[0],
             load_average(), std::thread::hardware_concurrency());
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
