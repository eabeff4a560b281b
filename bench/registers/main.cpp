// bench_registers [ROWS] [--keep]
//
// Writes a generated DOD register file in Parquet (10 million rows by default:
// person, death date, age, and a wide free-text column the register does not
// map), then reads it with the register reader twice, each time in a fresh
// child process so that its peak resident size is its own: once keeping 1 % of
// the persons and once keeping 10 %. Prints rows per second, records kept
// and peak RSS (getrusage ru_maxrss) of each read next to the file size: the
// reader streams only the mapped columns batch by batch, so the peak follows
// the records kept, not the size of the file.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "columnar/builder.h"
#include "columnar/parquet_writer.h"
#include "registers/register_readers.h"

using namespace korvane;
using namespace korvane::columnar;

namespace {

constexpr std::int64_t kChunk = 250000;

SchemaPtr dod_schema() {
  return make_schema({
      {"PNR", DataType::utf8(), true, {}},
      {"DODDATO", DataType::date32(), true, {}},
      {"ALDER_HAEND", DataType::int32(), true, {}},
      {"NOTAT", DataType::utf8(), true, {}},
  });
}

std::string person_id(std::int64_t row) { return fmt::format("{:010d}", row * 7919 % 9999999967LL); }

Status write_file(const std::filesystem::path& path, std::int64_t rows) {
  KORVANE_ASSIGN_OR_RETURN(auto w, ParquetWriter::open(path, dod_schema(), {}));
  for (std::int64_t start = 0; start < rows; start += kChunk) {
    const std::int64_t m = std::min(kChunk, rows - start);
    StringBuilder pnr, note;
    Date32Builder date;
    Int32Builder age;
    pnr.reserve(m, m * 10);
    note.reserve(m, m * 64);
    date.reserve(m);
    age.reserve(m);
    for (std::int64_t r = start; r < start + m; ++r) {
      pnr.append(person_id(r));
      date.append(static_cast<std::int32_t>(14610 + r % 4000));
      age.append(static_cast<std::int32_t>(r % 100));
      note.append(fmt::format("free text of row {:012d} that no register reader maps at all", r));
    }
    std::vector<ArrayPtr> cols{pnr.finish(), date.finish(), age.finish(), note.finish()};
    KORVANE_ASSIGN_OR_RETURN(auto batch, RecordBatch::make(dod_schema(), std::move(cols)));
    KORVANE_RETURN_IF_ERROR(w->write(batch));
  }
  return w->close();
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// One read in this (child) process; prints its line and returns the exit code.
int read_once(const std::filesystem::path& path, std::int64_t rows, int keep_every) {
  registers::PersonSet persons;
  const registers::PersonSet* filter = nullptr;
  if (keep_every > 1) {
    for (std::int64_t r = 0; r < rows; r += keep_every) persons.insert(person_id(r));
    filter = &persons;
  }
  const auto start = std::chrono::steady_clock::now();
  auto records = registers::read_dod_file(path, filter);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!records) {
    std::fprintf(stderr, "read failed: %s\n", records.error().to_string().c_str());
    return 1;
  }
  fmt::print("read DOD keeping {:>6}: {:>10} rows/s, {:>9} records kept, peak RSS {:>7.1f} MiB\n",
             keep_every > 1 ? fmt::format("1/{}", keep_every) : std::string("all"),
             static_cast<std::int64_t>(static_cast<double>(rows) / seconds), records->size(),
             static_cast<double>(peak_rss_kib()) / 1024.0);
  std::fflush(stdout);
  return 0;
}

// Runs `fn` in a child process so its peak RSS is measured on its own.
template <class Fn>
int in_child(Fn&& fn) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) std::_Exit(fn());
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t rows = 10'000'000;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep") {
      keep = true;
    } else {
      rows = std::atoll(argv[i]);
    }
  }
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("bench_registers_{}", getpid());
  std::filesystem::create_directories(dir);
  const auto path = dir / "dod.parquet";
  int rc = in_child([&] {
    if (auto st = write_file(path, rows); !st) {
      std::fprintf(stderr, "write failed: %s\n", st.error().to_string().c_str());
      return 1;
    }
    return 0;
  });
  if (rc == 0) {
    fmt::print("DOD Parquet file: {} rows, {:.1f} MiB on disk\n", rows,
               static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0));
    rc = in_child([&] { return read_once(path, rows, 100); });
    if (rc == 0) rc = in_child([&] { return read_once(path, rows, 10); });
  }
  if (!keep) std::filesystem::remove_all(dir);
  return rc;
}
