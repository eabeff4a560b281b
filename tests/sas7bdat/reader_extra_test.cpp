// Error displays, warnings, encodings and the scan's own file handling.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "sas_builder.h"
#include "test_support.h"

namespace korvane::sas7bdat {
namespace {

using sas_test::BuilderColumn;
using sas_test::BuilderOptions;
using sas_test::SasBuilder;
using sas_test::StoredCell;

TEST(ErrorDisplay, LocationsAndVariants) {
  EXPECT_EQ(ErrorLocation::subheader_signature(0xF7F7F7F7, 0).to_string(), "subheader signature 0xF7F7F7F7 on page 0");
  EXPECT_EQ(ErrorLocation::subheader_signature(0x1A, 3).to_string(), "subheader signature 0x0000001A on page 3");
  EXPECT_EQ(ErrorLocation::page_decompression(7).to_string(), "page 7 during decompression");
  EXPECT_EQ(ErrorLocation::encoding_conversion().to_string(), "character encoding conversion");
  EXPECT_EQ(SasError::corrupted("x", ErrorLocation::row(2)).to_string(), "corrupted SAS file while processing row 2: x");
  EXPECT_EQ(SasError::encoding("CP1", "bad").to_string(), "encoding conversion from CP1 failed: bad");
  EXPECT_EQ(SasError::parquet("p").to_string(), "parquet error: p");
  EXPECT_EQ(SasError::allocation_failed("a").to_string(), "allocation failed: a");
  EXPECT_EQ(SasError::invalid_configuration("c").to_error().message(), "invalid SAS reader configuration: c");
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(ReaderWarnings, OversizedSubheaderCountIsClampedWithAWarning) {
  sas_test::TempDir dir;
  const std::string path = dir.file("clamp.sas7bdat");
  BuilderOptions o;
  o.is_64_bit = false;
  SasBuilder b(o, {{"X", false, 8, "", ""}});
  for (int r = 0; r < 5; ++r) b.add_row({StoredCell::num(r)});
  auto bytes = b.build();
  // Page 0 starts at 1024; its subheader count sits 4 bytes before the end of the 24-byte page header.
  bytes[1024 + 20] = 400 & 0xFF;
  bytes[1024 + 21] = 400 >> 8;
  write_bytes(path, bytes);
  // The warning goes to the caller's handler, never to standard error.
  std::vector<std::string> warnings;
  ReaderOptions options;
  options.on_warning = [&](std::string_view line) { warnings.emplace_back(line); };
  ::testing::internal::CaptureStderr();
  std::vector<sas_test::Row> rows;
  const std::string err = sas_test::read_all(path, rows, std::move(options));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // The clamped table now reaches into the subheaders themselves, whose bytes
  // read as pointers beyond the page: the open fails cleanly after the warning.
  EXPECT_EQ(err.rfind("corrupted SAS file while processing file header: subheader pointer exceeds page bounds", 0), 0u)
      << err;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Clamping subheader count from 400 to 339 to fit page bounds [page_len=4096, header_size=24, "
            "pointer_size=12]");
  EXPECT_EQ(printed, "");

  // Without a handler the warning is dropped: the reader itself prints nothing.
  ::testing::internal::CaptureStderr();
  rows.clear();
  EXPECT_EQ(sas_test::read_all(path, rows), err);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ReaderEncodings, SingleByteDataSetDecodesTextsAndNames) {
  sas_test::TempDir dir;
  const std::string path = dir.file("latin.sas7bdat");
  BuilderOptions o;
  o.encoding_code = 62;  // WINDOWS-1252
  SasBuilder b(o, {{"N\xC6VN", true, 6, "", ""}, {"V", false, 8, "", ""}});
  b.add_row({StoredCell::str("\xE6\xF8\xE5"), StoredCell::num(1)});
  b.add_row({StoredCell::str("\xC3\xB8"), StoredCell::num(2)});
  b.write(path);
  auto reader = SasReader::open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->header.encoding_name, "WINDOWS-1252");
  EXPECT_EQ(reader->columns[0].name, "N\xC3\x86VN");
  std::vector<sas_test::Row> rows;
  ASSERT_EQ(sas_test::read_all(path, rows), "");
  EXPECT_EQ(rows[0][0], "text(\"\xC3\xA6\xC3\xB8\xC3\xA5\")");
  EXPECT_EQ(rows[1][0], "text(\"\xC3\xB8\")");
}

TEST(ReaderEncodings, ConvertedTextsStayValidAcrossARepeatingProjection) {
  sas_test::TempDir dir;
  const std::string path = dir.file("repeat.sas7bdat");
  BuilderOptions o;
  o.encoding_code = 62;
  SasBuilder b(o, {{"T", true, 4, "", ""}, {"V", false, 8, "", ""}});
  b.add_row({StoredCell::str("\xE6\xF8"), StoredCell::num(1)});
  b.write(path);
  auto reader = SasReader::open(path);
  ASSERT_TRUE(reader);
  auto it = RowIterator::create(reader->file, *reader);
  ASSERT_TRUE(it);
  ASSERT_TRUE(it->set_projection(std::vector<std::uint32_t>(40, 0)));
  auto row = it->next_row_cells();
  ASSERT_TRUE(row && *row);
  ASSERT_EQ((*row)->size(), 40u);
  for (const CellValue& c : **row) EXPECT_EQ(c.as_text(), "\xC3\xA6\xC3\xB8");
}

TEST(ReaderHeader, TimeStampsAndNames) {
  sas_test::TempDir dir;
  const std::string path = dir.file("stamps.sas7bdat");
  BuilderOptions o;
  SasBuilder b(o, {{"X", false, 8, "", ""}});
  b.add_row({StoredCell::num(1)});
  auto bytes = b.build();
  // Modification stamp (172 + 4 in this 64-bit layout) becomes NaN.
  for (int i = 0; i < 8; ++i) bytes[176 + i] = 0xFF;
  write_bytes(path, bytes);
  auto reader = SasReader::open(path);
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ(reader->header.created_at_seconds, std::optional<std::int64_t>(1900000000 - 315619200));
  EXPECT_EQ(reader->header.modified_at_seconds, std::nullopt);
  EXPECT_EQ(reader->header.dataset_name, std::optional<std::string>("FIXTURE"));
  EXPECT_EQ(reader->header.release.major, 9);
  EXPECT_EQ(reader->header.release.minor, 401);
  EXPECT_FALSE(reader->header.release.initial_release);
  EXPECT_EQ(reader->header.encoding_name, "UTF-8");
}

TEST(ReaderPages, PagesWithTheHighTypeBitsAreSkipped) {
  sas_test::TempDir dir;
  const std::string path = dir.file("skip.sas7bdat");
  BuilderOptions o;
  o.rows_per_page = 4;
  o.declared_row_count = 8;
  SasBuilder b(o, {{"X", false, 8, "", ""}});
  for (int r = 0; r < 12; ++r) b.add_row({StoredCell::num(r)});
  auto bytes = b.build();
  // Page 2 (the second data page) becomes type 0x9100.
  const std::size_t page2 = SasBuilder::kHeaderLength + 2 * 4096;
  bytes[page2 + 32] = 0x00;
  bytes[page2 + 33] = 0x91;
  write_bytes(path, bytes);
  std::vector<sas_test::Row> rows;
  ASSERT_EQ(sas_test::read_all(path, rows), "");
  std::vector<sas_test::Row> expected;
  for (int r : {0, 1, 2, 3, 8, 9, 10, 11}) expected.push_back({fmt::format("i64({})", r)});
  EXPECT_EQ(rows, expected);
}

TEST(ScanFiles, WorkersReopenByPathWhileTheOrderedPathUsesTheReadersHandle) {
  sas_test::TempDir dir;
  const std::string path = dir.file("gone.sas7bdat");
  BuilderOptions o;
  o.page_size = 1024;
  SasBuilder b(o, {{"X", false, 8, "", ""}});
  for (int r = 0; r < 500; ++r) b.add_row({StoredCell::num(r)});
  b.write(path);
  auto reader = SasReader::open(path);
  ASSERT_TRUE(reader);
  std::filesystem::remove(path);
  sas_test::CollectingSink parallel_sink;
  auto parallel = reader->unordered_scan(4, parallel_sink);
  ASSERT_FALSE(parallel);
  EXPECT_EQ(parallel.error().kind(), SasError::Kind::Io);
  EXPECT_EQ(parallel_sink.size(), 0u);
  sas_test::CollectingSink ordered_sink;
  auto ordered = reader->unordered_scan(1, ordered_sink);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(*ordered, 500u);
}

TEST(ScanFiles, SmallFilesAndSurplusWorkers) {
  sas_test::TempDir dir;
  const std::string path = dir.file("small.sas7bdat");
  BuilderOptions o;
  o.page_size = 1024;
  o.rows_per_page = 7;
  SasBuilder b(o, {{"X", false, 8, "", ""}});
  for (int r = 0; r < 100; ++r) b.add_row({StoredCell::num(r)});
  b.write(path);
  auto reader = SasReader::open(path);
  ASSERT_TRUE(reader);
  for (const char* chunk : {"1", "2", "1000"}) {
    sas_test::ScopedEnv env("SAS7BDAT_PARSE_PAGE_CHUNK", chunk);
    for (std::uint64_t threads : {2u, 3u, 64u}) {
      sas_test::CollectingSink sink;
      auto n = reader->unordered_scan(threads, sink);
      ASSERT_TRUE(n) << n.error().to_string();
      EXPECT_EQ(*n, 100u);
      EXPECT_EQ(sink.size(), 100u);
    }
  }
}

}  // namespace
}  // namespace korvane::sas7bdat
