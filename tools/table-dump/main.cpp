// table-dump FILE [--schema] [--count] [--threads N] [--sort]
// table-dump --count FILE FILE... [--threads N] [--jobs J]
//
// Prints a table file as CSV in one canonical form: a header of column
// names, null as an empty field, booleans true/false, integers in decimal,
// floating point in shortest round-trip form, dates YYYY-MM-DD, timestamps
// YYYY-MM-DDTHH:MM:SS with the fraction their unit needs, lists as JSON
// arrays. --schema prints name, type and nullability per column; --count
// decodes everything and prints only the row count.
//
// SAS7BDAT files (sas_csv.h) print in the same form, SAS dates as dates,
// date-times as timestamps and times as HH:MM:SS. --threads N reads them
// through the parallel scan with N threads (rows in no fixed order); --sort
// sorts the printed rows so that both readings can be compared.
//
// With several files, or with --jobs (both --count only), the files are
// decoded side by side in this one process, J at a time (all cores by
// default), largest first, and each file's row count is printed as
// "ROWS<TAB>FILE" in the order given: a parallel scan of many files without a
// process start per file.
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <vector>

#include "columnar/csv.h"
#include "runtime/worker_pool.h"
#include "sas_csv.h"
#include "sources.h"

using namespace korvane;

namespace {

int usage() {
  std::fputs("usage: table-dump FILE [--schema] [--count] [--threads N] [--sort]\n"
             "       table-dump --count FILE FILE... [--threads N] [--jobs J]\n",
             stderr);
  return 2;
}

// Every batch of a table source decoded; the number of rows.
template <class Source>
Result<std::uint64_t> count_batch_rows(Source& source) {
  std::uint64_t rows = 0;
  for (;;) {
    KORVANE_ASSIGN_OR_RETURN(auto b, source.next());
    if (!b) break;
    rows += static_cast<std::uint64_t>(b->num_rows());
  }
  return rows;
}

Status run(const std::string& path, bool schema_only, bool count_only) {
  columnar::TableSourceOptions options;
  KORVANE_ASSIGN_OR_RETURN(auto source, tools::open_table(path, options));
  if (schema_only) {
    for (const auto& f : source->schema()->fields()) {
      fmt::print("{},{},{}\n", f.name, f.type.name(), f.nullable ? "nullable" : "required");
    }
    return {};
  }
  if (count_only) {
    KORVANE_ASSIGN_OR_RETURN(const std::uint64_t rows, count_batch_rows(*source));
    fmt::print("{}\n", rows);
    return {};
  }
  auto out = columnar::CsvWriter::to_stream(stdout);
  bool first = true;
  for (;;) {
    KORVANE_ASSIGN_OR_RETURN(auto b, source->next());
    if (!b) break;
    KORVANE_RETURN_IF_ERROR(out.write_batch(*b, first));
    first = false;
  }
  if (first) {
    KORVANE_RETURN_IF_ERROR(out.write_batch(columnar::RecordBatch::empty(source->schema()), true));
  }
  return out.close();
}

bool is_sas7bdat(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".sas7bdat";
}

// Whatever path printed the table, a failed write or flush of standard
// output (a full disk, /dev/full) is a failure, not a truncated success.
int flushed_output() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "table-dump: cannot write the output: %s\n", errno != 0 ? std::strerror(errno) : "write error");
    return 1;
  }
  return 0;
}

// Every row of a table file decoded; their number.
Result<std::uint64_t> count_rows(const std::string& path, std::uint64_t sas_threads) {
  if (is_sas7bdat(path)) return tools::count_sas7bdat_rows(path, sas_threads);
  columnar::TableSourceOptions options;
  KORVANE_ASSIGN_OR_RETURN(auto source, tools::open_table(path, options));
  return count_batch_rows(*source);
}

// Counts the rows of every file, `jobs` files at a time, largest first;
// prints "ROWS<TAB>FILE" per file in the given order, or the file's error.
int count_many(const std::vector<std::string>& paths, std::uint64_t sas_threads, int jobs) {
  std::vector<std::uintmax_t> sizes(paths.size(), 0);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(paths[i], ec);
    sizes[i] = ec ? 0 : size;
  }
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  std::vector<std::optional<Result<std::uint64_t>>> counts(paths.size());
  // Each of `jobs` workers takes the next file in that order when it is free.
  std::atomic<std::size_t> next{0};
  tbb::task_arena arena(jobs);
  arena.execute([&] {
    tbb::parallel_for(0, jobs, [&](int) {
      for (std::size_t k; (k = next.fetch_add(1)) < order.size();) {
        counts[order[k]] = count_rows(paths[order[k]], sas_threads);
      }
    });
  });
  int status = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Result<std::uint64_t>& got = *counts[i];
    if (got) {
      fmt::print("{}\t{}\n", *got, paths[i]);
    } else {
      std::fprintf(stderr, "table-dump: %s\n", got.error().to_string().c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace

int run_main(int argc, char** argv) {
  raise_open_file_limit();
  std::vector<std::string> paths;
  bool schema_only = false, count_only = false;
  tools::SasDumpOptions sas;
  bool sas_only_option = false;
  std::optional<int> jobs;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--schema") schema_only = true;
    else if (a == "--count") count_only = true;
    else if (a == "--sort") sas.sort = sas_only_option = true;
    else if (a == "--threads") {
      if (i + 1 >= argc) return usage();
      const std::string_view v = argv[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), sas.threads);
      if (ec != std::errc() || p != v.data() + v.size() || sas.threads == 0 || sas.threads > 64) {
        std::fprintf(stderr, "table-dump: --threads takes a number from 1 to 64, not '%s'\n", argv[i]);
        return 2;
      }
      sas_only_option = true;
    }
    else if (a == "--jobs") {
      if (i + 1 >= argc) return usage();
      const std::string_view v = argv[++i];
      int j = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), j);
      if (ec != std::errc() || p != v.data() + v.size() || j < 1 || j > 256) {
        std::fprintf(stderr, "table-dump: --jobs takes a number from 1 to 256, not '%s'\n", argv[i]);
        return 2;
      }
      jobs = j;
    }
    else if (a == "-h" || a == "--help") { usage(); return 0; }
    else if (!a.empty() && a[0] == '-') return usage();
    else paths.emplace_back(a);
  }
  if (paths.empty()) return usage();
  if (paths.size() > 1 || jobs) {
    if (!count_only || schema_only || sas.sort) {
      std::fputs("table-dump: several files and --jobs go with --count only\n", stderr);
      return 2;
    }
    const int status = count_many(paths, sas.threads, jobs.value_or(tbb::this_task_arena::max_concurrency()));
    return status != 0 ? status : flushed_output();
  }
  const std::string& path = paths.front();
  Status st;
  if (is_sas7bdat(path)) {
    sas.schema_only = schema_only;
    sas.count_only = count_only;
    st = tools::dump_sas7bdat(path, sas, stdout);
  } else if (sas_only_option) {
    std::fputs("table-dump: --threads and --sort apply to SAS7BDAT input\n", stderr);
    return 2;
  } else {
    st = run(path, schema_only, count_only);
  }
  if (!st) {
    std::fprintf(stderr, "table-dump: %s\n", st.error().to_string().c_str());
    return 1;
  }
  return flushed_output();
}

int main(int argc, char** argv) {
  try {
    return run_main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("table-dump: out of memory\n", stderr);
    return 1;
  }
}
