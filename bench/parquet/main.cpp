// bench_parquet [ROWS] [--no-peer] [--keep]
//
// Writes and reads a register-shaped table (a 10-digit id text, 3 dates,
// 6 small integers, 2 short texts, some nulls; 10 million rows by default)
// with SNAPPY and ZSTD, and has DuckDB do the same work in the same run on
// the same data: write the table with the codec, and read the file decoding
// every column. Prints rows per second and our throughput over DuckDB's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "columnar/builder.h"
#include "columnar/parquet_reader.h"
#include "columnar/parquet_writer.h"
#include "runtime/allocator_options.h"

using namespace korvane;
using namespace korvane::columnar;

namespace {

// Rows per record batch. The table is built and handed to the writer in pieces of this size, so
// the default 10 million rows make 40 batches.
constexpr std::int64_t kChunk = 250000;

SchemaPtr register_schema() {
  return make_schema({
      {"PNR", DataType::utf8(), false, {}},
      {"FOED_DAG", DataType::date32(), true, {}},
      {"D_INDDTO", DataType::date32(), true, {}},
      {"D_UDDTO", DataType::date32(), true, {}},
      {"KOEN", DataType::int32(), true, {}},
      {"ALDER", DataType::int32(), true, {}},
      {"KOM", DataType::int32(), true, {}},
      {"C_PATTYPE", DataType::int32(), true, {}},
      {"V_SENGDAGE", DataType::int32(), true, {}},
      {"C_INDM", DataType::int32(), true, {}},
      {"C_ADIAG", DataType::utf8(), true, {}},
      {"C_SGH", DataType::utf8(), true, {}},
  });
}

// Builds the whole table in memory before any clock starts, so generating the data never counts as
// write time. Zero rows give an empty vector.
std::vector<RecordBatch> make_table(std::int64_t rows) {
  std::vector<RecordBatch> out;
  // A fixed seed gives the same table for the same ROWS, which keeps the figures of separate runs
  // comparable.
  std::mt19937_64 rng(20240601);
  static const char* diags[] = {"DF840", "DF900", "DJ459", "DZ038", "DQ909", "DE109", "DG409", "DS099"};
  auto schema = register_schema();
  for (std::int64_t start = 0; start < rows; start += kChunk) {
    // The last batch takes what is left: 600000 rows become batches of 250000, 250000 and 100000.
    std::int64_t n = std::min(kChunk, rows - start);
    StringBuilder pnr, diag, sgh;
    pnr.reserve(n, n * 10);
    Date32Builder d[3];
    Int32Builder ints[6];
    for (auto& b : d) b.reserve(n);
    for (auto& b : ints) b.reserve(n);
    char buf[16];
    for (std::int64_t i = 0; i < n; ++i) {
      // One draw per row feeds the random columns through different shifts and remainders, so
      // their nulls are linked: a multiple of 20 is also a multiple of 10 and of 4, and such a row
      // has neither D_INDDTO, D_UDDTO nor KOM.
      std::uint64_t r = rng();
      // Row 2 gives 2 * 7919 = 15838, stored as "0000015838". The ids rise until row 1262786,
      // where the product passes the modulus and wraps to 2335, so the column is not sorted as a
      // whole. The remainder never needs more than ten digits, which the fixed length of 10 below
      // relies on.
      std::snprintf(buf, sizeof buf, "%010lld", static_cast<long long>((start + i) * 7919 % 9999999999LL));
      pnr.append(std::string_view(buf, 10));
      // Days from 1970-01-01, between -5000 and 19999. The cast comes before the subtraction
      // because r is unsigned and a small remainder would wrap around instead of going negative.
      std::int32_t birth = static_cast<std::int32_t>(r % 25000) - 5000;
      d[0].append(birth);
      if (r % 10 == 0) d[1].append_null(); else d[1].append(birth + static_cast<std::int32_t>((r >> 8) % 20000));
      // Counted from the birth date like the column before it, not from that column, so the two
      // dates of a row have no fixed order.
      if (r % 4 == 0) d[2].append_null(); else d[2].append(birth + static_cast<std::int32_t>((r >> 16) % 20000) + 3);
      ints[0].append(static_cast<std::int32_t>(1 + (r >> 20) % 2));
      ints[1].append(static_cast<std::int32_t>((r >> 22) % 100));
      if (r % 20 == 0) ints[2].append_null(); else ints[2].append(static_cast<std::int32_t>(101 + (r >> 30) % 760));
      ints[3].append(static_cast<std::int32_t>((r >> 40) % 4));
      if (r % 3 == 0) ints[4].append_null(); else ints[4].append(static_cast<std::int32_t>((r >> 42) % 60));
      ints[5].append(static_cast<std::int32_t>((r >> 50) % 3));
      // The remainder must match the number of entries in diags, as it is used directly as the
      // index.
      if (r % 50 == 0) diag.append_null(); else diag.append(diags[(r >> 53) % 8]);
      // The top eight bits give 0 to 255, so the text runs from "1000" to "1179", four characters
      // each time.
      std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>((r >> 56) % 180 + 1000));
      if (r % 7 == 0) sgh.append_null(); else sgh.append(buf);
    }
    // The columns must be pushed in the order of register_schema: the id, three dates, six
    // integers, then the two texts.
    std::vector<ArrayPtr> cols{pnr.finish()};
    for (auto& b : d) cols.push_back(b.finish());
    for (auto& b : ints) cols.push_back(b.finish());
    cols.push_back(diag.finish());
    cols.push_back(sgh.finish());
    out.push_back(*RecordBatch::make(schema, std::move(cols)));
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Peer {
  double write = 0, read = 0;
  bool ok = false;
};

// Runs the peer in a separate node process and takes the times that the script prints, not the
// duration of the call. A pipe that cannot be opened, a non-zero exit, output that is not JSON or
// a time that is not positive returns with ok still false.
Peer run_duckdb(const std::filesystem::path& source, const std::string& codec, const std::filesystem::path& out) {
  std::string script = std::string(KORVANE_SOURCE_DIR) + "/bench/parquet/duckdb_bench.mjs";
  std::string cmd = fmt::format("node '{}' '{}' '{}' '{}' 131072", script, source.string(), codec, out.string());
  Peer p;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return p;
  std::string text;
  char buf[4096];
  while (std::size_t got = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, got);
  // The output is read to its end before the process is waited for. A machine without node ends
  // here, since the shell then exits with a non-zero status.
  if (pclose(pipe) != 0) return p;
  // The last argument turns exceptions off, so malformed output comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return p;
  p.write = j.value("write", 0.0);
  p.read = j.value("read", 0.0);
  // Both times are divisors in the report, so zero, also the default for a missing key, counts as
  // no result.
  p.ok = p.write > 0 && p.read > 0;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::configure_allocator();
  std::int64_t rows = 10000000;
  bool peer = true;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-peer") peer = false;
    else if (a == "--keep") keep = true;
    else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos) rows = std::atoll(a.c_str());
    else {
      std::fprintf(stderr, "usage: bench_parquet [ROWS] [--no-peer] [--keep]\n");
      return 2;
    }
  }
  auto dir = std::filesystem::temp_directory_path() / fmt::format("korvane-bench-parquet-{}", getpid());
  std::filesystem::create_directories(dir);
  fmt::print("generating {} register-shaped rows\n", rows);
  auto table = make_table(rows);
  // One untimed round first: a long run reads and writes many files in one
  // process, so the figures are those of a process whose worker threads and
  // buffer cache are already set up.
  {
    auto warm = dir / "warm.parquet";
    auto w = ParquetWriter::open(warm, register_schema(), {});
    if (w) {
      // At most four batches, one million rows. Results are ignored because this round yields no
      // figures.
      for (std::size_t i = 0; i < std::min<std::size_t>(table.size(), 4); ++i) (void)(*w)->write(table[i]);
      (void)(*w)->close();
      (void)read_parquet_batches(warm);
    }
  }
  for (const char* codec : {"snappy", "zstd"}) {
    auto path = dir / fmt::format("ours_{}.parquet", codec);
    ParquetWriterOptions o;
    o.codec = *parse_codec(codec);
    auto t0 = std::chrono::steady_clock::now();
    auto w = ParquetWriter::open(path, register_schema(), o);
    if (!w) { fmt::print(stderr, "{}\n", w.error().to_string()); return 1; }
    for (const auto& b : table) {
      if (auto st = (*w)->write(b); !st) { fmt::print(stderr, "{}\n", st.error().to_string()); return 1; }
    }
    // Closing belongs to the timed write: a Parquet file ends with its footer, and the read below
    // needs it.
    if (auto st = (*w)->close(); !st) { fmt::print(stderr, "{}\n", st.error().to_string()); return 1; }
    double write_s = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    auto reader = ParquetBatchReader::open(path, {});
    if (!reader) { fmt::print(stderr, "{}\n", reader.error().to_string()); return 1; }
    std::int64_t got = 0;
    while (true) {
      auto b = reader->next();
      if (!b) { fmt::print(stderr, "{}\n", b.error().to_string()); return 1; }
      // A failed result is an error, handled above; a successful but empty one marks the end of
      // the file.
      if (!*b) break;
      got += (*b)->num_rows();
    }
    double read_s = seconds_since(t0);
    // A short read would otherwise show up as a better rate, as the rates are computed from rows
    // and not from got.
    if (got != rows) { fmt::print(stderr, "read {} rows, wrote {}\n", got, rows); return 1; }
    auto size = std::filesystem::file_size(path);
    fmt::print("{:<7} ours   write {:>12.0f} rows/s  read {:>12.0f} rows/s  file {:.1f} MiB\n", codec,
               rows / write_s, rows / read_s, size / 1048576.0);
    if (peer) {
      // DuckDB gets our file as its source, so that file has to stay in place until this call is
      // over.
      Peer p = run_duckdb(path, codec, dir / fmt::format("duckdb_{}.parquet", codec));
      if (!p.ok) {
        fmt::print("{:<7} duckdb not available (npm ci in tests/interop)\n", codec);
      } else {
        auto dsize = std::filesystem::file_size(dir / fmt::format("duckdb_{}.parquet", codec));
        fmt::print("{:<7} duckdb write {:>12.0f} rows/s  read {:>12.0f} rows/s  file {:.1f} MiB\n", codec,
                   rows / p.write, rows / p.read, dsize / 1048576.0);
        // The row count cancels out, leaving a ratio of times: 3 s for DuckDB against 2 s for ours
        // prints 1.50, and above 1 means ours is faster.
        fmt::print("{:<7} ratio  write {:>12.2f}         read {:>12.2f}         (ours / duckdb)\n", codec,
                   p.write / write_s, p.read / read_s);
      }
    }
  }
  if (keep) fmt::print("files kept in {}\n", dir.string());
  else std::filesystem::remove_all(dir);
  return 0;
}
