// Malformed SAS7BDAT files: what the header declares never makes the reader
// allocate more than the file's bytes justify, and reading in file order and
// the parallel scan apply the same row-count rule.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../columnar/memory_limit.h"
#include "sas_builder.h"
#include "test_support.h"

namespace korvane::sas7bdat {
namespace {

using sas_test::BuilderColumn;
using sas_test::BuilderOptions;
using sas_test::Row;
using sas_test::Rows;
using sas_test::SasBuilder;
using sas_test::StoredCell;

constexpr std::size_t kMiB = std::size_t(1) << 20;

// A file whose header declares one row while its data pages hold 1,500:
// every reading path reports the disagreement; none returns one row.
TEST(HostileSas, DeclaredRowCountBelowThePagesFailsEveryPath) {
  sas_test::TempDir dir;
  const std::string path = dir.file("undeclared.sas7bdat");
  BuilderOptions o;
  o.page_size = 4096;
  o.declared_row_count = 1;
  SasBuilder b(o, {{"ID", false, 8, "", ""}, {"CODE", true, 8, "", ""}});
  for (int r = 0; r < 1500; ++r) b.add_row({StoredCell::num(r), StoredCell::str("c" + std::to_string(r))});
  b.write(path);
  auto reader = SasReader::open(path);
  ASSERT_TRUE(reader) << reader.error().to_string();
  for (std::uint64_t threads : {1u, 2u, 4u}) {
    sas_test::CollectingSink sink;
    auto result = reader->unordered_scan(threads, sink);
    ASSERT_FALSE(result) << threads << " threads";
    EXPECT_EQ(result.error().to_string(), "invalid SAS metadata: the data set declares 1 rows but its pages hold 1500")
        << threads << " threads";
  }
  // The iterator in file order delivers every row the pages hold; nothing is
  // dropped for the caller to miss.
  std::vector<Row> rows;
  EXPECT_EQ(sas_test::read_all(path, rows), "");
  ASSERT_EQ(rows.size(), 1500u);
  EXPECT_EQ(rows.back()[1], "text(\"c1499\")");
}

// The row-size subheader declares a 1.4 GB row while the page's compressed
// row decodes to about 1 MB: the length the row's commands produce is checked
// before room is made for the declared row.
TEST(HostileSas, CompressedRowShorterThanADeclaredHugeRowLength) {
  sas_test::TempDir dir;
  const std::string path = dir.file("huge_row.sas7bdat");
  for (Rows kind : {Rows::Rle, Rows::Rdc}) {
    BuilderOptions o;
    o.rows = kind;
    o.page_size = 2 * 1024 * 1024;
    o.declared_row_length = 1'400'000'000u;
    const std::uint32_t width = 1024 * 1024;
    SasBuilder b(o, {{"T", true, width, "", ""}});
    // Text that does not compress, so that the compressed row is as long as
    // the page allows.
    std::mt19937 rng(7);
    std::string text(width, 'a');
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    b.add_row({StoredCell::str(text)});
    b.write(path);
    const char* expected = kind == Rows::Rle ? "RLE output length mismatch" : "RDC output length mismatch";
    const int status = korvane::testing::run_with_memory_limit(512 * kMiB, [&] {
      std::vector<Row> rows;
      const std::string err = sas_test::read_all(path, rows);
      std::fprintf(stderr, "%s\n", err.c_str());
      return err.find(expected) != std::string::npos;
    });
    EXPECT_EQ(status, 0) << expected;
  }
}

}  // namespace
}  // namespace korvane::sas7bdat
