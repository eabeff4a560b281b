// The fuzz targets' seed corpora, read by the normal build: every input
// gives a table or an error, never a crash.
#include <gtest/gtest.h>

#include <filesystem>

#include "columnar/csv.h"
#include "columnar/parquet_reader.h"
#include "memory_limit.h"
#include "runtime/atomic_file.h"

using namespace korvane;
using namespace korvane::columnar;

namespace {

std::vector<std::filesystem::path> corpus(const char* name) {
  std::vector<std::filesystem::path> out;
  auto dir = std::filesystem::path(KORVANE_SOURCE_DIR) / "tests" / "fuzz" / name / "corpus";
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(FuzzCorpus, ParquetInputsReadOrFail) {
  auto files = corpus("parquet");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    auto file = ParquetFile::open(path);
    if (!file) continue;
    ParquetReadOptions o;
    o.batch_size = 7;
    o.skip_unsupported = true;
    auto reader = ParquetBatchReader::make(*file, o);
    if (!reader) continue;
    std::int64_t rows = 0;
    while (true) {
      auto b = reader->next();
      if (!b || !*b) break;
      rows += (*b)->num_rows();
    }
    EXPECT_LE(rows, (*file)->num_rows());
  }
}

TEST(FuzzCorpus, CsvInputsReadOrFail) {
  for (const auto& path : corpus("csv")) {
    auto reader = CsvReader::open(path);
    ASSERT_TRUE(reader) << path;
    std::vector<std::string_view> fields;
    while (true) {
      auto got = reader->next(fields);
      if (!got || !*got) break;
    }
  }
}

// Every corpus input reads within a fixed memory budget with the reader's
// default limits, as the fuzz targets' malloc limit demands of what they find.
TEST(FuzzCorpus, InputsReadWithinAMemoryBudget) {
  const int status = korvane::testing::run_with_memory_limit(std::size_t(512) << 20, [] {
    for (const auto& path : corpus("parquet")) {
      auto file = ParquetFile::open(path);
      if (!file) continue;
      auto reader = ParquetBatchReader::make(*file, {});
      if (!reader) continue;
      while (true) {
        auto b = reader->next();
        if (!b || !*b) break;
      }
    }
    for (const auto& path : corpus("csv")) {
      auto table = CsvTableReader::open(path, {});
      if (!table) continue;
      while (true) {
        auto b = table->next();
        if (!b || !*b) break;
      }
    }
    return true;
  });
  EXPECT_EQ(status, 0);
}
