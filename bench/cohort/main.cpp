// The cohort base from yearly population-register snapshots of N persons
// each: rows/s and peak RSS for SAS7BDAT and Parquet snapshots, peak RSS for
// the latest 8, 16 and all snapshots side by side (the parallel build reads a
// bounded number of snapshots at once, so it should stay flat), and DuckDB
// computing the same cohort base from the Parquet snapshots in the same run.
//
//   bench_cohort [--dir DIR] [--persons N] [--snapshots S] [--compress] [--repeat R]
//
// A peak is one draw of a quantity that varies from run to run (the rows in
// flight at the busiest moment): each count of snapshots is measured R times
// (3 by default), the counts taken in turn so that a change in the machine's
// load falls on all of them alike, and each figure shown is its median over
// the runs, with the lowest and highest peak RSS beside it.
//
// "cpu s" is the user and system time of the measurement process (building
// the universe included), the figure to compare when the machine is shared;
// "faults" its page faults (memory handed back and taken again shows there);
// "buffers peak" the most the column buffers held at once while the cohort
// base was built: the rows in flight, without what the allocator keeps.
// DuckDB's row gives the same figures for its node process (its start and
// the universe table included).
//
// The snapshots are generated into DIR on the first run (SAS7BDAT written by
// ReadStat, Parquet by our writer) and reused afterwards. Generating and each
// measurement run in processes of their own, so that a measurement's peak
// RSS is its own.
#include <fcntl.h>
#include <fmt/format.h>
#include <readstat.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cohort/cohort_step.h"
#include "columnar/buffer.h"
#include "columnar/builder.h"
#include "columnar/parquet_writer.h"
#include "registers/bucket_keys.h"
#include "registers/calendar.h"
#include "registers/text_index.h"
#include "runtime/allocator_options.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace korvane;

namespace {

constexpr int kFirstYear = 1994;
const char* const kMunicipalities[] = {"101", "147", "751", "461", "851", "330", "561", "621"};

struct Options {
  fs::path dir = fs::temp_directory_path() / "korvane_bench_cohort";
  int persons = 600000;
  int snapshots = 31;
  bool compress = false;
  int repeat = 3;
};

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

std::string pnr(int i) { return fmt::format("P{:09}", i); }

// Person i as snapshot `year` holds them; none when not in the register that
// year.
struct Row {
  std::string pnr, family, mother, father, kom;
  std::int32_t sex, age, household, plads;
  registers::Date birth;
  bool has_father;
};

// A population of a steady size: each snapshot holds about `persons` persons
// (a fortieth of them abroad that year), born evenly over the years and
// leaving the register at kLifeYears, so every snapshot has the same size and
// the same share of children in the age window (6 of 80 years). The persons
// ever in the register, the universe, are the births from kLifeYears before
// the first snapshot up to the last.
constexpr int kLifeYears = 80;
int birth_years(int snapshots) { return kLifeYears + snapshots - 1; }
int universe_size(const Options& o) {
  return static_cast<int>(static_cast<std::int64_t>(o.persons) * birth_years(o.snapshots) / kLifeYears);
}

std::optional<Row> person(const Options& o, int i, int year) {
  const std::uint64_t h = mix(static_cast<std::uint64_t>(i));
  const auto birth = *registers::date_from_epoch_days(
      registers::epoch_days(registers::Date{kFirstYear - kLifeYears, 1, 2}) +
      static_cast<std::int64_t>(h % (static_cast<std::uint64_t>(birth_years(o.snapshots)) * 365)));
  const registers::Date ref{year, 1, 1};
  if (ref < birth) return std::nullopt;
  const auto age = registers::age_in_years(birth, ref);
  if (age >= kLifeYears) return std::nullopt;
  if (mix(h + static_cast<std::uint64_t>(year)) % 40 == 0) return std::nullopt;  // abroad that year
  Row r;
  r.pnr = pnr(i);
  r.sex = 1 + static_cast<std::int32_t>(h % 2);
  r.age = static_cast<std::int32_t>(age);
  r.birth = birth;
  r.kom = kMunicipalities[(h >> 8) % 8];
  r.household = 2 + static_cast<std::int32_t>((h >> 12) % 5);
  r.family = fmt::format("F{:09}", i / 3);
  r.mother = fmt::format("M{:09}", i / 2);
  r.has_father = (h >> 16) % 10 != 0;
  r.father = fmt::format("D{:09}", i / 2);
  r.plads = 1 + static_cast<std::int32_t>((h >> 20) % 3);
  return r;
}

void write_parquet(const Options& o, const fs::path& path, int year) {
  using columnar::DataType;
  columnar::StringBuilder p, civ, kom, fam, mor, far;
  columnar::Int32Builder koen, alder, ant, opr, stat, plads;
  columnar::Date32Builder foed;
  for (int i = 0, people = universe_size(o); i < people; ++i) {
    const auto r = person(o, i, year);
    if (!r) continue;
    p.append(r->pnr);
    koen.append(r->sex);
    alder.append(r->age);
    foed.append(static_cast<std::int32_t>(registers::epoch_days(r->birth)));
    civ.append("U");
    kom.append(r->kom);
    ant.append(r->household);
    fam.append(r->family);
    mor.append(r->mother);
    r->has_father ? far.append(r->father) : far.append_null();
    opr.append(5100);
    stat.append(5100);
    plads.append(r->plads);
  }
  auto schema = columnar::make_schema(
      {{"PNR", DataType::utf8(), true, {}},        {"KOEN", DataType::int32(), true, {}},
       {"ALDER", DataType::int32(), true, {}},     {"FOED_DAG", DataType::date32(), true, {}},
       {"CIVST", DataType::utf8(), true, {}},      {"KOM", DataType::utf8(), true, {}},
       {"ANTPERSH", DataType::int32(), true, {}},  {"FAMILIE_ID", DataType::utf8(), true, {}},
       {"MOR_ID", DataType::utf8(), true, {}},     {"FAR_ID", DataType::utf8(), true, {}},
       {"OPR_LAND", DataType::int32(), true, {}},  {"STATSB", DataType::int32(), true, {}},
       {"PLADS", DataType::int32(), true, {}}});
  auto batch = columnar::RecordBatch::make(
      schema, {p.finish(), koen.finish(), alder.finish(), foed.finish(), civ.finish(), kom.finish(), ant.finish(),
               fam.finish(), mor.finish(), far.finish(), opr.finish(), stat.finish(), plads.finish()});
  if (!batch) throw std::runtime_error(batch.error().to_string());
  if (auto w = columnar::write_parquet_file(path, *batch); !w) throw std::runtime_error(w.error().to_string());
}

ssize_t sas_bytes(const void* data, size_t len, void* ctx) {
  return static_cast<ssize_t>(std::fwrite(data, 1, len, static_cast<std::FILE*>(ctx)));
}

void write_sas(const Options& o, const fs::path& path, int year) {
  long rows = 0;
  for (int i = 0, people = universe_size(o); i < people; ++i) rows += person(o, i, year) ? 1 : 0;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path.string());
  readstat_writer_t* w = readstat_writer_init();
  readstat_set_data_writer(w, sas_bytes);
  readstat_writer_set_compression(w, o.compress ? READSTAT_COMPRESS_ROWS : READSTAT_COMPRESS_NONE);
  auto* v_pnr = readstat_add_variable(w, "PNR", READSTAT_TYPE_STRING, 10);
  auto* v_koen = readstat_add_variable(w, "KOEN", READSTAT_TYPE_DOUBLE, 8);
  auto* v_alder = readstat_add_variable(w, "ALDER", READSTAT_TYPE_DOUBLE, 8);
  auto* v_foed = readstat_add_variable(w, "FOED_DAG", READSTAT_TYPE_DOUBLE, 8);
  readstat_variable_set_format(v_foed, "DATE9.");
  auto* v_civ = readstat_add_variable(w, "CIVST", READSTAT_TYPE_STRING, 1);
  auto* v_kom = readstat_add_variable(w, "KOM", READSTAT_TYPE_STRING, 3);
  auto* v_ant = readstat_add_variable(w, "ANTPERSH", READSTAT_TYPE_DOUBLE, 8);
  auto* v_fam = readstat_add_variable(w, "FAMILIE_ID", READSTAT_TYPE_STRING, 10);
  auto* v_mor = readstat_add_variable(w, "MOR_ID", READSTAT_TYPE_STRING, 10);
  auto* v_far = readstat_add_variable(w, "FAR_ID", READSTAT_TYPE_STRING, 10);
  auto* v_opr = readstat_add_variable(w, "OPR_LAND", READSTAT_TYPE_DOUBLE, 8);
  auto* v_stat = readstat_add_variable(w, "STATSB", READSTAT_TYPE_DOUBLE, 8);
  auto* v_plads = readstat_add_variable(w, "PLADS", READSTAT_TYPE_DOUBLE, 8);
  readstat_error_t rc = readstat_begin_writing_sas7bdat(w, f, rows);
  for (int i = 0, people = universe_size(o); i < people && rc == READSTAT_OK; ++i) {
    const auto r = person(o, i, year);
    if (!r) continue;
    rc = readstat_begin_row(w);
    readstat_insert_string_value(w, v_pnr, r->pnr.c_str());
    readstat_insert_double_value(w, v_koen, r->sex);
    readstat_insert_double_value(w, v_alder, r->age);
    readstat_insert_double_value(w, v_foed, static_cast<double>(registers::epoch_days(r->birth) + 3653));
    readstat_insert_string_value(w, v_civ, "U");
    readstat_insert_string_value(w, v_kom, r->kom.c_str());
    readstat_insert_double_value(w, v_ant, r->household);
    readstat_insert_string_value(w, v_fam, r->family.c_str());
    readstat_insert_string_value(w, v_mor, r->mother.c_str());
    if (r->has_father) readstat_insert_string_value(w, v_far, r->father.c_str());
    else readstat_insert_missing_value(w, v_far);
    readstat_insert_double_value(w, v_opr, 5100);
    readstat_insert_double_value(w, v_stat, 5100);
    readstat_insert_double_value(w, v_plads, r->plads);
    if (rc == READSTAT_OK) rc = readstat_end_row(w);
  }
  if (rc == READSTAT_OK) rc = readstat_end_writing(w);
  readstat_writer_free(w);
  std::fclose(f);
  if (rc != READSTAT_OK) throw std::runtime_error(std::string("readstat: ") + readstat_error_message(rc));
}

// The first year of the latest `n` snapshots.
int first_of_latest(const Options& o, int n) { return kFirstYear + o.snapshots - n; }

// The latest `n` snapshot files. The snapshots are alike in size and in the
// share of rows kept, so the sets measured differ only in how many
// snapshots they hold.
std::vector<fs::path> snapshot_files(const Options& o, const std::string& format, int n) {
  std::vector<fs::path> out;
  for (int y = first_of_latest(o, n); y < kFirstYear + o.snapshots; ++y) {
    out.push_back(o.dir / format / fmt::format("bef{}.{}", y, format == "sas" ? "sas7bdat" : "parquet"));
  }
  return out;
}

void generate(const Options& o) {
  const fs::path marker = o.dir / fmt::format("generated_steady_{}_{}_{}", o.persons, o.snapshots, o.compress);
  if (fs::exists(marker)) return;
  fs::remove_all(o.dir);
  fs::create_directories(o.dir / "parquet");
  fs::create_directories(o.dir / "sas");
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < o.snapshots; ++k) {
    const int year = kFirstYear + k;
    write_parquet(o, snapshot_files(o, "parquet", o.snapshots)[k], year);
    write_sas(o, snapshot_files(o, "sas", o.snapshots)[k], year);
  }
  std::ofstream(marker) << "ok\n";
  std::fprintf(stderr, "generated %d snapshots of %d persons in %.1f s\n", o.snapshots, o.persons,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The measurement itself, in a child process: prints "rows seconds base_rss_kb
// buffers_peak_kb".
int child(const Options& o, const std::string& format, int n, const fs::path& result) {
  population::PopulationUniverse universe;
  universe.person_ids.reserve(static_cast<std::size_t>(universe_size(o)));
  for (int i = 0, people = universe_size(o); i < people; ++i) universe.person_ids.insert(pnr(i));
  // The population step hands its flat look-up table over with the set.
  universe.index = std::make_shared<const registers::TextIndex>(
      registers::TextIndex::of_distinct(registers::keys_by_bucket(universe.person_ids)));
  std::string list;
  for (const auto& f : snapshot_files(o, format, n)) list += (list.empty() ? "" : ";") + f.string();
  config::PipelineConfig cfg;
  cfg.study = config::StudyConfig{};
  config::BefConfig bef;
  bef.source_path = list;
  bef.source_format = format == "sas" ? config::SourceFormat::Sas7bdat : config::SourceFormat::Parquet;
  cfg.cohort.bef = bef;
  const long base = peak_rss_kb();
  columnar::reset_buffer_peak();
  const fs::path out = o.dir / fmt::format("out_{}_{}", format, n);
  const auto t0 = std::chrono::steady_clock::now();
  auto built = cohort::build_cohort_base(cfg, out, &universe);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!built || !*built) {
    std::fprintf(stderr, "cohort base failed: %s\n", built ? "nothing built" : built.error().to_string().c_str());
    return 1;
  }
  const auto buffers = columnar::buffer_memory();
  std::ofstream(result) << (*built)->rows << " " << seconds << " " << base << " " << buffers.peak / 1024 << "\n";
  return 0;
}

struct Measurement {
  std::uint64_t rows = 0;
  double seconds = 0;
  long base_kb = 0;
  long peak_kb = 0;
  long buffers_kb = 0;  // the most the column buffers held at once
  double cpu_seconds = 0;
  long faults = 0;
  std::uint64_t input_rows = 0;
};

double cpu_of(const rusage& u) {
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The options as arguments of a process of this program.
std::vector<std::string> option_args(const Options& o) {
  std::vector<std::string> args = {"--dir", o.dir.string(), "--persons", std::to_string(o.persons), "--snapshots",
                                   std::to_string(o.snapshots)};
  if (o.compress) args.push_back("--compress");
  return args;
}

// Starts this program with `args` after the options. A process started this
// way shares this one's memory until it runs the program again, and the
// kernel counts this process's peak RSS so far in the new one's: this process
// therefore stays small (the snapshots are generated in a process of their
// own).
pid_t spawn_self(const Options& o, std::vector<std::string> args) {
  std::vector<std::string> all = {"bench_cohort"};
  for (auto& a : option_args(o)) all.push_back(std::move(a));
  for (auto& a : args) all.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start a process of bench_cohort");
  }
  return pid;
}

void generate_in_child(const Options& o) {
  const pid_t pid = spawn_self(o, {"--generate"});
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("generating the snapshots failed");
}

Measurement measure(const Options& o, const std::string& format, int n) {
  const fs::path result = o.dir / fmt::format("result_{}_{}.txt", format, n);
  fs::remove(result);
  const pid_t pid = spawn_self(o, {"--child", format, std::to_string(n), "--result", result.string()});
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("measurement failed: " + format);
  Measurement m;
  std::ifstream(result) >> m.rows >> m.seconds >> m.base_kb >> m.buffers_kb;
  m.peak_kb = usage.ru_maxrss;
  m.cpu_seconds = cpu_of(usage);
  m.faults = usage.ru_minflt + usage.ru_majflt;
  for (int y = first_of_latest(o, n); y < kFirstYear + o.snapshots; ++y) {
    for (int i = 0, people = universe_size(o); i < people; ++i) m.input_rows += person(o, i, y) ? 1 : 0;
  }
  return m;
}

double in_mb(long kb) { return static_cast<double>(kb) / 1024.0; }
std::string mb(long kb) { return fmt::format("{:.0f} MB", in_mb(kb)); }

}  // namespace

int main(int argc, char** argv) {
  korvane::configure_allocator();
  Options o;
  std::optional<std::string> child_format;
  int child_n = 0;
  bool generate_only = false;
  fs::path result;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dir") o.dir = value();
    else if (a == "--persons") o.persons = std::stoi(value());
    else if (a == "--snapshots") o.snapshots = std::stoi(value());
    else if (a == "--compress") o.compress = true;
    else if (a == "--repeat") o.repeat = std::max(1, std::stoi(value()));
    else if (a == "--result") result = value();
    else if (a == "--generate") generate_only = true;
    else if (a == "--child") {
      child_format = value();
      child_n = std::stoi(value());
    } else {
      std::fprintf(stderr,
                   "usage: bench_cohort [--dir DIR] [--persons N] [--snapshots S] [--compress] [--repeat R]\n");
      return 2;
    }
  }
  try {
    if (child_format) return child(o, *child_format, child_n, result);
    if (generate_only) {
      generate(o);
      return 0;
    }
    generate_in_child(o);
    fmt::print("cohort base of {} yearly snapshots of about {} persons each ({} persons in the universe, age window "
               "0..5)\n\n",
               o.snapshots, o.persons, universe_size(o));
    fmt::print("{:<10} {:>9} {:>12} {:>9} {:>9} {:>9} {:>14} {:>14} {:>11} {:>13} {:>11} {:>13}\n", "format",
               "snapshots", "rows out", "seconds", "cpu s", "faults", "input rows/s", "output rows/s", "peak RSS",
               "peak range", "before", "buffers peak");
    std::vector<int> counts;
    for (int n : {8, 16}) {
      if (n < o.snapshots) counts.push_back(n);
    }
    counts.push_back(o.snapshots);
    Measurement parquet_all;
    for (const char* format : {"parquet", "sas"}) {
      std::vector<std::vector<Measurement>> runs(counts.size());
      for (int r = 0; r < o.repeat; ++r) {
        for (std::size_t k = 0; k < counts.size(); ++k) runs[k].push_back(measure(o, format, counts[k]));
      }
      std::vector<std::string> medians;  // the median peaks, as printed
      long fewest_kb = 0, all_kb = 0;
      for (std::size_t k = 0; k < counts.size(); ++k) {
        const auto& all = runs[k];
        // Each figure's median over the runs (a run slow for the machine's
        // sake is not also the one whose peak is shown).
        const auto median = [&](auto field) {
          std::vector<decltype(field(all.front()))> v;
          for (const Measurement& m : all) v.push_back(field(m));
          std::sort(v.begin(), v.end());
          return v[v.size() / 2];
        };
        Measurement m = all.front();
        m.seconds = median([](const Measurement& x) { return x.seconds; });
        m.cpu_seconds = median([](const Measurement& x) { return x.cpu_seconds; });
        m.faults = median([](const Measurement& x) { return x.faults; });
        m.peak_kb = median([](const Measurement& x) { return x.peak_kb; });
        m.base_kb = median([](const Measurement& x) { return x.base_kb; });
        m.buffers_kb = median([](const Measurement& x) { return x.buffers_kb; });
        const auto [low, high] = std::minmax_element(
            all.begin(), all.end(), [](const Measurement& a, const Measurement& b) { return a.peak_kb < b.peak_kb; });
        medians.push_back(mb(m.peak_kb));
        if (k == 0) fewest_kb = m.peak_kb;
        all_kb = m.peak_kb;
        fmt::print("{:<10} {:>9} {:>12} {:>9.2f} {:>9.2f} {:>9} {:>14.0f} {:>14.0f} {:>11} {:>13} {:>11} {:>13}\n",
                   format, counts[k], m.rows, m.seconds, m.cpu_seconds, m.faults,
                   static_cast<double>(m.input_rows) / m.seconds, static_cast<double>(m.rows) / m.seconds,
                   mb(m.peak_kb),
                   fmt::format("{:.0f}-{}", in_mb(low->peak_kb), mb(high->peak_kb)),
                   mb(m.base_kb), mb(m.buffers_kb));
        if (std::string(format) == "parquet" && counts[k] == o.snapshots) parquet_all = m;
      }
      fmt::print("{:<10} median peak RSS {} for {} snapshots: {:+.1f} % from {} to {}\n", format,
                 fmt::join(medians, " / "), fmt::join(counts, " / "),
                 100.0 * (static_cast<double>(all_kb) / static_cast<double>(fewest_kb) - 1.0), counts.front(),
                 counts.back());
      std::fflush(stdout);
    }
    // DuckDB on the same Parquet snapshots, in its own process.
    std::vector<std::string> args = {"node", std::string(KORVANE_SOURCE_DIR) + "/bench/cohort/duckdb_cohort.mjs",
                                     (o.dir / "duckdb_cohort.parquet").string(), std::to_string(universe_size(o))};
    for (const auto& f : snapshot_files(o, "parquet", o.snapshots)) args.push_back(f.string());
    std::vector<char*> node_argv;
    for (auto& a : args) node_argv.push_back(a.data());
    node_argv.push_back(nullptr);
    const fs::path duck_out = o.dir / "duckdb_result.json";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, duck_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string out;
    rusage duck_usage{};
    pid_t duck_pid = 0;
    if (posix_spawnp(&duck_pid, "node", &actions, nullptr, node_argv.data(), environ) == 0) {
      int status = 0;
      wait4(duck_pid, &status, 0, &duck_usage);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::ifstream in(duck_out);
        std::getline(in, out);
      }
    }
    posix_spawn_file_actions_destroy(&actions);
    const double duck_cpu = cpu_of(duck_usage);
    const long duck_faults = duck_usage.ru_minflt + duck_usage.ru_majflt;
    double duck_seconds = 0;
    unsigned long long duck_rows = 0;
    if (std::sscanf(out.c_str(), "{\"seconds\":%lf,\"rows\":%llu}", &duck_seconds, &duck_rows) == 2) {
      fmt::print("{:<10} {:>9} {:>12} {:>9.2f} {:>9.2f} {:>9} {:>14.0f} {:>14.0f} {:>11}\n", "duckdb", o.snapshots,
                 duck_rows, duck_seconds, duck_cpu, duck_faults,
                 static_cast<double>(parquet_all.input_rows) / duck_seconds,
                 static_cast<double>(duck_rows) / duck_seconds, mb(duck_usage.ru_maxrss));
      fmt::print("\nkorvane / DuckDB time on Parquet: {:.2f} (below 1: faster than DuckDB); rows {}\n",
                 parquet_all.seconds / duck_seconds, duck_rows == parquet_all.rows ? "agree" : "DIFFER");
      fmt::print("korvane / DuckDB cpu s on Parquet: {:.2f}\n", parquet_all.cpu_seconds / duck_cpu);
    } else {
      fmt::print("\nDuckDB not run (node or tests/interop/node_modules missing)\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_cohort: %s\n", e.what());
    return 1;
  }
  return 0;
}
