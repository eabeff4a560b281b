// The metadata page walk over files of thousands of small pages: every page
// is visited, warnings come in page order and the first failing page ends
// the walk, wherever in the file it lies.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sas7bdat/reader.h"
#include "sas_builder.h"
#include "test_support.h"

namespace korvane::sas7bdat {
namespace {

using sas_test::BuilderColumn;
using sas_test::BuilderOptions;
using sas_test::SasBuilder;
using sas_test::StoredCell;

constexpr std::size_t kHeaderLength = 1024;  // the builder's
constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kPageHeader = 24;  // 32-bit layout
constexpr std::size_t kPointer = 12;

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
std::size_t page_at(std::size_t page) { return kHeaderLength + page * kPageSize; }

// A 32-bit file of one row per data page: `rows` + 1 pages.
std::vector<std::uint8_t> one_row_per_page(int rows) {
  BuilderOptions o;
  o.is_64_bit = false;
  o.rows_per_page = 1;
  SasBuilder b(o, {{"X", false, 8, "", ""}, {"NAME", true, 16, "", ""}});
  for (int r = 0; r < rows; ++r) b.add_row({StoredCell::num(r), StoredCell::str("row" + std::to_string(r))});
  return b.build();
}

// Turns a data page into a metadata page announcing `count` subheaders whose
// pointer table and bytes are all zero: the walk clamps the count with a
// warning and skips every entry (length 0).
void clamp_page(std::vector<std::uint8_t>& bytes, std::size_t page, std::uint16_t count) {
  const std::size_t at = page_at(page);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at + kPageHeader),
            bytes.begin() + static_cast<std::ptrdiff_t>(at + kPageSize), 0);
  put16(bytes, at + kPageHeader - 8, 0);  // metadata page
  put16(bytes, at + kPageHeader - 4, count);
}

// Turns a data page into a metadata page whose one plain subheader reaches
// past the page end.
void out_of_bounds_page(std::vector<std::uint8_t>& bytes, std::size_t page, std::uint32_t offset) {
  const std::size_t at = page_at(page);
  put16(bytes, at + kPageHeader - 8, 0);
  put16(bytes, at + kPageHeader - 4, 1);
  put32(bytes, at + kPageHeader, offset);
  put32(bytes, at + kPageHeader + 4, 500);
  bytes[at + kPageHeader + 8] = 0;  // plain
  bytes[at + kPageHeader + 9] = 0;  // compressed_data clear
}

void write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Opened {
  std::string error;
  std::vector<std::string> warnings;
  std::vector<std::string> columns;
  std::uint64_t rows = 0;
};

Opened open_file(const std::string& path) {
  Opened out;
  ReaderOptions options;
  options.on_warning = [&](std::string_view line) { out.warnings.emplace_back(line); };
  auto reader = SasReader::open(path, std::move(options));
  if (!reader) {
    out.error = reader.error().to_string();
    return out;
  }
  for (const auto& c : reader->columns) out.columns.push_back(c.name);
  out.rows = reader->row_count;
  return out;
}

TEST(MetadataWalk, LargeFilesAreReadWhole) {
  sas_test::TempDir dir;
  const std::string path = dir.file("many_pages.sas7bdat");
  constexpr int kRows = 5000;
  auto bytes = one_row_per_page(kRows);
  ASSERT_GT((bytes.size() - kHeaderLength) / kPageSize, 4096u);
  write(path, bytes);

  const Opened opened = open_file(path);
  EXPECT_EQ(opened.error, "");
  EXPECT_EQ(opened.columns, (std::vector<std::string>{"X", "NAME"}));
  EXPECT_EQ(opened.rows, static_cast<std::uint64_t>(kRows));
  EXPECT_TRUE(opened.warnings.empty());
  // The rows themselves are read as ever.
  std::vector<sas_test::Row> rows;
  ASSERT_EQ(sas_test::read_all(path, rows), "");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(rows[4321][1], "text(\"row4321\")");
}

TEST(MetadataWalk, WarningsComeInPageOrderAndTheFirstFailingPageEndsTheWalk) {
  sas_test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::uint16_t>> clamped;  // page, announced count
    std::vector<std::pair<std::size_t, std::uint32_t>> broken;   // page, subheader offset
    bool truncated;                                               // pages declared beyond the file
    std::vector<std::string> warnings;
    std::string error;
  };
  const auto clamp_text = [](int count) {
    return "Clamping subheader count from " + std::to_string(count) +
           " to 339 to fit page bounds [page_len=4096, header_size=24, pointer_size=12]";
  };
  const auto bounds_text = [](int offset) {
    return "corrupted SAS file while processing file header: subheader pointer exceeds page bounds (offset=" +
           std::to_string(offset) + ", length=500, page_len=4096, compressed_data=false)";
  };
  const std::vector<Case> cases = {
      {"warnings of far apart pages", {{700, 400}, {4200, 500}, {2100, 450}}, {}, false,
       {clamp_text(400), clamp_text(450), clamp_text(500)}, ""},
      {"a late failure after early warnings", {{30, 400}, {3100, 500}}, {{3500, 4000}}, false,
       {clamp_text(400), clamp_text(500)}, bounds_text(4000)},
      {"the earlier of two failing pages", {{10, 400}}, {{4300, 4001}, {1500, 4002}}, false, {clamp_text(400)},
       bounds_text(4002)},
      {"warnings before the missing pages", {{900, 400}, {4000, 420}}, {}, true, {clamp_text(400), clamp_text(420)},
       "failed to fill whole buffer"},
      {"a failing page before the missing pages", {}, {{2500, 4003}}, true, {}, bounds_text(4003)},
  };
  const auto clean = one_row_per_page(5000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = clean;
    for (const auto& [page, count] : c.clamped) clamp_page(bytes, page, count);
    for (const auto& [page, offset] : c.broken) out_of_bounds_page(bytes, page, offset);
    if (c.truncated) bytes.resize(bytes.size() - 7 * kPageSize - 100);
    const std::string path = dir.file("walk.sas7bdat");
    write(path, bytes);
    const Opened opened = open_file(path);
    EXPECT_EQ(opened.warnings, c.warnings);
    EXPECT_EQ(opened.error, c.error);
  }
}

}  // namespace
}  // namespace korvane::sas7bdat
