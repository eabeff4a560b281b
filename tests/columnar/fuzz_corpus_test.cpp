// The fuzz targets' seed corpora, read by the normal build: every input
// gives a table or an error, never a crash.
#include <gtest/gtest.h>

#include <filesystem>

#include "columnar/csv.h"
#include "columnar/parquet_reader.h"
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
