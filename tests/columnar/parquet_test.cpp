#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>
#include <fstream>
#include <memory>
#include <thread>

#include <tbb/task_group.h>

#include "columnar/builder.h"
#include "columnar/parquet_reader.h"
#include "columnar/parquet_writer.h"
#include "columnar/parquet/scratch_pool.h"
#include "runtime/atomic_file.h"
#include "test_tables.h"

using namespace korvane;
using namespace korvane::columnar;
using korvane::columnar::testing::all_types_batch;
using korvane::columnar::testing::temp_dir;

namespace {

ParquetReadOptions batches_of(std::int64_t n) {
  ParquetReadOptions o;
  o.batch_size = n;
  return o;
}

ParquetReadOptions only(std::vector<std::string> columns) {
  ParquetReadOptions o;
  o.columns = std::move(columns);
  return o;
}

// Writer options of a codec (by name), dictionary use and layout.
ParquetWriterOptions layout(const char* codec, bool dictionary, std::int64_t row_group_rows, std::int64_t page_size) {
  ParquetWriterOptions o;
  o.codec = *parse_codec(codec);
  o.dictionary = dictionary;
  o.max_row_group_rows = row_group_rows;
  o.page_size = page_size;
  return o;
}

void expect_same(const RecordBatch& got, const RecordBatch& want) {
  ASSERT_EQ(got.num_columns(), want.num_columns());
  ASSERT_EQ(got.num_rows(), want.num_rows());
  for (std::size_t c = 0; c < want.num_columns(); ++c) {
    const Field& f = want.schema()->field(c);
    EXPECT_EQ(got.schema()->field(c).name, f.name);
    EXPECT_EQ(got.column(c).type().name(), f.type.name()) << f.name;
    EXPECT_TRUE(arrays_equal(got.column(c), want.column(c))) << "column " << f.name;
  }
}

}  // namespace

// Every type through every codec, with dictionaries and without, several
// row groups and pages, read back in batches that cross row groups.
TEST(Parquet, RoundTripsEveryTypeAndCodec) {
  auto dir = temp_dir("parquet_roundtrip");
  struct Case {
    const char* codec;
    bool dictionary;
    int distinct;
    std::int64_t row_group_rows;
    std::int64_t page_size;
    std::int64_t batch_size;
  };
  const Case cases[] = {
      {"snappy", true, 50, 700, 1 << 20, 1000},
      {"zstd(3)", true, 1 << 30, 1000, 4096, 333},
      {"gzip", false, 1 << 30, 5000, 1 << 20, 5000},
      {"brotli(2)", true, 7, 2500, 1024, 1},
      {"lz4", true, 1 << 30, 1 << 20, 512, 100000},
      {"uncompressed", false, 3, 999, 300, 2048},
  };
  const RecordBatch batch = all_types_batch(2500, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    const RecordBatch data = all_types_batch(2500, 11, c.distinct);
    const ParquetWriterOptions o = layout(c.codec, c.dictionary, c.row_group_rows, c.page_size);
    auto path = dir / (std::string(c.codec) + ".parquet");
    auto w = ParquetWriter::open(path, data.schema(), o);
    ASSERT_TRUE(w) << w.error().to_string();
    // Written in uneven pieces.
    ASSERT_TRUE((*w)->write(data.slice(0, 10)));
    ASSERT_TRUE((*w)->write(data.slice(10, 1990)));
    ASSERT_TRUE((*w)->write(data.slice(2000, 500)));
    ASSERT_TRUE((*w)->close());

    auto file = ParquetFile::open(path);
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ((*file)->num_rows(), 2500);
    EXPECT_EQ((*file)->num_row_groups(), (2500 + c.row_group_rows - 1) / c.row_group_rows);
    auto reader = ParquetBatchReader::make(*file, batches_of(c.batch_size));
    ASSERT_TRUE(reader) << reader.error().to_string();
    std::vector<RecordBatch> parts;
    while (true) {
      auto b = reader->next();
      ASSERT_TRUE(b) << b.error().to_string();
      if (!*b) break;
      EXPECT_LE((*b)->num_rows(), c.batch_size);
      parts.push_back(std::move(**b));
    }
    EXPECT_EQ(parts.size(), static_cast<std::size_t>((2500 + c.batch_size - 1) / c.batch_size));
    expect_same(concatenate_batches(parts), data);
  }
}

// A row filter reads only the rows it selects, of every type, encoding and
// codec, across pages and row groups; batches never join two row groups.
TEST(Parquet, RowFilterReadsOnlySelectedRows) {
  auto dir = temp_dir("parquet_row_filter");
  // The rows of the whole table a filter keeps, as one batch.
  const auto take = [](const RecordBatch& data, const std::vector<std::int64_t>& rows) {
    std::vector<RecordBatch> parts;
    for (const std::int64_t r : rows) parts.push_back(data.slice(r, 1));
    return parts.empty() ? data.slice(0, 0) : concatenate_batches(parts);
  };
  // Row r's id is 1000000000 + r.
  const auto row_of = [](const Array& ids, std::int64_t i) { return std::stoll(std::string(ids.string_value(i))) - 1000000000; };
  struct Selector {
    const char* name;
    const char* column;
    std::function<bool(const Array&, std::int64_t)> keep;
  };
  const Selector selectors[] = {
      {"every seventh row", "id", [&](const Array& a, std::int64_t i) { return row_of(a, i) % 7 == 0; }},
      {"null or a multiple of three", "i32",
       [](const Array& a, std::int64_t i) { return a.is_null(i) || a.value<std::int32_t>(i) % 3 == 0; }},
      {"none", "i32", [](const Array&, std::int64_t) { return false; }},
      {"all", "id", [](const Array&, std::int64_t) { return true; }},
      {"a run in the middle", "id",
       [&](const Array& a, std::int64_t i) { return row_of(a, i) >= 640 && row_of(a, i) < 1900; }},
      {"first and last rows", "id",
       [&](const Array& a, std::int64_t i) { return row_of(a, i) == 0 || row_of(a, i) == 2499; }},
  };
  struct Layout {
    const char* codec;
    bool dictionary;
    int distinct;
    std::int64_t row_group_rows, page_size, batch_size;
  };
  const Layout layouts[] = {
      {"snappy", true, 50, 700, 1 << 20, 1000},
      {"zstd(3)", true, 1 << 30, 1000, 4096, 333},
      {"uncompressed", false, 3, 999, 300, 2048},
      {"gzip", true, 7, 5000, 512, 100000},
  };
  for (const Layout& l : layouts) {
    const RecordBatch data = all_types_batch(2500, 11, l.distinct);
    const auto path = dir / (std::string(l.codec) + ".parquet");
    ASSERT_TRUE(write_parquet_file(path, data, layout(l.codec, l.dictionary, l.row_group_rows, l.page_size)));
    for (const Selector& sel : selectors) {
      SCOPED_TRACE(::testing::Message() << l.codec << ", " << sel.name);
      std::vector<std::int64_t> expected;
      const Array& column = *data.column_by_name(sel.column);
      for (std::int64_t r = 0; r < data.num_rows(); ++r) {
        if (sel.keep(column, r)) expected.push_back(r);
      }
      auto file = *ParquetFile::open(path);
      auto filter = std::make_shared<RowFilter>();
      filter->column = *file->column_index(sel.column);
      filter->select = [&](const Array& a, std::vector<std::uint32_t>& rows) {
        for (std::int64_t i = 0; i < a.length(); ++i) {
          if (sel.keep(a, i)) rows.push_back(static_cast<std::uint32_t>(i));
        }
      };
      ParquetReadOptions ro = batches_of(l.batch_size);
      ro.row_filter = filter;
      auto reader = ParquetBatchReader::make(file, ro);
      ASSERT_TRUE(reader) << reader.error().to_string();
      std::vector<RecordBatch> parts;
      std::int64_t first_row = 0;
      while (true) {
        auto b = reader->next();
        ASSERT_TRUE(b) << b.error().to_string();
        if (!*b) break;
        ASSERT_GT((*b)->num_rows(), 0);
        EXPECT_LE((*b)->num_rows(), l.batch_size);
        // Every row of a batch comes from one row group.
        const auto& ids = *(*b)->column_by_name("id");
        EXPECT_EQ(row_of(ids, 0) / l.row_group_rows, row_of(ids, (*b)->num_rows() - 1) / l.row_group_rows);
        first_row += (*b)->num_rows();
        parts.push_back(std::move(**b));
      }
      EXPECT_EQ(first_row, static_cast<std::int64_t>(expected.size()));
      if (expected.empty()) continue;
      expect_same(concatenate_batches(parts), take(data, expected));
    }
  }
}

// Files written by other Parquet writers (v1 and v2 pages, dictionary,
// plain and delta encodings, every codec), read through a row filter: every
// third row of each row group, the same rows as a whole read gives. The
// directory comes from the peer-writing check that runs before this one.
TEST(ParquetPeers, RowFilterOnPeerWrittenFiles) {
  const char* dir = std::getenv("KORVANE_PARQUET_PEER_DIR");
  if (!dir || !std::filesystem::exists(dir)) GTEST_SKIP() << "peer-written files not made";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".parquet") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    auto whole = read_parquet_table(entry.path());
    ASSERT_TRUE(whole) << whole.error().to_string();
    auto file = ParquetFile::open(entry.path());
    ASSERT_TRUE(file) << file.error().to_string();
    std::vector<RecordBatch> want;
    std::int64_t first = 0;
    for (int g = 0; g < (*file)->num_row_groups(); ++g) {
      for (std::int64_t i = 0; i < (*file)->row_group_num_rows(g); i += 3) want.push_back(whole->slice(first + i, 1));
      first += (*file)->row_group_num_rows(g);
    }
    auto filter = std::make_shared<RowFilter>();
    filter->column = 0;
    filter->select = [](const Array& column, std::vector<std::uint32_t>& rows) {
      for (std::int64_t i = 0; i < column.length(); i += 3) rows.push_back(static_cast<std::uint32_t>(i));
    };
    ParquetReadOptions o;
    o.row_filter = filter;
    auto got = read_parquet_table(entry.path(), o);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_FALSE(want.empty());
    expect_same(*got, concatenate_batches(want));
  }
  EXPECT_GT(files, 10);
}

// A filter's selection must name rows of the row group in ascending order.
TEST(Parquet, RowSelectionOutOfOrderIsAnError) {
  auto dir = temp_dir("parquet_row_selection");
  const RecordBatch data = all_types_batch(100, 3);
  ASSERT_TRUE(write_parquet_file(dir / "t.parquet", data));
  auto file = *ParquetFile::open(dir / "t.parquet");
  for (const std::vector<std::uint32_t>& bad : {std::vector<std::uint32_t>{3, 2}, {5, 5}, {99, 100}}) {
    auto col = file->read_column(0, 2, &bad);
    ASSERT_FALSE(col);
    EXPECT_NE(col.error().to_string().find("row selection not ascending"), std::string::npos);
  }
  const std::vector<std::uint32_t> good = {0, 42, 99};
  auto col = file->read_column(0, 8, &good);
  ASSERT_TRUE(col) << col.error().to_string();
  ASSERT_EQ((*col)->length(), 3);
  for (int k = 0; k < 3; ++k) {
    const auto& want = data.column(8);
    EXPECT_EQ((*col)->is_null(k), want.is_null(good[k]));
    EXPECT_EQ((*col)->string_value(k), want.string_value(good[k]));
  }
}

TEST(Parquet, ProjectionAndSingleColumnReads) {
  auto dir = temp_dir("parquet_projection");
  const RecordBatch data = all_types_batch(300, 3);
  ParquetWriterOptions o;
  o.max_row_group_rows = 100;
  ASSERT_TRUE(write_parquet_file(dir / "t.parquet", data, o));
  auto table = read_parquet_table(dir / "t.parquet", only({"text", "id"}));
  ASSERT_TRUE(table) << table.error().to_string();
  ASSERT_EQ(table->num_columns(), 2u);
  EXPECT_EQ(table->schema()->field(0).name, "text");
  EXPECT_TRUE(arrays_equal(table->column(1), *data.column_by_name("id")));

  auto file = *ParquetFile::open(dir / "t.parquet");
  auto col = file->read_column(2, *file->column_index("i64"));
  ASSERT_TRUE(col);
  EXPECT_TRUE(arrays_equal(**col, *data.column_by_name("i64")->slice(200, 100)));

  auto missing = read_parquet_table(dir / "t.parquet", only({"nope"}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("no column named 'nope'"), std::string::npos);
}

TEST(Parquet, FooterHoldsTypesStatisticsAndMetadata) {
  auto dir = temp_dir("parquet_footer");
  Int32Builder a;
  for (int v : {5, -3, 9}) a.append(v);
  a.append_null();
  StringBuilder s;
  for (const char* v : {"pear", "apple", "zebra", "mango"}) s.append(v);
  TimestampBuilder t(TimeUnit::Milli);
  for (int i = 0; i < 4; ++i) t.append(i);
  auto schema = make_schema({{"a", DataType::int32(), true, {}}, {"s", DataType::utf8(), false, {}},
                             {"t", DataType::timestamp(TimeUnit::Milli), true, {}}},
                            {{"producer", "test"}});
  auto batch = *RecordBatch::make(schema, {a.finish(), s.finish(), t.finish()});
  ASSERT_TRUE(write_parquet_file(dir / "f.parquet", batch));
  auto file = ParquetFile::open(dir / "f.parquet");
  ASSERT_TRUE(file);
  const auto& meta = (*file)->metadata();
  EXPECT_EQ(meta.num_rows, 4);
  ASSERT_EQ(meta.row_groups.size(), 1u);
  const auto& st = *meta.row_groups[0].columns[0].meta_data->statistics;
  std::int32_t lo, hi;
  std::memcpy(&lo, st.min_value->data(), 4);
  std::memcpy(&hi, st.max_value->data(), 4);
  EXPECT_EQ(lo, -3);
  EXPECT_EQ(hi, 9);
  EXPECT_EQ(*st.null_count, 1);
  const auto& ss = *meta.row_groups[0].columns[1].meta_data->statistics;
  EXPECT_EQ(*ss.min_value, "apple");
  EXPECT_EQ(*ss.max_value, "zebra");
  EXPECT_EQ((*file)->schema()->metadata_value("producer"), "test");
  const auto& ts = (*file)->leaf_element(2);
  EXPECT_EQ(ts.logical_type.kind, parquet::LogicalType::Kind::Timestamp);
  EXPECT_FALSE(ts.logical_type.adjusted_to_utc);
  EXPECT_EQ((*file)->leaf_element(1).repetition, parquet::Repetition::REQUIRED);
}

TEST(Parquet, EmptyTablesAndRowGroupCutting) {
  auto dir = temp_dir("parquet_empty");
  const RecordBatch data = all_types_batch(1000, 5);
  auto empty = RecordBatch::empty(data.schema());
  ASSERT_TRUE(write_parquet_file(dir / "empty.parquet", empty));
  auto file = ParquetFile::open(dir / "empty.parquet");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->num_rows(), 0);
  EXPECT_EQ((*file)->num_row_groups(), 0);
  auto reader = ParquetBatchReader::make(*file, batches_of(0));  // taken as 1
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->schema()->num_fields(), data.schema()->num_fields());
  EXPECT_FALSE(*reader->next());

  // Cut by buffered bytes, by explicit flushes and by rows.
  ParquetWriterOptions o;
  o.max_row_group_rows = 400;
  o.max_row_group_bytes = 1;  // every write flushes
  auto w = *ParquetWriter::open(dir / "cut.parquet", data.schema(), o);
  ASSERT_TRUE(w->write(data.slice(0, 100)));
  EXPECT_EQ(w->buffered_rows(), 0);
  ASSERT_TRUE(w->write(data.slice(100, 900)));  // 400 + 400 + 100
  ASSERT_TRUE(w->close());
  auto cut = *ParquetFile::open(dir / "cut.parquet");
  ASSERT_EQ(cut->num_row_groups(), 4);
  EXPECT_EQ(cut->row_group_num_rows(0), 100);
  EXPECT_EQ(cut->row_group_num_rows(3), 100);
  auto again = w->close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "writer already closed");
  EXPECT_EQ(w->write(data).error().message(), "writer already closed");
}

// A row group gathered from many written batches (slices with offsets, some
// with nulls and some without) is encoded as if it had come in one batch.
TEST(Parquet, RowGroupsFromManyBatchesAreEncodedAsFromOne) {
  auto dir = temp_dir("parquet_parts");
  const auto bytes_of = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const int distinct : {1 << 30, 12}) {
    const RecordBatch data = all_types_batch(3000, 7, distinct);
    ParquetWriterOptions o;
    o.max_row_group_rows = 1200;
    ASSERT_TRUE(write_parquet_file(dir / "whole.parquet", data, o));
    auto w = *ParquetWriter::open(dir / "parts.parquet", data.schema(), o);
    std::int64_t at = 0;
    for (const std::int64_t size : {1, 7, 300, 1, 2, 889, 1000, 800}) {
      ASSERT_TRUE(w->write(data.slice(at, size)));
      at += size;
    }
    ASSERT_EQ(at, data.num_rows());
    ASSERT_TRUE(w->close());
    const std::string whole = bytes_of(dir / "whole.parquet");
    EXPECT_FALSE(whole.empty());
    EXPECT_TRUE(whole == bytes_of(dir / "parts.parquet")) << "distinct " << distinct;
    auto back = read_parquet_table(dir / "parts.parquet");
    ASSERT_TRUE(back) << back.error().to_string();
    expect_same(*back, data);
  }
}

// A cut row group of a wide table is encoded and written while the next one
// is buffered, without waiting for another: the writer holds at most the
// open row group and the one being encoded, whatever the table's length.
// A narrow table waits for a few, and the file does not depend on it.
TEST(Parquet, WideTablesAreWrittenRowGroupByRowGroup) {
  auto dir = temp_dir("parquet_wide");
  const auto table = [](int columns, std::int64_t rows) {
    std::vector<Field> fields;
    std::vector<ArrayPtr> arrays;
    for (int c = 0; c < columns; ++c) {
      fields.push_back(Field{"c" + std::to_string(c), DataType::int32(), false, {}});
      Int32Builder b;
      for (std::int64_t r = 0; r < rows; ++r) b.append(static_cast<std::int32_t>(r * (c + 1)));
      arrays.push_back(b.finish());
    }
    return *RecordBatch::make(make_schema(std::move(fields)), std::move(arrays));
  };
  ParquetWriterOptions o;
  o.max_row_group_rows = 100;
  struct Case {
    int columns;
    std::int64_t written_after_five;  // rows in the file once five row groups are cut
  };
  for (const Case c : {Case{24, 400}, Case{17, 400}, Case{16, 200}, Case{4, 0}}) {
    const RecordBatch data = table(c.columns, 500);
    auto w = *ParquetWriter::open(dir / "wide.parquet", data.schema(), o);
    for (std::int64_t at = 0; at < 500; at += 100) ASSERT_TRUE(w->write(data.slice(at, 100)));
    EXPECT_EQ(w->rows_written(), c.written_after_five) << c.columns << " columns";
    ASSERT_TRUE(w->close());
    auto back = read_parquet_table(dir / "wide.parquet");
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ((*ParquetFile::open(dir / "wide.parquet"))->num_row_groups(), 5);
    expect_same(*back, data);
  }
}

// Text bounds are byte-wise, also between texts that agree on their first
// eight bytes, that hold zero bytes or are prefixes of each other, with a
// dictionary (few distinct values) and without (all distinct).
TEST(Parquet, TextStatisticsAreByteWiseBounds) {
  auto dir = temp_dir("parquet_text_bounds");
  using namespace std::string_literals;
  const std::vector<std::string> tricky{"abcdefgh2"s, "abcdefgh10"s, "abc"s, "abc\0"s, "abcdefgh"s, "abcdefgh\0"s,
                                        "\xff"s,     "\x7f"s,       ""s,    "b"s,     "abcdefgh\xff"s};
  for (const bool few : {true, false}) {
    StringBuilder b;
    std::vector<std::string> values;
    for (int i = 0; i < 5000; ++i) {
      std::string v = tricky[static_cast<std::size_t>(i) % tricky.size()];
      if (!few) v += std::to_string(i);
      values.push_back(v);
      b.append(v);
    }
    auto schema = make_schema({{"s", DataType::utf8(), false, {}}});
    const auto path = dir / (few ? "few.parquet" : "many.parquet");
    ASSERT_TRUE(write_parquet_file(path, *RecordBatch::make(schema, {b.finish()})));
    auto file = ParquetFile::open(path);
    ASSERT_TRUE(file);
    const auto& chunk = *(*file)->metadata().row_groups[0].columns[0].meta_data;
    const bool dictionary = chunk.dictionary_page_offset.has_value();
    EXPECT_EQ(dictionary, few);
    EXPECT_EQ(*chunk.statistics->min_value, *std::min_element(values.begin(), values.end())) << few;
    EXPECT_EQ(*chunk.statistics->max_value, *std::max_element(values.begin(), values.end())) << few;
  }
}

// finish() writes everything but puts nothing in place; close() then only
// renames, giving the same bytes as a plain close().
TEST(Parquet, FinishedWriterIsPutInPlaceByClose) {
  auto dir = temp_dir("parquet_finish");
  const RecordBatch data = all_types_batch(3000, 7);
  ParquetWriterOptions o;
  o.max_row_group_rows = 700;
  {
    auto w = *ParquetWriter::open(dir / "plain.parquet", data.schema(), o);
    ASSERT_TRUE(w->write(data));
    ASSERT_TRUE(w->close());
  }
  auto w = *ParquetWriter::open(dir / "finished.parquet", data.schema(), o);
  ASSERT_TRUE(w->write(data));
  ASSERT_TRUE(w->finish());
  ASSERT_TRUE(w->finish());  // a second call does nothing
  EXPECT_FALSE(std::filesystem::exists(dir / "finished.parquet"));
  EXPECT_EQ(w->write(data).error().message(), "writer already closed");
  EXPECT_EQ(w->flush_row_group().error().message(), "writer already closed");
  ASSERT_TRUE(w->close());
  const auto bytes = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(bytes(dir / "finished.parquet"), bytes(dir / "plain.parquet"));
  EXPECT_EQ(w->close().error().message(), "writer already closed");

  // Dropped after finish(): no file, no temporary left behind.
  {
    auto dropped = *ParquetWriter::open(dir / "dropped.parquet", data.schema(), o);
    ASSERT_TRUE(dropped->write(data));
    ASSERT_TRUE(dropped->finish());
  }
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

// Writers whose row groups are still being encoded on the pool are closed
// from tasks of the same pool, many at once: a thread helping with one
// writer's encoding must never take up the task that closes that writer and
// wait for itself.
TEST(Parquet, WritersClosedFromPoolTasksWhileEncodingFinish) {
  auto dir = temp_dir("parquet_pool_close");
  const RecordBatch data = all_types_batch(2000, 3);
  ParquetWriterOptions o;
  o.max_row_group_rows = 250;
  for (int round = 0; round < 20; ++round) {
    constexpr std::size_t kWriters = 24;
    std::vector<std::unique_ptr<ParquetWriter>> writers(kWriters);
    for (std::size_t i = 0; i < kWriters; ++i) {
      writers[i] = *ParquetWriter::open(dir / ("w" + std::to_string(i) + ".parquet"), data.schema(), o);
    }
    std::vector<char> closed(kWriters, 0);
    tbb::task_group group;
    for (std::size_t i = 0; i < kWriters; ++i) {
      group.run([&, i] {
        ASSERT_TRUE(writers[i]->write(data));
        // The close runs as a task of its own, while this writer's last
        // row groups may still be encoding.
        group.run([&, i] { closed[i] = writers[i]->close().has_value() ? 1 : 0; });
      });
    }
    group.wait();
    for (std::size_t i = 0; i < kWriters; ++i) ASSERT_EQ(closed[i], 1) << round << " " << i;
  }
}

TEST(Parquet, UnclosedWriterLeavesNoFile) {
  auto dir = temp_dir("parquet_unclosed");
  {
    auto w = *ParquetWriter::open(dir / "x.parquet", all_types_batch(1, 1).schema());
    ASSERT_TRUE(w->write(all_types_batch(10, 1)));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(Parquet, WriterRejectsBatchesThatDoNotFit) {
  auto dir = temp_dir("parquet_reject");
  auto schema = make_schema({{"a", DataType::int32(), false, {}}});
  auto w = *ParquetWriter::open(dir / "x.parquet", schema);
  Int64Builder b;
  b.append(1);
  auto other = make_schema({{"a", DataType::int64(), false, {}}});
  EXPECT_FALSE(w->write(*RecordBatch::make(other, {b.finish()})));
}

TEST(Parquet, CodecNames) {
  using parquet::Codec;
  struct Case {
    const char* name;
    std::optional<CodecSpec> want;
  };
  const Case cases[] = {
      {"snappy", CodecSpec{Codec::SNAPPY, -1}},
      {"SNAPPY", CodecSpec{Codec::SNAPPY, -1}},
      {"Snappy", std::nullopt},
      {"zstd(3)", CodecSpec{Codec::ZSTD, 3}},
      {"ZSTD(22)", CodecSpec{Codec::ZSTD, 22}},
      {"zstd(23)", std::nullopt},
      {"gzip(9)", CodecSpec{Codec::GZIP, 9}},
      {"gzip(10)", std::nullopt},
      {"brotli(11)", CodecSpec{Codec::BROTLI, 11}},
      {"snappy(1)", std::nullopt},
      {"lz4", CodecSpec{Codec::LZ4_RAW, -1}},
      {"LZ4_RAW", CodecSpec{Codec::LZ4_RAW, -1}},
      {"uncompressed", CodecSpec{Codec::UNCOMPRESSED, -1}},
      {"lzo", std::nullopt},
      {"", std::nullopt},
      {"zstd(", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_codec(c.name), c.want) << c.name;
  std::string warning;
  EXPECT_EQ(codec_or_snappy("lzo", &warning), (CodecSpec{Codec::SNAPPY, -1}));
  EXPECT_NE(warning.find("'lzo'"), std::string::npos);
}

// Damaged files give errors naming the file, never a crash.
TEST(Parquet, DamagedFilesAreErrors) {
  auto dir = temp_dir("parquet_damaged");
  const RecordBatch data = all_types_batch(500, 9, 20);
  ASSERT_TRUE(write_parquet_file(dir / "good.parquet", data));
  std::string bytes = *read_file(dir / "good.parquet");
  EXPECT_FALSE(ParquetFile::open_bytes("PAR1", "tiny"));
  EXPECT_FALSE(ParquetFile::open_bytes(bytes.substr(0, bytes.size() - 1), "cut"));
  EXPECT_FALSE(ParquetFile::open(dir / "missing.parquet"));
  // Flip bytes through the data pages: each read either fails cleanly or
  // (when the flip lands in a value) yields a table of the right shape.
  int failures = 0;
  for (std::size_t at = 4; at < bytes.size() - 8; at += 97) {
    std::string bad = bytes;
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    auto file = ParquetFile::open_bytes(bad, "flipped");
    if (!file) { ++failures; continue; }
    auto reader = ParquetBatchReader::make(*file, {});
    if (!reader) { ++failures; continue; }
    while (true) {
      auto b = reader->next();
      if (!b) {
        ++failures;
        EXPECT_NE(b.error().to_string().find("flipped"), std::string::npos);
        break;
      }
      if (!*b) break;
      EXPECT_EQ((*b)->num_columns(), data.num_columns());
    }
  }
  EXPECT_GT(failures, 0);
}

TEST(ParquetScratch, WorkRunningAtOnceNeverSharesScratchAndFinishedWorkLeavesItToAnyThread) {
  // Column decoders and encoders running at once each hold scratch of their
  // own; what one gives back serves the next piece of work, on any thread,
  // instead of each thread keeping its own.
  korvane::columnar::parquet::ScratchPool<std::vector<int>> pool;
  const std::vector<int>* first = nullptr;
  {
    auto a = pool.take();
    auto b = pool.take();
    EXPECT_NE(&*a, &*b);
    (*a).assign(1000, 7);
    first = &*a;
    auto moved = std::move(b);  // a moved lease gives its piece back once
  }
  const std::vector<int>* again = nullptr;
  std::size_t room = 0;
  std::thread([&] {
    auto c = pool.take();
    auto d = pool.take();
    again = &*c == first ? &*c : &*d;
    room = (*again).capacity();
  }).join();
  EXPECT_EQ(again, first);
  EXPECT_GE(room, 1000u);
}
