/*
 * Turns a set of options into a directory of register files, truth tables and run configurations.
 * generate_extract builds one population, plans the files of each requested format and writes them
 * in parallel, one file per task, with the population shared as const. A file's rows come from its
 * spec's generate callback, which pushes them into an emitter; for SAS7BDAT the callback runs
 * twice, to count and then to write, so it must yield the same number of rows both times. Truth
 * files and configurations follow only when the register files have succeeded.
 */
#include "synth/generate.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <numeric>

#include <fmt/format.h>

#include "columnar/csv.h"
#include "runtime/atomic_file.h"
#include "synth/registers.h"

namespace korvane::synth {
namespace {

// The age window of the written configurations: 0 to kMaxAge years.
constexpr int kMaxAge = 5;

// Dry-run emitter for a row count. fill() returns false to tell the generator that the cell values
// are not used here, and emit ignores the row and cannot fail.
class CountingEmitter final : public RowEmitter {
 public:
  bool fill() const override { return false; }
  Status emit(const std::vector<Cell>&, bool record) override {
    ++rows;
    if (record) ++records;
    return {};
  }
  std::int64_t rows = 0;
  std::int64_t records = 0;
};

// Passes each row on to the table writer and counts it. It keeps a reference, so the writer must
// outlive it. rows counts all rows emitted, records just those flagged as records.
class WritingEmitter final : public RowEmitter {
 public:
  explicit WritingEmitter(TableWriter& writer) : writer_(writer) {}
  bool fill() const override { return true; }
  Status emit(const std::vector<Cell>& row, bool record) override {
    ++rows;
    if (record) ++records;
    return writer_.write_row(row);
  }
  std::int64_t rows = 0;
  std::int64_t records = 0;

 private:
  TableWriter& writer_;
};

struct Task {
  FileSpec spec;
  Format format;
};

// Writes one planned file and reports its counts. It runs on several threads at once, so it
// touches nothing shared beyond the options and its own task, which it only reads.
Result<FileReport> write_file(const Options& options, const Task& task) {
  const std::string ext(format_extension(task.format));
  std::filesystem::path relative = task.spec.relative;
  // Appended, not set with replace_extension, so a dot already in the name is kept: mfr becomes
  // mfr.parquet.
  relative += "." + ext;
  const std::filesystem::path path = options.out / relative;
  std::int64_t expected = 0;
  // For SAS7BDAT the row count is handed to the writer when it is opened, before a row exists, so
  // the generator is run once just to count. The other formats pass 0 and skip that pass.
  if (task.format == Format::Sas7bdat) {
    CountingEmitter counter;
    KORVANE_RETURN_IF_ERROR(task.spec.generate(counter));
    expected = counter.rows;
  }
  const std::string table = task.spec.relative.filename().string();
  KORVANE_ASSIGN_OR_RETURN(auto writer, open_table_writer(task.format, path, table, task.spec.columns, expected));
  WritingEmitter out(*writer);
  KORVANE_RETURN_IF_ERROR(task.spec.generate(out));
  // The count was announced at opening, so a second pass that gives a different number is an
  // error, raised before close.
  if (task.format == Format::Sas7bdat && out.rows != expected) {
    return std::unexpected(Error(fmt::format("{}: {} rows announced, {} generated", path.string(), expected, out.rows)));
  }
  // The report is made only after a successful close, so a file that could not be finished is not
  // listed.
  KORVANE_RETURN_IF_ERROR(writer->close());
  return FileReport{relative.generic_string(), task.spec.register_name, task.format, out.rows, out.records};
}

// Lists the files in the order given, which is plan order and not finishing order. The path goes
// through the CSV quoting; the register name and format are written as they are.
std::string files_csv(const std::vector<FileReport>& files) {
  std::string out = "file,register,format,rows,records\n";
  for (const FileReport& f : files) {
    columnar::append_csv_field(out, f.relative.generic_string());
    out += fmt::format(",{},{},{},{}\n", f.register_name, format_extension(f.format), f.rows, f.records);
  }
  return out;
}

// Builds the TOML text for one format. The extension doubles as the source_format value, so
// format_extension must return names that the configuration accepts.
std::string config_toml(const Options& o, Format format) {
  const std::string ext(format_extension(format));
  std::string t;
  t += "# Configuration for a synthetic extract made by synth-registers.\n";
  t += "# Run korvane from the extract's directory (the paths are relative to it).\n";
  t += "base_paths = [\"./data/raw/quarn\", \"./data/raw/external\"]\n\n";
  t += "[study]\nname = \"korvane\"\n";
  t += fmt::format("data_start_year = {}\ndata_end_year = {}\n", o.first_year, o.last_year);
  // The extract holds no years before its first: the baseline history
  // starts there too (said, so that a run does not warn that it may be cut).
  t += fmt::format("baseline_start_year = {}\n", o.first_year);
  t += fmt::format("data_min_age = 0\ndata_max_age = {}\n\n", kMaxAge);
  t += "[pipeline]\ncohort_source = \"build\"\n";
  t += "steps = [\"population\", \"cohort_base\", \"vital\", \"cohort\", \"lpr\", \"kvr\"]\n";
  t += "resume_from_manifest = true\n\n";
  t += "[population_files]\n";
  t += fmt::format("population1 = \"population1.{0}\"\nrelation_pop2 = \"relationstabel_pop2.{0}\"\n"
                   "relation_pop4 = \"relationstabel_pop4.{0}\"\n\n",
                   ext);
  // The upper age is a literal here and must be kept equal to kMaxAge, which sets data_max_age
  // above and the window of in_cohort.
  t += "[cohort]\nage_at_dx_min = 0\nage_at_dx_max = 5\n\n";
  t += fmt::format("[cohort.bef]\nsource_path = \"BEF*.{0}\"\nsource_format = \"{0}\"\n\n", ext);
  t += fmt::format("[cohort.mfr]\nsource_path = \"mfr.{0}\"\nsource_format = \"{0}\"\n\n", ext);
  t += fmt::format("[cohort.vnds]\nsource_path = \"vnds.{0}\"\nsource_format = \"{0}\"\n"
                   "immigration_codes = [\"I\"]\nemigration_codes = [\"U\"]\nallow_reentry = true\n\n",
                   ext);
  for (const char* reg : {"dod", "dodsaars", "dodsaasg"}) {
    t += fmt::format("[cohort.{0}]\nsource_path = \"{0}.{1}\"\nsource_format = \"{1}\"\n\n", reg, ext);
  }
  // Only the patient registers the extract holds files of: a configured
  // path that matches no file stops the run, and a blank one reads nothing.
  t += "[components.lpr]\n";
  // The two registers are tested separately: an extract that starts by kLastLpr2Year and ends in
  // or after kFirstLpr3Year gets the paths of both.
  if (o.first_year <= kLastLpr2Year) {
    t += fmt::format("lpr2_admissions_path = \"LPR_ADM_*.{0}\"\nlpr2_visits_path = \"LPR_BES_*.{0}\"\n"
                     "lpr2_diagnoses_path = \"LPR_DIAG_*.{0}\"\n",
                     ext);
  } else {
    t += "lpr2_admissions_path = \"\"\nlpr2_visits_path = \"\"\n";
  }
  if (o.last_year >= kFirstLpr3Year) {
    t += fmt::format("lpr3_kontakter_path = \"KONTAKTER_*.{0}\"\nlpr3_kontakt_path = \"KONTAKT_*.{0}\"\n"
                     "lpr3_diagnoser_path = \"DIAGNOSER_*.{0}\"\nlpr3_diagnose_path = \"DIAGNOSE_*.{0}\"\n",
                     ext);
  } else {
    t += "lpr3_kontakter_path = \"\"\nlpr3_kontakt_path = \"\"\n";
  }
  t += "kvr_primary_source = \"contact\"\nkvr_allow_outpatient = true\n\n";
  t += "[report]\noutput_dir = \"./outputs/prepare\"\nformats = [\"csv\", \"md\"]\n\n";
  t += "[analysis]\ninput_dir = \"./outputs/prepare\"\noutput_dir = \"./outputs/results\"\n";
  return t;
}

// Whether a BEF snapshot of the extract's years lists the child within the
// written configurations' age window: resident on the last day of one of
// those years and aged 0 to kMaxAge that day. These children are the cohort;
// one who arrives after the last such day, or dies or leaves before the
// first, has no row there, whatever was planted for it.
bool in_cohort(const Population& pop, const Person& p) {
  // A child born 2010-06-01 is 5 on 2015-12-31 and 6 a year later. If it arrives in March 2016, no
  // year-end finds it both resident and young enough, and the result is false.
  for (int y = pop.options.first_year; y <= pop.options.last_year; ++y) {
    const std::int32_t ref = day_of(y, 12, 31);
    const int age = age_on(p.birth, ref);
    // The birth test comes first because a child not yet born on that day would otherwise pass the
    // upper age limit.
    if (ref >= p.birth && age <= kMaxAge && p.resident(ref)) return true;
  }
  return false;
}

}  // namespace

// Writes one line per child, in population order, from the planted diagnoses and not from the
// files. The category columns follow the order of categories(), so a diagnosis's category number
// is also its column position.
std::string children_truth_csv(const Population& pop) {
  const auto& cats = categories();
  std::string out = "person_id,sex,birth_date,arrival_date,death_date,emigration_date,return_date,"
                    "kvr_by_age6,first_kvr_date";
  for (const auto& c : cats) out += fmt::format(",{}", c.key);
  out += ",in_cohort\n";
  auto date = [](std::int32_t day) { return day == kNoDay ? std::string() : iso_date(day); };
  // One buffer reused for each child; it must be reset to kNoDay every time, or dates would carry
  // over from the child before.
  std::vector<std::int32_t> first(cats.size());
  for (std::size_t i = 0; i < pop.persons.size(); ++i) {
    const Person& p = pop.persons[i];
    if (!pop.is_child(p)) continue;
    std::fill(first.begin(), first.end(), kNoDay);
    // The sixth birthday itself is outside: for a birth on 2010-06-01, a diagnosis on 2016-05-31
    // counts and one on 2016-06-01 does not.
    const std::int32_t sixth = add_years(p.birth, 6);
    const auto index = static_cast<std::int32_t>(i);
    // The binary search needs pop.planted sorted by person index; the loop below then reads that
    // person's run of entries. A child with none gets an empty run, a 0 and blank dates.
    auto it = std::lower_bound(pop.planted.begin(), pop.planted.end(), index,
                               [](const PlantedDiagnosis& d, std::int32_t v) { return d.person < v; });
    std::int32_t earliest = kNoDay;
    for (; it != pop.planted.end() && it->person == index; ++it) {
      // A negative category belongs to no column; skipping it also keeps the index below in range.
      if (it->category < 0 || it->day >= sixth) continue;
      auto& f = first[static_cast<std::size_t>(it->category)];
      // kNoDay is tested separately, so the minimum does not depend on how that marker compares
      // with real days.
      if (f == kNoDay || it->day < f) f = it->day;
      if (earliest == kNoDay || it->day < earliest) earliest = it->day;
    }
    out += fmt::format("{},{},{},{},{},{},{},{},{}", pnr_text(p.pnr), p.sex, date(p.birth), date(p.arrival),
                       date(p.death), date(p.emigration), date(p.return_day), earliest == kNoDay ? 0 : 1,
                       date(earliest));
    for (const auto f : first) out += "," + date(f);
    out += in_cohort(pop, p) ? ",1\n" : ",0\n";
  }
  return out;
}

// Checks the options again for callers other than the command line, before a directory is made. On
// an error, files already written stay on disk.
Result<Report> generate_extract(const Options& options) {
  if (options.persons < 1) return std::unexpected(Error("--persons must be at least 1"));
  if (options.first_year < 1900 || options.last_year > 2100 || options.first_year > options.last_year) {
    return std::unexpected(Error(fmt::format("invalid years {}-{}", options.first_year, options.last_year)));
  }
  std::error_code ec;
  for (const char* dir : {"data/raw/quarn", "data/raw/external", "truth"}) {
    std::filesystem::create_directories(options.out / dir, ec);
    if (ec) return std::unexpected(Error(fmt::format("cannot create {}: {}", (options.out / dir).string(), ec.message())));
  }
  // Zero threads lets TBB choose. Work started inside execute, including the parallel loop, is
  // held to this arena's limit.
  tbb::task_arena arena(options.threads == 0 ? tbb::task_arena::automatic : static_cast<int>(options.threads));
  Report report;
  // The lambda below returns nothing, so its early returns only leave the arena; the error travels
  // out through status, which is checked after it.
  Status status;
  arena.execute([&] {
    const Population pop = build_population(options);
    std::vector<Task> tasks;
    std::vector<Format> formats = options.formats;
    // std::unique removes only adjacent repeats, so the sort is needed. It also makes the result
    // independent of the order in which formats were given.
    std::sort(formats.begin(), formats.end());
    formats.erase(std::unique(formats.begin(), formats.end()), formats.end());
    for (const Format f : formats) {
      for (auto& spec : plan_files(pop, f)) tasks.push_back({std::move(spec), f});
    }
    // The largest files start first; each file is written by one task.
    std::vector<std::size_t> order(tasks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indices and leaves tasks alone, so results keep plan order. Costs 5, 9, 5 give the
    // order 1, 0, 2, with the tie left as planned.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tasks[a].spec.cost > tasks[b].spec.cost; });
    // Each slot starts as an error because a result needs some value. A slot is written by one
    // iteration, so the vector needs no lock; its size must not change during the loop.
    std::vector<Result<FileReport>> results(tasks.size(), std::unexpected(Error("not written")));
    std::atomic<std::size_t> done{0};
    std::mutex print;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, order.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t k = range.begin(); k != range.end(); ++k) {
            const std::size_t t = order[k];
            results[t] = write_file(options, tasks[t]);
            // Counts finished files, failed ones included, so the total is reached even when a
            // write fails. The mutex guards just the terminal output.
            const std::size_t n = ++done;
            if (options.progress) {
              std::lock_guard lock(print);
              std::fprintf(stderr, "\rsynth-registers: %zu/%zu files written", n, tasks.size());
              if (n == tasks.size()) std::fputc('\n', stderr);
              std::fflush(stderr);
            }
          }
        },
        tbb::simple_partitioner());
    // Read in plan order, so with several failures the one reported does not depend on timing.
    for (auto& r : results) {
      if (!r) {
        status = std::unexpected(r.error());
        return;
      }
      report.files.push_back(std::move(*r));
    }
    report.persons = static_cast<std::int64_t>(pop.persons.size());
    const std::string truth = children_truth_csv(pop);
    for (const Person& p : pop.persons) report.children += pop.is_child(p) ? 1 : 0;
    std::int32_t last_person = -1;
    for (const PlantedDiagnosis& d : pop.planted) {
      const Person& p = pop.persons[static_cast<std::size_t>(d.person)];
      // Counts a person once, relying on the planted entries being grouped by person. For persons
      // 4, 4, 7 with early diagnoses the total is 2. last_person changes only on an entry that
      // counts, so a late or uncategorised one does not hide an early one after it.
      if (d.category < 0 || d.person == last_person || d.day >= add_years(p.birth, 6)) continue;
      last_person = d.person;
      ++report.children_with_outcome;
    }
    if (auto s = write_file_atomic(options.out / "truth" / "children.csv", truth); !s) {
      status = s;
      return;
    }
    if (auto s = write_file_atomic(options.out / "truth" / "files.csv", files_csv(report.files)); !s) {
      status = s;
      return;
    }
    for (const Format f : formats) {
      // CSV gets no configuration, since that format does not cover the registers a study needs.
      if (f == Format::Csv) continue;
      const auto path = options.out / fmt::format("korvane.{}.toml", format_extension(f));
      if (auto s = write_file_atomic(path, config_toml(options, f)); !s) {
        status = s;
        return;
      }
    }
  });
  // A failure is returned in place of the report, which may be only partly filled by then.
  KORVANE_RETURN_IF_ERROR(status);
  return report;
}

}  // namespace korvane::synth
