// Malformed and careless inputs: a declared count must never make the reader
// allocate more than the bytes behind it justify, and odd but legal layouts
// (old Mac line ends, very wide rows) read as they should. Each file is made
// here, byte by byte; the memory checks run in a child process with a capped
// address space (memory_limit.h).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "columnar/csv.h"
#include "columnar/parquet/thrift.h"
#include "columnar/parquet_metadata.h"
#include "columnar/parquet_reader.h"
#include "memory_limit.h"
#include "runtime/atomic_file.h"

using namespace korvane;
using namespace korvane::columnar;
using namespace korvane::columnar::parquet;
using korvane::testing::run_with_memory_limit;

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string uleb(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

// A v1 data page: header, then `body` (levels and values).
std::string data_page(std::int32_t num_values, const std::string& body, Encoding encoding = Encoding::PLAIN) {
  PageHeader h;
  h.type = PageType::DATA_PAGE;
  h.uncompressed_page_size = static_cast<std::int32_t>(body.size());
  h.compressed_page_size = static_cast<std::int32_t>(body.size());
  DataPageHeader d;
  d.num_values = num_values;
  d.encoding = encoding;
  h.data_page = d;
  return serialize_page_header(h) + body;
}

// Definition levels of `n` nulls (bit width 1) as one RLE run, length-prefixed.
std::string all_null_levels(std::uint64_t n) {
  std::string rle = uleb(n << 1) + std::string(1, '\0');
  std::string out;
  put_le32(out, static_cast<std::uint32_t>(rle.size()));
  return out + rle;
}

struct Leaf {
  PhysicalType type = PhysicalType::INT64;
  Repetition repetition = Repetition::OPTIONAL;
  std::optional<ConvertedType> converted;
};

// A whole file of one leaf column "x" and one row group declaring `rows`;
// the row group lists `chunks` column chunks (the first one real, the others
// empty structs).
std::string parquet_file(const Leaf& leaf, std::int64_t rows, const std::string& pages, std::uint64_t chunks = 1) {
  std::string out = "PAR1";
  const std::int64_t offset = 4;
  out += pages;
  const auto size = static_cast<std::int64_t>(pages.size());
  CompactWriter w;
  w.i32(1, 1);
  w.begin_list(2, CType::Struct, 2);
  w.begin_element();
  w.binary(4, "schema");
  w.i32(5, 1);
  w.end_struct();
  w.begin_element();
  w.i32(1, static_cast<std::int32_t>(leaf.type));
  w.i32(3, static_cast<std::int32_t>(leaf.repetition));
  w.binary(4, "x");
  if (leaf.converted) w.i32(6, static_cast<std::int32_t>(*leaf.converted));
  w.end_struct();
  w.i64(3, rows);
  w.begin_list(4, CType::Struct, 1);
  w.begin_element();
  w.begin_list(1, CType::Struct, chunks);
  w.begin_element();
  w.i64(2, offset);
  w.begin_struct(3);
  w.i32(1, static_cast<std::int32_t>(leaf.type));
  w.begin_list(2, CType::I32, 1);
  w.zigzag(static_cast<std::int32_t>(Encoding::PLAIN));
  w.begin_list(3, CType::Binary, 1);
  w.raw_binary("x");
  w.i32(4, 0);  // uncompressed
  w.i64(5, rows);
  w.i64(6, size);
  w.i64(7, size);
  w.i64(9, offset);
  w.end_struct();
  w.end_struct();
  for (std::uint64_t i = 1; i < chunks; ++i) w.out() += '\0';
  w.i64(2, size);
  w.i64(3, rows);
  w.end_struct();
  w.out() += '\0';
  const std::string& footer = w.out();
  out += footer;
  put_le32(out, static_cast<std::uint32_t>(footer.size()));
  return out + "PAR1";
}

// The error of reading column 0 of row group 0, or "" when it reads.
std::string read_error(const std::string& bytes, std::optional<std::uint64_t> chunk_limit = std::nullopt) {
  auto file = ParquetFile::open_bytes(bytes, "hostile.parquet");
  if (!file) return file.error().to_string();
  if (chunk_limit) (*file)->set_chunk_memory_limit(*chunk_limit);
  auto column = (*file)->read_column(0, 0);
  if (!column) return column.error().to_string();
  return "";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// 16 all-null pages of 2^26 values each: a few hundred bytes that declare a
// billion rows. The row count is checked against the chunk memory limit
// before a single page is decoded.
TEST(HostileParquet, AllNullPagesDeclaringABillionRowsFailBeforeDecoding) {
  const std::int64_t per_page = std::int64_t(1) << 26;
  std::string pages;
  for (int i = 0; i < 16; ++i) pages += data_page(static_cast<std::int32_t>(per_page), all_null_levels(per_page));
  const std::string bytes = parquet_file({}, 16 * per_page, pages);
  EXPECT_LT(bytes.size(), 1024u);
  const int status = run_with_memory_limit(512 * kMiB, [&] {
    const std::string err = read_error(bytes);
    std::fprintf(stderr, "%s\n", err.c_str());
    return contains(err, "row group declares 1073741824 rows");
  });
  EXPECT_EQ(status, 0);

  // The same layout at a size that fits reads as the nulls it declares.
  std::string small;
  for (int i = 0; i < 2; ++i) small += data_page(1000, all_null_levels(1000));
  auto file = ParquetFile::open_bytes(parquet_file({}, 2000, small), "nulls.parquet");
  ASSERT_TRUE(file) << file.error().to_string();
  auto column = (*file)->read_column(0, 0);
  ASSERT_TRUE(column) << column.error().to_string();
  EXPECT_EQ((*column)->length(), 2000);
  EXPECT_TRUE((*column)->is_null(0));
  EXPECT_TRUE((*column)->is_null(1999));
  // A caller with a smaller budget gets the error at its own limit.
  EXPECT_TRUE(contains(read_error(parquet_file({}, 2000, small), 1024), "row group declares 2000 rows"));
}

// A plain text page declaring 2^26 values while holding one: refused from the
// page's size before room is made for the values.
TEST(HostileParquet, PlainTextPageDeclaringMoreValuesThanItsBytesHold) {
  const std::int32_t declared = std::int32_t(1) << 26;
  std::string body;
  put_le32(body, 1);
  body += "a";
  const std::string bytes = parquet_file({PhysicalType::BYTE_ARRAY, Repetition::REQUIRED, ConvertedType::UTF8},
                                         declared, data_page(declared, body));
  EXPECT_LT(bytes.size(), 200u);
  const int status = run_with_memory_limit(256 * kMiB, [&] {
    const std::string err = read_error(bytes);
    std::fprintf(stderr, "%s\n", err.c_str());
    return contains(err, "truncated text values");
  });
  EXPECT_EQ(status, 0);
}

// A plain text page declaring five values and holding four, whose bytes (20)
// add up to more than five values' worth of the page would leave (16): the
// read fails as cut short, before the fourth value is copied past the room
// made for the page's texts (an overflow a sanitizer build reports).
TEST(HostileParquet, PlainTextPageCutShortWithValuesLongerThanItsRoom) {
  std::string body;
  for (const std::string value : {"abcdefgh", "ijklmnop", "qr", "st"}) {
    put_le32(body, static_cast<std::uint32_t>(value.size()));
    body += value;
  }
  ASSERT_EQ(body.size(), 36u);
  const std::string bytes = parquet_file({PhysicalType::BYTE_ARRAY, Repetition::REQUIRED, ConvertedType::UTF8}, 5,
                                         data_page(5, body));
  EXPECT_TRUE(contains(read_error(bytes), "truncated text values")) << read_error(bytes);
}

// A 5 MB footer listing 5,000,000 column chunks for one leaf column: refused
// when the list's length is read.
TEST(HostileParquet, FooterWithMillionsOfColumnChunksForOneLeaf) {
  std::string body;
  const std::string bytes = parquet_file({}, 1, data_page(1, all_null_levels(1)), 5'000'000);
  EXPECT_GT(bytes.size(), 5'000'000u);
  const int status = run_with_memory_limit(256 * kMiB, [&] {
    auto file = ParquetFile::open_bytes(bytes, "chunks.parquet");
    const std::string err = file ? std::string() : file.error().to_string();
    std::fprintf(stderr, "%s\n", err.c_str());
    return contains(err, "row group declares 5000000 column chunks for 1 leaf columns");
  });
  EXPECT_EQ(status, 0);
}

// Old Mac line ends: a lone CR ends a record as LF and CR LF do; inside
// quotes it is part of the field.
TEST(HostileCsv, LoneCarriageReturnsEndRecords) {
  auto records = [](std::string text) {
    std::vector<std::string> out;
    auto reader = CsvReader::from_string(std::move(text), "mac.csv");
    EXPECT_TRUE(reader);
    if (!reader) return out;
    std::string header;
    for (const auto& h : reader->header()) header += h + "|";
    out.push_back(header);
    std::vector<std::string_view> fields;
    while (true) {
      auto got = reader->next(fields);
      EXPECT_TRUE(got) << (got ? "" : got.error().to_string());
      if (!got || !*got) break;
      std::string line = std::to_string(reader->line()) + ":";
      for (auto f : fields) line += std::string(f) + "|";
      out.push_back(line);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(records("a,b\r1,2\r3,4\r"), (V{"a|b|", "2:1|2|", "3:3|4|"}));
  EXPECT_EQ(records("a,b\r1,2\r3,4"), (V{"a|b|", "2:1|2|", "3:3|4|"}));
  // Mixed line ends, a blank CR line and a quoted field ended by a lone CR.
  EXPECT_EQ(records("a,b\r\n1,2\r\r\"x\",\"y\"\r5,6\n"), (V{"a|b|", "2:1|2|", "3:|", "4:x|y|", "5:5|6|"}));
  // Quoted CR and CR LF stay inside the field; the line count follows them.
  EXPECT_EQ(records("a,b\r\"p\rq\",\"r\r\ns\"\r7,8\r"), (V{"a|b|", "2:p\rq|r\r\ns|", "5:7|8|"}));

  // The same through a file, where a CR may be the last byte of a read block.
  auto dir = std::filesystem::temp_directory_path() / ("korvane_mac_csv_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string text = "id,name\r";
  for (int i = 0; i < 200000; ++i) text += std::to_string(i) + ",n" + std::to_string(i) + "\r";
  ASSERT_TRUE(write_file_atomic(dir / "mac.csv", text));
  auto table = CsvTableReader::open(dir / "mac.csv", {});
  ASSERT_TRUE(table) << table.error().to_string();
  std::int64_t rows = 0;
  std::string last;
  while (true) {
    auto batch = table->next();
    ASSERT_TRUE(batch) << batch.error().to_string();
    if (!*batch) break;
    rows += (*batch)->num_rows();
    last = std::string((*batch)->column(1).string_value((*batch)->num_rows() - 1));
  }
  EXPECT_EQ(rows, 200000);
  EXPECT_EQ(last, "n199999");
  std::filesystem::remove_all(dir);
}

// A line of a million empty fields is odd but legal, as a header and as a
// data line. What reading it needs follows the bytes of the file plus one
// batch: no builder per column, all-null columns sharing one array, the
// header's names held once, small fields (a 2 MB file once needed about
// 0.9 GB). The bound leaves room above what the reader needs (about
// 130 MB); the capped address space stops a run that would grow far beyond.
TEST(HostileCsv, AMillionEmptyFieldsReadWithSmallPerColumnCost) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's memory does not fit the memory bounds";
#endif
  const std::string line = std::string(999'999, ',') + "\n";
  const std::string text = line + line;
  const int status = run_with_memory_limit(1280 * kMiB, [&] {
    const std::size_t before = korvane::testing::resident_bytes();
    {
      auto reader = CsvReader::from_string(text, "wide.csv");
      if (!reader) return false;
      auto table = CsvTableReader::from_reader(std::move(*reader), {});
      if (!table) return false;
      auto batch = table->next();
      if (!batch || !*batch) return false;
      const RecordBatch& b = **batch;
      if (b.num_columns() != 1'000'000 || b.num_rows() != 1 || !b.column(999'999).is_null(0) ||
          b.schema()->field(999'999).name != "") {
        return false;
      }
      auto end = table->next();
      if (!end || *end) return false;
    }
    const std::size_t grown = korvane::testing::peak_resident_bytes() - before;
    std::fprintf(stderr, "peak growth reading a million empty fields: %zu MiB\n", grown / kMiB);
    return grown < 200 * kMiB;
  });
  EXPECT_EQ(status, 0);
}

// An input without line ends (a device, a binary file) fails at the record
// size cap instead of growing the buffer without end.
TEST(HostileCsv, EndlessRecordFailsAtTheCap) {
  const int status = run_with_memory_limit(512 * kMiB, [&] {
    auto reader = CsvReader::open("/dev/zero");
    const std::string err = reader ? std::string() : reader.error().to_string();
    std::fprintf(stderr, "%s\n", err.c_str());
    return contains(err, "/dev/zero: line 1: record longer than 67108864 bytes");
  });
  EXPECT_EQ(status, 0);
}
